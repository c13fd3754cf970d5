#include "content/disk_cache.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdarg>
#include <filesystem>
#include <functional>
#include <future>
#include <fstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/log.h"
#include "base/rand.h"
#include "tests/testing/tmpfs.h"

// The cache's renames go through here, so that a test can act right after one, between a
// store's rename into place and its indexing.
namespace {
std::function<void(const char* to)> afterRename;  // set by one test at a time
std::function<void(const char* path)> afterOpen;   // likewise, after an open for reading
}  // namespace

extern "C" int rename(const char* from, const char* to) {
  using renameFn = int (*)(const char*, const char*);
  static const auto real = reinterpret_cast<renameFn>(dlsym(RTLD_NEXT, "rename"));
  const int r = real(from, to);
  if (r == 0 && afterRename) {
    auto f = std::move(afterRename);
    afterRename = nullptr;
    f(to);
  }
  return r;
}

extern "C" int open(const char* path, int flags, ...) {
  using openFn = int (*)(const char*, int, ...);
  static const auto real = reinterpret_cast<openFn>(dlsym(RTLD_NEXT, "open"));
  mode_t mode = 0;
  if (flags & (O_CREAT | O_TMPFILE)) {
    va_list ap;
    va_start(ap, flags);
    mode = static_cast<mode_t>(va_arg(ap, int));
    va_end(ap);
  }
  const int fd = real(path, flags, mode);
  if (fd >= 0 && (flags & O_ACCMODE) == O_RDONLY && afterOpen) {
    auto f = std::move(afterOpen);
    afterOpen = nullptr;
    f(path);
  }
  return fd;
}

namespace lv {
namespace {

namespace fs = std::filesystem;

// Files under dir this process holds open: all of them, those removed since they were opened, and
// whether one is the file at path.
struct openFiles {
  int all = 0;
  int removed = 0;
  bool has = false;
};
openFiles openUnder(const std::string& dir, const std::string& path = "") {
  openFiles n;
  for (auto& e : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    const std::string to = fs::read_symlink(e.path(), ec).string();
    if (ec || to.rfind(dir + "/", 0) != 0) continue;
    n.all++;
    if (to.ends_with(" (deleted)")) n.removed++;
    if (to == path) n.has = true;
  }
  return n;
}

class DiskCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root = fs::temp_directory_path() / ("lv-dc-" + randHex(6));
    dir = (root / "content").string();
  }
  void TearDown() override { fs::remove_all(root); }

  // The floor is explicit: these tests must not depend on the host disk's free space.
  std::unique_ptr<DiskCache> open(int64_t limit, cacheOptions o = {.floor = 0}) {
    auto c = newDiskCache(dir, limit, std::move(o));
    EXPECT_TRUE(c.ok()) << c.err().text();
    return std::move(c.value());
  }
  static void writeFile(const std::string& p, std::string_view data, time_t mtime) {
    fs::create_directories(fs::path(p).parent_path());
    std::ofstream(p, std::ios::binary) << data;
    struct timeval tv[2] = {{mtime, 0}, {mtime, 0}};
    ::utimes(p.c_str(), tv);
  }
  std::string read(DiskCache& c, std::string_view name, int64_t off = 0, size_t n = 4096) {
    std::string buf(n, '\0');
    auto got = c.readAt(name, buf, off);
    if (!got) return "<fail>";
    buf.resize(*got);
    return buf;
  }

  fs::path root;
  std::string dir;
};

TEST_F(DiskCacheTest, StartDropsTempFilesAndIndexesEntries) {
  writeFile(dir + "/ab/c_xxab", "0123456789", 1000);
  writeFile(dir + "/ab/c_yyab.0123456789ab.tmp", "half", 1000);
  auto c = open(1 << 20);
  EXPECT_EQ(c->entryCount(), 1u);
  EXPECT_EQ(c->usedBytes(), 10);
  EXPECT_FALSE(fs::exists(dir + "/ab/c_yyab.0123456789ab.tmp"));
  EXPECT_EQ(read(*c, "c_xxab"), "0123456789");
}

