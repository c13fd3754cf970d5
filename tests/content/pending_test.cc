// Reads of content that only the journal holds so far, through a journal stand-in.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <cstring>
#include <map>

#include "base/rand.h"
#include "content/reads.h"
#include "drive/api.h"
#include "drive/counters.h"
#include "journal/jrec.h"

namespace lv {
namespace {

namespace fs = std::filesystem;

// Records are opaque to content reads; the stand-in tells them apart by address.
std::shared_ptr<jrec> fakeRecord() { return std::make_shared<jrec>(); }

struct fakeJournal : pendingReads {
  struct rec {
    std::optional<std::string> mem;
    std::string file;
    MetaPtr up;
    bool rename = false;
    MetaPtr src;
    std::string srcPath;
  };
  // Keys do not own their records: the Meta's pr keeps the address valid. An unregistered record
  // makes at() throw.
  std::map<const jrec*, rec> recs;
  // Counts renameSource calls only; the other lookups leave it unchanged.
  int calls = 0;

  renameSrc renameSource(const jrec& r) override {
    calls++;
    auto& x = recs.at(&r);
    return {x.rename, x.src, x.srcPath};
  }
  // Having no memory content gives nullopt, while an offset at or past its end gives 0, so the two
  // cases stay distinct. With 11 bytes, offset 6 and a 100-byte buffer, n is min(100, 5) = 5.
  std::optional<size_t> readMem(const jrec& r, std::span<char> buf, int64_t off) override {
    auto& x = recs.at(&r);
    if (!x.mem) return std::nullopt;
    if (off >= static_cast<int64_t>(x.mem->size())) return 0;
    size_t n = std::min(buf.size(), x.mem->size() - static_cast<size_t>(off));
    std::memcpy(buf.data(), x.mem->data() + off, n);
    return n;
  }
  std::string dataFile(const jrec& r) override { return recs.at(&r).file; }
  MetaPtr uploaded(const jrec& r) override { return recs.at(&r).up; }
};

class PendingReads : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = fs::temp_directory_path() / ("lv-pending-" + randHex(6));
    cache = std::move(*newDiskCache((dir / "content").string(), 1 << 30, {.floor = 0}));
    // Nothing here may reach the drive: the address answers nothing.
    api = std::make_unique<API>("http://127.0.0.1:1", "k", "main", randHex(8),
                                std::make_unique<HttpClient>(HttpOptions::normal()), &cnt);
    rd = std::make_unique<contentReader>(api.get(), cache.get(), &cnt, &j);
  }
  void TearDown() override {
    // The reader holds raw pointers to the API, cache, counters and journal, so it goes first.
    rd.reset();
    fs::remove_all(dir);
  }

  MetaPtr pendingEntry(int64_t size, fakeJournal::rec r) {
    Meta m;
    m.Path = "/p";
    m.Size = size;
    m.pr = fakeRecord();
    // Registered before m is moved from, since the move empties m.pr; the jrec itself keeps its
    // address.
    j.recs[m.pr.get()] = std::move(r);
    return std::make_shared<const Meta>(std::move(m));
  }
  MetaPtr cachedInline(const std::string& content) {
    Meta m;
    m.ID = 9;
    m.Path = "/up";
    m.Inline = true;
    m.Hash = "h" + randHex(4);
    m.Size = static_cast<int64_t>(content.size());
    // Stored under the name derived from this Meta, so a read can be answered without the drive.
    cache->put(contentName(m, 0), content);
    return std::make_shared<const Meta>(std::move(m));
  }
  // Without err, a failed read fails the test; with it, the caller judges the error. The result is
  // cut to the bytes reported, so short reads show in its length.
  std::string read(const MetaPtr& m, int64_t off, size_t n, Error* err = nullptr) {
    std::string buf(n, '\0');
    readN r = rd->readContent(m->Path, m, buf, off, false);
    if (err) *err = r.err;
    else EXPECT_FALSE(r.err) << r.err.text();
    buf.resize(r.n);
    return buf;
  }
  int64_t journalHits() {
    std::lock_guard lk(cnt.mu);
    // Looks the key up first because operator[] would insert it.
    return cnt.Hit.count("journal") ? cnt.Hit["journal"] : 0;
  }

  fs::path dir;
  Counters cnt;
  std::unique_ptr<DiskCache> cache;
  std::unique_ptr<API> api;
  fakeJournal j;
  std::unique_ptr<contentReader> rd;
};

TEST_F(PendingReads, FromMemoryAndFromTheDataFile) {
  auto inMem = pendingEntry(11, {.mem = "hello world"});
  EXPECT_EQ(read(inMem, 6, 100), "world");

  fs::create_directories(dir);
  std::string file = (dir / "42").string();
  std::ofstream(file) << "0123456789-and-beyond-the-record";
  // The entry's size of 10 bounds the read, not the longer file: offset 4 leaves 6 bytes.
  auto onDisk = pendingEntry(10, {.file = file});
  EXPECT_EQ(read(onDisk, 4, 100), "456789");
  EXPECT_EQ(journalHits(), 2);
}

TEST_F(PendingReads, FallsBackToTheUploadedEntry) {
  auto up = cachedInline("uploaded bytes");
  // The data file is never created, so the bytes must come from up, and no journal hit is counted.
  auto m = pendingEntry(14, {.file = (dir / "vanished").string(), .up = up});
  EXPECT_EQ(read(m, 9, 100), "bytes");
  EXPECT_EQ(journalHits(), 0);

  Error err;
  auto lost = pendingEntry(14, {});
  EXPECT_EQ(read(lost, 0, 10, &err), "");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text(), "pending content not readable");
}

TEST_F(PendingReads, RenameReadsItsSource) {
  auto src = cachedInline("source content");
  auto m = pendingEntry(14, {.rename = true, .src = src, .srcPath = "/old"});
  EXPECT_EQ(read(m, 7, 100), "content");

  // A source that is itself pending is followed.
  auto inner = pendingEntry(5, {.mem = "inner"});
  auto chain = pendingEntry(5, {.rename = true, .src = inner});
  EXPECT_EQ(read(chain, 0, 100), "inner");

  Error err;
  auto orphan = pendingEntry(14, {.rename = true});
  EXPECT_EQ(read(orphan, 0, 10, &err), "");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text(), "renamed content not readable");
}

TEST_F(PendingReads, RenameLoopEndsInAnError) {
  auto a = pendingEntry(5, {.rename = true});
  // Set afterwards because the entry's pointer exists only once pendingEntry has returned.
  j.recs[a->pr.get()].src = a;  // a rename whose source is itself
  Error err;
  read(a, 0, 5, &err);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text(), "renamed content not readable");
  j.recs[a->pr.get()].src.reset();  // break the cycle
}

TEST_F(PendingReads, AtOrBeyondTheEndAsksNobody) {
  auto m = pendingEntry(5, {.mem = "hello"});
  EXPECT_EQ(read(m, 5, 10), "");
  EXPECT_EQ(read(m, 50, 10), "");
  EXPECT_EQ(j.calls, 0);
}

TEST_F(PendingReads, WithoutAJournalNothingIsReadable) {
  // The record below is registered in j, but this reader has no journal through which to reach it.
  contentReader bare(api.get(), cache.get(), &cnt, nullptr);
  auto m = pendingEntry(5, {.mem = "hello"});
  std::string buf(5, '\0');
  readN r = bare.readContent(m->Path, m, buf, 0, false);
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.err.text(), "pending content not readable");
}

}  // namespace
}  // namespace lv