TEST_F(DiskCacheTest, DirectoryAndFilesArePrivate) {
  auto c = open(1 << 20);
  c->put("i_abcd", "hello");
  struct stat st;
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((dir + "/cd").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(c->filePath("i_abcd").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(c->filePath("i_abcd"), dir + "/cd/i_abcd");
}

TEST_F(DiskCacheTest, EvictsLeastRecentlyUsed) {
  auto c = open(100);
  std::string forty(40, 'x');
  c->put("c_first", forty);
  c->put("c_second", forty);
  EXPECT_TRUE(c->has("c_first"));
  c->put("c_third", forty);
  EXPECT_TRUE(c->has("c_first"));
  EXPECT_FALSE(c->has("c_second"));
  EXPECT_TRUE(c->has("c_third"));
  EXPECT_FALSE(fs::exists(c->filePath("c_second")));
  EXPECT_EQ(c->usedBytes(), 80);

  c->put("c_big", std::string(150, 'y'));
  EXPECT_EQ(c->entryCount(), 0u);
  EXPECT_EQ(c->usedBytes(), 0);
  EXPECT_FALSE(fs::exists(c->filePath("c_big")));
}

// Content that no listed file uses any more (saved again, removed) goes before anything in use,
// however recently it was stored; what a new version shares with the old one, or what is read
// again, stays in use.
TEST_F(DiskCacheTest, ContentNoListedFileUsesGoesFirst) {
  auto c = open(100);
  auto file = [](std::vector<std::string> pieces) {
    Meta m;
    m.Kind = "f";
    for (auto& p : pieces) m.Chunks.push_back({"main/c/" + p, 20});
    return m;
  };
  auto inl = [](std::string hash) {
    Meta m;
    m.Kind = "f";
    m.Hash = std::move(hash);
    return m;
  };
  const std::string twenty(20, 'x');
  for (const char* n : {"c_old", "c_p", "c_q", "i_h1", "c_r"}) c->put(n, twenty);
  // Saved again: p stays (the new version has it), q does not; an inline file removed.
  Meta v1 = file({"p", "q"}), v2 = file({"p", "r"});
  c->replaced(v1, &v2);
  c->replaced(inl("h1"), nullptr);
  EXPECT_FALSE(c->isSpare("c_p"));
  EXPECT_TRUE(c->isSpare("c_q"));
  EXPECT_TRUE(c->isSpare("i_h1"));
  // A rename told as a removal and then a new entry: the content is in use again.
  c->replaced(v2, nullptr);
  EXPECT_TRUE(c->isSpare("c_r"));
  c->replaced(file({"x"}), &v2);
  EXPECT_FALSE(c->isSpare("c_r"));
  EXPECT_FALSE(c->isSpare("c_p"));
  // Read again: in use, whatever the listings said.
  EXPECT_TRUE(c->has("i_h1"));
  EXPECT_FALSE(c->isSpare("i_h1"));

  c->put("c_new", twenty);  // 120 bytes: one entry must go, and it is q, not the older "old"
  EXPECT_FALSE(c->has("c_q"));
  for (const char* n : {"c_old", "c_p", "i_h1", "c_r", "c_new"}) EXPECT_TRUE(c->has(n)) << n;
  EXPECT_EQ(c->usedBytes(), 100);
}

// The floor of free space the cache keeps on its disk: explicit, or from the disk's size; when it
// forces the cache below -cache-max the log says so once.
TEST_F(DiskCacheTest, TheFloorEvictsBelowTheLimitAndSaysSoOnce) {
  struct tc {
    const char* what;
    int64_t floor;
    int64_t diskFree;  // beside the cache
    size_t kept;       // of four 1,000-byte entries
  };
  const tc cases[] = {
      {"explicit floor", 1000, 3000, 2},
      {"no floor: only what fits", 0, 3500, 3},
      {"the disk's own floor (5 GiB of 100 GiB)", -1, int64_t(5) << 30, 0},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    fs::remove_all(root);
    std::atomic<DiskCache*> cp{nullptr};
    // The disk as the cache would see it: what others leave free, less what the cache holds.
    auto space = [&](const std::string&) -> std::optional<diskSpace> {
      DiskCache* c = cp.load();
      return diskSpace{int64_t(100) << 30, k.diskFree - (c ? c->usedBytes() : 0)};
    };
    LogCapture log;
    auto c = open(1 << 20, {.floor = k.floor, .space = space});
    cp = c.get();
    std::vector<std::string> names;
    for (int i = 0; i < 4; i++) {
      names.push_back("c_e" + std::to_string(i));
      c->put(names.back(), std::string(1000, 'e'));
    }
    size_t kept = 0;
    for (size_t i = 0; i < names.size(); i++) {
      // The newest stay.
      const bool has = c->has(names[i]);
      kept += has;
      if (i + k.kept >= names.size()) EXPECT_TRUE(has) << names[i];
    }
    EXPECT_EQ(kept, k.kept);
    const char* said = "content cache: its disk is nearly full";
    EXPECT_EQ(log.countContaining(said), k.kept < 4 ? 1 : 0);
    if (k.floor == 1000) {
      EXPECT_EQ(log.count("content cache: its disk is nearly full (1000 bytes free, 1000 kept "
                          "free); the cache now holds 1000 bytes, below -cache-max 1048576"),
                1);
    }
  }
}

// Stores do not ask the disk one by one: the answer is kept for a second and followed by what the
// cache itself stores and deletes. (The probe takes the cache's lock: it is asked outside it.)
TEST_F(DiskCacheTest, StoresShareOneLookAtTheDisk) {
  std::atomic<int> looks{0};
  std::atomic<DiskCache*> cp{nullptr};
  auto space = [&](const std::string&) -> std::optional<diskSpace> {
    looks++;
    DiskCache* c = cp.load();
    return diskSpace{int64_t(100) << 30, (int64_t(20) << 30) - (c ? c->usedBytes() : 0)};
  };
  auto c = open(1 << 20, {.floor = -1, .space = space});
  cp = c.get();
  for (int i = 0; i < 200; i++) c->put("c_s" + std::to_string(i), "some bytes");
  EXPECT_EQ(c->entryCount(), 200u);
  EXPECT_LT(looks.load(), 20);
}

TEST_F(DiskCacheTest, StoringAnIndexedEntryWritesNothing) {
  auto c = open(1 << 20);
  c->put("i_same", "first");
  auto before = fs::last_write_time(c->filePath("i_same"));
  c->put("i_same", "second!");
  EXPECT_EQ(read(*c, "i_same"), "first");
  EXPECT_EQ(c->usedBytes(), 5);
  EXPECT_EQ(fs::last_write_time(c->filePath("i_same")), before);
}

TEST_F(DiskCacheTest, AStagedEntryShowsOnlyOnceCommitted) {
  auto c = open(1 << 20);
  const std::string tmp = c->stage("c_twoab", "staged");
  ASSERT_FALSE(tmp.empty());
  EXPECT_TRUE(fs::exists(tmp));
  EXPECT_FALSE(c->has("c_twoab"));
  EXPECT_EQ(read(*c, "c_twoab"), "<fail>");
  c->commit("c_twoab", tmp, 6);
  EXPECT_EQ(read(*c, "c_twoab"), "staged");
  EXPECT_EQ(c->usedBytes(), 6);
  EXPECT_FALSE(fs::exists(tmp));
  // Nothing to stage for an entry that is there.
  EXPECT_TRUE(c->stage("c_twoab", "other").empty());

  const std::string gone = c->stage("c_dropab", "never");
  ASSERT_FALSE(gone.empty());
  c->discard(gone);
  EXPECT_FALSE(fs::exists(gone));
  EXPECT_FALSE(c->has("c_dropab"));
  EXPECT_EQ(c->entryCount(), 1u);
}

// Each slice is seen just before it is written, in order; a subdirectory removed behind the
// cache's back, once it knows it made it, is made again.
TEST_F(DiskCacheTest, StagingShowsTheSlicesAndRemakesAMissingSubdirectory) {
  auto c = open(int64_t(8) << 20);
  const std::string big(300'000, 'x');
  std::string seen;
  int slices = 0;
  const std::string tmp = c->stage("c_slicab", big, [&](std::string_view s) {
    seen += s;
    slices++;
  });
  ASSERT_FALSE(tmp.empty());
  EXPECT_EQ(seen, big);
  EXPECT_EQ(slices, 3);
  c->commit("c_slicab", tmp, static_cast<int64_t>(big.size()));
  fs::remove_all(fs::path(c->filePath("c_otherab")).parent_path());
  c->put("c_otherab", "again");
  EXPECT_EQ(read(*c, "c_otherab"), "again");
}

TEST_F(DiskCacheTest, ReadAt) {
  auto c = open(1 << 20);
  c->put("i_r", "abcdefghij");
  EXPECT_EQ(read(*c, "i_r", 3, 4), "defg");
  EXPECT_EQ(read(*c, "i_r", 8, 10), "ij");
  EXPECT_EQ(read(*c, "i_r", 10), "");
  EXPECT_EQ(read(*c, "i_r", 50), "");
  EXPECT_EQ(read(*c, "i_missing"), "<fail>");
  // A file removed behind the cache's back stays indexed, and reads of it fail.
  fs::remove(c->filePath("i_r"));
  EXPECT_TRUE(c->has("i_r"));
  EXPECT_EQ(read(*c, "i_r"), "<fail>");
}

// A file of the wrong size is damaged (cut short by a power cut after the rename, by a bad disk,
// or by hand): it must not read as an early end of the content. The read fails and the entry
// goes, so that the caller fetches it again.
TEST_F(DiskCacheTest, AnEntryOfTheWrongSizeIsDroppedNotReadAsItsEnd) {
  const std::string content(3000, 'x');
  struct Case {
    const char* what;
    int64_t fileSize;   // what the file is cut or grown to
    bool restart;       // the cache indexes the damaged file at its next start
    int64_t expected;   // the size the reader knows (-1: none)
    bool readable;
  } cases[] = {
      {"cut under the running cache", 1000, false, -1, false},
      {"emptied under the running cache", 0, false, -1, false},
      {"grown under the running cache", 4000, false, -1, false},
      {"short at the next start, size known", 1000, true, 3000, false},
      {"short at the next start, size unknown", 1000, true, -1, true},
      {"intact, size known", 3000, false, 3000, true},
      {"intact, another size expected", 3000, false, 2999, false},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    fs::remove_all(root);
    auto c = open(1 << 20);
    c->put("c_dmgab", content);
    fs::resize_file(c->filePath("c_dmgab"), static_cast<uintmax_t>(k.fileSize));
    if (k.restart) c = open(1 << 20);
    std::string buf(4096, '\0');
    auto got = c->readAt("c_dmgab", buf, 0, k.expected);
    EXPECT_EQ(got.has_value(), k.readable);
    if (k.readable) continue;
    EXPECT_FALSE(c->has("c_dmgab"));
    EXPECT_EQ(c->usedBytes(), 0);
    EXPECT_FALSE(fs::exists(c->filePath("c_dmgab")));
    c->put("c_dmgab", content);  // fetched again
    EXPECT_EQ(read(*c, "c_dmgab"), content);
  }
}

// A read that ends before the entry's end keeps its file open for the next ones; whatever
// becomes of the entry, a later read sees what the entry holds now, and a removed file is not
// held open.
TEST_F(DiskCacheTest, AKeptFileFollowsItsEntry) {
  const std::string was(40, 'a'), now(40, 'b');
  struct Case {
    const char* what;
    std::function<void(DiskCache&)> then;
    std::string reads;  // what a read of the entry gives afterwards
  };
  auto evict = [](DiskCache& c) {
    c.put("c_pushab", std::string(40, 'p'));
    c.put("c_shoveab", std::string(40, 's'));
    EXPECT_FALSE(c.has("c_keptab"));
  };
  const Case cases[] = {
      {"read again", [](DiskCache&) {}, was},
      {"evicted", evict, "<fail>"},
      {"evicted and stored again with other bytes",
       [&](DiskCache& c) {
         evict(c);
         c.put("c_keptab", now);
       },
       now},
      {"cut short, dropped and fetched again",
       [&](DiskCache& c) {
         fs::resize_file(c.filePath("c_keptab"), 10);
         EXPECT_EQ(read(c, "c_keptab"), "<fail>");
         EXPECT_FALSE(c.has("c_keptab"));
         c.put("c_keptab", now);
       },
       now},
      {"removed behind the cache's back",
       [](DiskCache& c) { fs::remove(c.filePath("c_keptab")); }, "<fail>"},
      {"replaced behind the cache's back",
       [&](DiskCache& c) {
         writeFile(c.filePath("c_keptab") + ".other", now, 1000);
         fs::rename(c.filePath("c_keptab") + ".other", c.filePath("c_keptab"));
       },
       now},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    fs::remove_all(root);
    auto c = open(100);  // room for two entries of 40 bytes
    c->put("c_keptab", was);
    EXPECT_EQ(read(*c, "c_keptab", 0, 10), was.substr(0, 10));
    EXPECT_EQ(openUnder(dir).all, 1);
    k.then(*c);
    EXPECT_EQ(read(*c, "c_keptab"), k.reads);
    EXPECT_EQ(openUnder(dir).removed, 0);
    // Read to its end: let go.
    EXPECT_EQ(openUnder(dir).all, 0);
  }
}

// The least recently read goes: a piece read on and on stays open among many read once. A file
// read whole at once is not kept.
TEST_F(DiskCacheTest, AtMostAFewFilesStayOpen) {
  auto c = open(1 << 20);
  c->put("c_onzz", "read on and on");
  for (size_t i = 0; i < 3 * kKeptFiles; i++) {
    const std::string name = "c_" + std::to_string(i) + "zz";
    c->put(name, name);
    c->put("i_whole" + name, name);
    EXPECT_EQ(read(*c, "i_whole" + name), name);
    EXPECT_EQ(read(*c, name, 0, 2), name.substr(0, 2));
    EXPECT_EQ(read(*c, name, 1, 2), name.substr(1, 2));
    EXPECT_EQ(read(*c, "c_onzz", 5, 2), "on");
    openFiles o = openUnder(dir, c->filePath("c_onzz"));
    EXPECT_EQ(o.all, static_cast<int>(std::min(i + 2, kKeptFiles)));
    EXPECT_TRUE(o.has);
  }
  c.reset();
  EXPECT_EQ(openUnder(dir).all, 0);
}

// The entry goes and comes back from another file while a read of it has its first file open:
// that read still answers from what it opened, but must not keep it as the new entry's.
TEST_F(DiskCacheTest, AFileOpenedAsItsEntryIsStoredAnewIsNotKept) {
  auto c = open(100);
  const std::string was(40, 'a'), now(40, 'b');
  c->put("c_keptab", was);
  afterOpen = [&](const char*) {
    c->put("c_pushab", std::string(40, 'p'));
    c->put("c_shoveab", std::string(40, 's'));
    c->put("c_keptab", now);
  };
  EXPECT_EQ(read(*c, "c_keptab", 0, 10), was.substr(0, 10));
  afterOpen = nullptr;
  EXPECT_EQ(openUnder(dir).removed, 0);
  EXPECT_EQ(read(*c, "c_keptab"), now);
}

// Reads while stores evict and store entries again: every read gives its entry's own bytes, and
// once all is done no removed file is held open.
TEST_F(DiskCacheTest, ReadsWhileEntriesComeAndGo) {
  auto c = open(40 * 100);  // room for 40 of the 120 entries
  auto name = [](int i) { return "c_" + std::to_string(i) + "zz"; };
  auto bytes = [](int i) { return std::string(100, static_cast<char>('!' + i % 90)); };
  std::atomic<bool> done{false};
  std::atomic<int> hits{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; t++) {
    readers.emplace_back([&, t] {
      std::string buf(50, '\0');  // half an entry: its file is kept
      for (int k = t; !done.load(); k += 7) {
        const int i = k % 120;
        auto got = c->readAt(name(i), buf, 0);
        if (!got) continue;
        hits++;
        EXPECT_EQ(std::string_view(buf).substr(0, *got), bytes(i).substr(0, 50)) << name(i);
      }
    });
  }
  for (int round = 0; round < 20; round++) {
    for (int i = 0; i < 120; i++) c->put(name(i), bytes(i));
  }
  done = true;
  for (auto& r : readers) r.join();
  EXPECT_GT(hits.load(), 0);
  EXPECT_EQ(openUnder(dir).removed, 0);
  EXPECT_LE(openUnder(dir).all, static_cast<int>(kKeptFiles));
}

TEST_F(DiskCacheTest, ACommitThatLosesTheRaceLeavesNoTemporaryFile) {
  auto c = open(1 << 20);
  const std::string a = c->stage("c_raceab", "same");
  const std::string b = c->stage("c_raceab", "same");
  ASSERT_FALSE(a.empty());
  ASSERT_FALSE(b.empty());
  c->commit("c_raceab", a, 4);
  c->commit("c_raceab", b, 4);
  EXPECT_FALSE(fs::exists(a));
  EXPECT_FALSE(fs::exists(b));
  EXPECT_EQ(read(*c, "c_raceab"), "same");
  EXPECT_EQ(c->usedBytes(), 4);
}

TEST_F(DiskCacheTest, RejectsNamesThatAreNotOnePathComponent) {
  auto c = open(1 << 20);
  for (const std::string& bad : std::vector<std::string>{"i_../../escape", "i_a/b", std::string("i_a\0b", 5), ""}) {
    c->put(bad, "data");
    EXPECT_FALSE(c->has(bad)) << bad;
  }
  EXPECT_EQ(c->entryCount(), 0u);
  EXPECT_FALSE(fs::exists(root / "escape"));
}

TEST_F(DiskCacheTest, SurvivesRestartInModificationTimeOrder) {
  {
    auto c = open(1 << 20);
    c->put("c_old", std::string(40, 'o'));
    c->put("c_mid", std::string(40, 'm'));
    c->put("c_new", std::string(40, 'n'));
    // Recency is not persisted: only the files' times order the next start.
    struct timeval t1[2] = {{1000, 0}, {1000, 0}}, t2[2] = {{2000, 0}, {2000, 0}},
                   t3[2] = {{3000, 0}, {3000, 0}};
    ::utimes(c->filePath("c_old").c_str(), t1);
    ::utimes(c->filePath("c_mid").c_str(), t2);
    ::utimes(c->filePath("c_new").c_str(), t3);
  }
  auto c = open(100);  // a smaller limit at the next start evicts the oldest
  EXPECT_EQ(c->entryCount(), 2u);
  EXPECT_EQ(c->usedBytes(), 80);
  EXPECT_FALSE(c->has("c_old"));
  EXPECT_EQ(read(*c, "c_mid"), std::string(40, 'm'));
  EXPECT_EQ(read(*c, "c_new"), std::string(40, 'n'));
  c->put("c_more", std::string(40, 'x'));  // c_new was used last, then c_more: c_mid goes
  EXPECT_FALSE(c->has("c_mid"));
  EXPECT_TRUE(c->has("c_new"));
}

void storeFromThreads(DiskCache& c, bool shareNames) {
  std::vector<std::thread> ts;
  for (int t = 0; t < 8; t++) {
    ts.emplace_back([&c, t, shareNames] {
      for (int i = 0; i < 200; i++) {
        std::string name = "c_" + std::to_string(shareNames ? i : t * 1000 + i) + "zz";
        c.put(name, std::string(100 + i % 7, 'a'));
      }
    });
  }
  for (auto& t : ts) t.join();
}

TEST_F(DiskCacheTest, SameEntryStoredConcurrentlyCountsOnce) {
  auto c = open(1 << 30);
  storeFromThreads(*c, true);
  int64_t want = 0;
  for (int i = 0; i < 200; i++) want += 100 + i % 7;
  EXPECT_EQ(c->entryCount(), 200u);
  EXPECT_EQ(c->usedBytes(), want);
}

TEST_F(DiskCacheTest, StaysWithinLimitUnderConcurrentStores) {
  auto c = open(10'000);
  storeFromThreads(*c, false);
  EXPECT_LE(c->usedBytes(), 10'000);
  EXPECT_GT(c->usedBytes(), 9'000);
  // The index matches the files on disk exactly.
  int64_t onDisk = 0;
  size_t files = 0;
  for (auto& e : fs::recursive_directory_iterator(dir)) {
    if (!e.is_regular_file()) continue;
    EXPECT_FALSE(e.path().string().ends_with(".tmp"));
    onDisk += static_cast<int64_t>(e.file_size());
    files++;
  }
  EXPECT_EQ(onDisk, c->usedBytes());
  EXPECT_EQ(files, c->entryCount());
}

// Another store of the same entry and an eviction of it happen between one store's rename into
// place and its indexing: that store must not index the entry once its file is gone.
TEST_F(DiskCacheTest, AnEntryEvictedWhileAnotherStoreOfItCommitsKeepsNoIndexWithoutItsFile) {
  auto c = open(150);  // room for one entry
  const std::string tmp = c->stage("c_racezz", std::string(100, 'r'));
  ASSERT_FALSE(tmp.empty());
  std::thread other;
  afterRename = [&](const char*) {
    std::promise<void> done;
    auto f = done.get_future();
    other = std::thread([&c, p = std::move(done)]() mutable {
      c->put("c_racezz", std::string(100, 'r'));  // a second store of the same entry
      c->put("c_otherzz", std::string(100, 'o'));  // evicts it
      p.set_value();
    });
    // A cache that renames under its lock keeps the other store waiting: give up after a while.
    f.wait_for(std::chrono::milliseconds(300));
  };
  c->commit("c_racezz", tmp, 100);
  other.join();
  afterRename = nullptr;
  for (const char* name : {"c_racezz", "c_otherzz"}) {
    if (c->has(name)) EXPECT_TRUE(fs::exists(c->filePath(name))) << name;
  }
  int64_t onDisk = 0;
  for (auto& e : fs::recursive_directory_iterator(dir)) {
    if (e.is_regular_file()) onDisk += static_cast<int64_t>(e.file_size());
  }
  EXPECT_EQ(onDisk, c->usedBytes());
}

TEST(ContentNames, NameAndKey) {
  Meta in;
  in.Inline = true;
  in.Hash = "h";
  EXPECT_EQ(contentName(in, 0), "i_h");
  EXPECT_EQ(contentName(in, 7), "i_h");

  Meta ch;
  ch.Hash = "whole";
  ch.Chunks = {{"main/c/zero", 1}, {"main/c/abc", 2}};
  EXPECT_EQ(contentName(ch, 1), "c_abc");
  EXPECT_EQ(contentName(ch, 0), "c_zero");
  EXPECT_EQ(blockName(3, "c_abc"), "b3_c_abc");

  Meta k;
  k.ID = 5;
  k.Version = 2;
  k.Hash = "h";
  k.Size = 10;
  EXPECT_EQ(contentKey(k), "5:2:h:10");
}

}  // namespace
}  // namespace lv

namespace lv {
namespace {

// A cache on a small disk: the floor of free space wins over -cache-max, the newest entries stay,
// and the eviction below the limit is logged once.
TEST(DiskCacheDisk, KeepsItsDisksFloorFree) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting a tmpfs needs root";
  lv::testing::scopedTmpfs disk("lv-dcd-", "64m");
  if (!disk.ok()) GTEST_SKIP() << "cannot mount a tmpfs here";
  const std::string& mnt = disk.dir();
  EXPECT_EQ(cacheDiskFloor(int64_t(64) << 20), int64_t(16) << 20);
  EXPECT_EQ(cacheDiskFloor(int64_t(100) << 30), int64_t(5) << 30);
  EXPECT_EQ(cacheDiskFloor(int64_t(10) << 30), int64_t(1) << 30);

  auto c = newDiskCache(mnt + "/content", int64_t(20) << 30);
  ASSERT_TRUE(c.ok()) << c.err().text();
  const std::string piece(4 << 20, 'p');
  std::vector<std::string> names;
  for (int i = 0; i < 40; i++) {
    names.push_back("c_" + randHex(32));
    (*c)->put(names.back(), piece);
    ASSERT_TRUE((*c)->has(names.back())) << "entry " << i;
    struct statvfs vs;
    ASSERT_EQ(::statvfs(mnt.c_str(), &vs), 0);
    EXPECT_GE(static_cast<int64_t>(vs.f_bavail * vs.f_frsize), int64_t(16) << 20) << "entry " << i;
  }
  EXPECT_FALSE((*c)->has(names.front()));
  EXPECT_LE((*c)->usedBytes(), int64_t(48) << 20);
}

}  // namespace
}  // namespace lv
