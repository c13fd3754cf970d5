// Content reads against the local drive service, judged by the requests it saw.
#include "content/reads.h"

#include "content/verify.h"
#include "drive/api_err.h"

#include "base/buffer_pool.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <sys/mount.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

#include "tests/content/seed.h"
#include "tests/testing/localdrive_suite.h"
#include "tests/testing/tmpfs.h"

namespace lv {
namespace {

using contenttest::client;
using contenttest::damageInline;
using contenttest::damagePiece;
using contenttest::pieceBytes;
using contenttest::saveChunked;
using contenttest::saveInline;

// Saves files on a local drive service, reads them through a client's content reader and checks
// the bytes, the requests the service counted and the entries left in the client's cache. Requests
// made while saving files would spoil the counts, so tests reset them after setup. Fetches ahead
// run in the background, so drain() has to come before looking at what they did. Faults set on the
// service slow down or refuse requests, and are cleared again before the test goes on or ends.
constexpr int64_t MiB = 1 << 20;

class ReadsTest : public testing::LocalDriveSuite<ReadsTest> {
 protected:
  void SetUp() override {
    ASSERT_NE(drive, nullptr);
    // A random root keeps the paths of one test apart from those of another on the same service.
    root = "/r" + randHex(4);
    contenttest::mkdirs(*drive, {root});
    drive->resetRequests();
  }
  int64_t chunkGets() { return drive->requestCount("chunk"); }

  std::string read(contentReader& r, const std::string& path, const MetaPtr& m, int64_t off,
                   size_t n, bool seq, Error* err = nullptr) {
    std::string buf(n, '\0');
    readN got = r.readContent(path, m, buf, off, seq);
    // A caller that passes err takes over the check; otherwise an error fails the test here.
    if (err) *err = got.err;
    else EXPECT_FALSE(got.err) << got.err.text();
    buf.resize(got.n);
    return buf;
  }

  std::string root;
};

// Blocks are 131,072 bytes. Offset 300,000 with 4,096 bytes lies inside block 2, which spans
// 262,144 to 393,215. Offset 380,000 with 65,536 bytes ends at 445,535 and so needs blocks 2 and
// 3, which come in one request of 262,144 bytes.
TEST_F(ReadsTest, RandomReadsOfALargePieceFetchOnlyTheBlocksAroundThem) {
  struct Case {
    int64_t off;
    size_t len;
    std::vector<int> blocks;
    int64_t fetched;
  } cases[] = {
      {300'000, 4096, {2}, 131'072},
      {380'000, 65'536, {2, 3}, 262'144},
  };
  int seed = 1;
  for (auto& c : cases) {
    SCOPED_TRACE(c.off);
    client cl(*drive);
    auto& r = cl.reader();
    std::string piece = pieceBytes(4 * MiB, seed++);
    auto m = saveChunked(*drive, root + "/big" + std::to_string(c.off), {piece, pieceBytes(1000, 99)});
    drive->resetRequests();

    EXPECT_EQ(read(r, m->Path, m, c.off, c.len, false), piece.substr(c.off, c.len));
    EXPECT_EQ(chunkGets(), 1);
    EXPECT_EQ(cl.misc("bytesDown"), c.fetched);
    // A miss is counted per read, not per block: the case that needs two blocks also counts 1.
    EXPECT_EQ(cl.misc("rangeMiss"), 1);
    std::string name = contentName(*m, 0);
    for (int b = 0; b < 8; b++) {
      bool want = std::find(c.blocks.begin(), c.blocks.end(), b) != c.blocks.end();
      EXPECT_EQ(cl.cache->has(blockName(b, name)), want) << "block " << b;
    }
    // Just blocks were stored; the name of the whole piece must not appear, or later reads would
    // take it for complete content.
    EXPECT_FALSE(cl.cache->has(name));

    // Again: served from the blocks alone.
    EXPECT_EQ(read(r, m->Path, m, c.off, c.len, false), piece.substr(c.off, c.len));
    EXPECT_EQ(chunkGets(), 1);
    // One hit for the second read, even where it was put together from two blocks.
    EXPECT_EQ(cl.hits("block"), 1);
  }
}

TEST_F(ReadsTest, ThirdRangeMissFetchesThePieceWholeOnce) {
  // The cache is smaller than the piece, so the whole piece does not stay and a fourth miss
  // can happen.
  client cl(*drive, 3 * MiB);
  auto& r = cl.reader();
  std::string piece = pieceBytes(4 * MiB, 7);
  auto m = saveChunked(*drive, root + "/f", {piece});
  drive->resetRequests();

  for (int k = 0; k < 4; k++) {
    // Reads land in blocks 1, 9, 17 and 25, so none finds its block cached by an earlier one. The
    // extra 17 bytes keep the offset off the block boundary.
    int64_t off = (k * 8 + 1) * 131'072 + 17;
    EXPECT_EQ(read(r, m->Path, m, off, 1000, false), piece.substr(off, 1000));
    // The whole-piece fetch runs in the background; without the wait the count below could miss
    // it. The expected totals after the four reads are 1, 2, 4 and 5.
    r.drain();
    EXPECT_EQ(r.rangeMisses(contentName(*m, 0)), k + 1);
    // Ranges: one per read; one whole-piece fetch after the third.
    EXPECT_EQ(chunkGets(), k + 1 + (k >= 2 ? 1 : 0)) << "after read " << k;
  }
}

TEST_F(ReadsTest, SequentialReaderGetsSixteenPiecesAhead) {
  client cl(*drive);
  auto& r = cl.reader();
  std::vector<std::string> pieces;
  for (int i = 0; i < 40; i++) pieces.push_back(pieceBytes(16'384, 100 + i));
  auto m = saveChunked(*drive, root + "/forty", pieces);
  drive->resetRequests();

  EXPECT_EQ(read(r, m->Path, m, 0, 4096, true), pieces[0].substr(0, 4096));
  r.drain();
  // Piece 0 for the read itself plus pieces 1 to 16 ahead. Piece 17 is the first that must stay
  // out of the cache.
  EXPECT_EQ(chunkGets(), 17);
  for (size_t i = 0; i <= 17; i++) EXPECT_EQ(cl.cache->has(contentName(*m, i)), i <= 16) << i;
}

TEST_F(ReadsTest, PiecesReadInOrderAreReceivedIntoKeptBuffers) {
  client cl(*drive);
  auto& r = cl.reader();
  std::vector<std::string> pieces;
  for (int i = 0; i < 6; i++) pieces.push_back(pieceBytes(2 * MiB, 300 + i));
  auto m = saveChunked(*drive, root + "/six", pieces);
  bufferPool& pool = answerBuffers();
  while (pool.idleBytes() > 0) pool.take(1);  // what earlier tests left
  // More kept buffers than pieces in flight: no answer needs a fresh one.
  std::vector<std::string> fresh;
  for (int k = 0; k < 8; k++) fresh.push_back(pool.take(2 * MiB));
  for (auto& b : fresh) pool.give(std::move(b));
  const size_t kept = pool.idleBytes();
  ASSERT_GE(kept, size_t(16 * MiB));

  for (int64_t off = 0; off < 12 * MiB; off += MiB) {
    EXPECT_EQ(read(r, m->Path, m, off, MiB, true),
              pieces[off / (2 * MiB)].substr(off % (2 * MiB), MiB));
  }
  r.drain();
  // Each piece was received into a kept buffer and gave it back once stored: the pool holds the
  // same buffers as before, and no fresh ones beside them.
  EXPECT_EQ(pool.idleBytes(), kept);
}

// A cache disk with no room left: no piece can be stored, and every read still answers its bytes.
TEST_F(ReadsTest, AFullCacheDiskStillAnswersEveryRead) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting a tmpfs needs root";
  lv::testing::scopedTmpfs disk("lv-full-", "8m");
  if (!disk.ok()) GTEST_SKIP() << "cannot mount a tmpfs here";
  const std::string& mnt = disk.dir();
  std::vector<std::string> pieces;
  for (int i = 0; i < 4; i++) pieces.push_back(pieceBytes(2 * MiB, 400 + i));
  auto m = saveChunked(*drive, root + "/full", pieces);
  std::string whole;
  for (auto& p : pieces) whole += p;

  client cl(*drive, int64_t(1) << 32, mnt);
  auto& r = cl.reader();
  {
    // Everything but a few pages taken by another file.
    std::ofstream filler(mnt + "/filler", std::ios::binary);
    std::string mb(MiB, 'f');
    while (filler.write(mb.data(), static_cast<std::streamsize>(mb.size()))) {
    }
  }
  struct Case {
    const char* what;
    int64_t off;
    size_t len;
    bool seq;
  } cases[] = {
      {"in order from the start", 0, size_t(8 * MiB), true},
      {"a range of a large piece", 2 * MiB + 300'000, 4096, false},
      {"across two pieces", 4 * MiB - 1000, 5000, false},
      {"in order again", 0, size_t(8 * MiB), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string got;
    for (int64_t at = c.off; at < c.off + static_cast<int64_t>(c.len);) {
      size_t n = std::min<size_t>(128 << 10, c.off + c.len - at);
      std::string part = read(r, m->Path, m, at, n, c.seq);
      ASSERT_EQ(part.size(), n) << "at " << at;
      got += part;
      at += static_cast<int64_t>(n);
    }
    EXPECT_TRUE(got == whole.substr(static_cast<size_t>(c.off), c.len));
    r.drain();
  }
  EXPECT_EQ(cl.cache->entryCount(), 0u);
}

TEST_F(ReadsTest, ReadAcrossTwoPieces) {
  client cl(*drive);
  auto& r = cl.reader();
  std::string a = pieceBytes(300'000, 1), b = pieceBytes(200'000, 2);
  auto m = saveChunked(*drive, root + "/two", {a, b});
  // The first piece ends at 300,000, so a read of 2,000 bytes at 299,000 takes 1,000 bytes from
  // either side.
  std::string want = a.substr(299'000) + b.substr(0, 1000);
  for (bool seq : {false, true}) {
    EXPECT_EQ(read(r, m->Path, m, 299'000, 2000, seq), want) << seq;
  }
  // The whole file, and a read that runs past its end.
  EXPECT_EQ(read(r, m->Path, m, 0, 600'000, true), a + b);
}

TEST_F(ReadsTest, AtOrBeyondTheEndReadsNothingWithoutRequests) {
  client cl(*drive);
  auto& r = cl.reader();
  auto in = saveInline(*drive, root + "/small", "hello");
  auto ch = saveChunked(*drive, root + "/ch", {pieceBytes(1000, 3)});
  drive->resetRequests();
  for (auto& m : {in, ch}) {
    // Size itself is the first offset with nothing to read, so both the boundary and a point past
    // it are tried.
    for (int64_t off : {m->Size, m->Size + 10}) {
      EXPECT_EQ(read(r, m->Path, m, off, 100, false), "");
    }
  }
  EXPECT_EQ(drive->requestCount("read") + drive->requestCount("chunk"), 0);
}

TEST_F(ReadsTest, InlineChangedOnTheDrive) {
  client cl(*drive);
  auto& r = cl.reader();
  std::string path = root + "/changing";
  auto old = saveInline(*drive, path, std::string(10'000, 'a'));
  auto now = saveInline(*drive, path, std::string(12'000, 'b'));
  ASSERT_NE(old->Hash, now->Hash);
  drive->resetRequests();

  Error err;
  // The caller still holds the old entry while the drive answers with the new content. Handing out
  // the new bytes under the old entry would mix two versions, so the read fails.
  read(r, path, old, 0, 100, false, &err);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text(), "changed while reading");
  // The fetched bytes are not wasted: they are cached under the name of the new version, which is
  // where the next read finds them.
  EXPECT_TRUE(cl.cache->has(contentName(*now, 0)));
  int64_t reads = drive->requestCount("read");

  // With the new entry the content comes from the cache.
  EXPECT_EQ(read(r, path, now, 11'990, 100, false), std::string(10, 'b'));
  EXPECT_EQ(drive->requestCount("read"), reads);
}

TEST_F(ReadsTest, ManyReadersOfOneMissingPieceShareOneFetch) {
  client cl(*drive);
  auto& r = cl.reader();
  std::string piece = pieceBytes(2 * MiB, 5);
  auto m = saveChunked(*drive, root + "/shared", {piece});
  std::string text(50'000, 'z');
  auto in = saveInline(*drive, root + "/sharedsmall", text);
  testing::Fault slow;
  slow.op = "chunk";
  // The delay keeps the first fetch running while the other threads arrive, so they have to join
  // it or find its result instead of starting their own.
  slow.delayMs = 300;
  ASSERT_FALSE(drive->setFault(slow));
  testing::Fault slowRead = slow;
  slowRead.op = "read";
  ASSERT_FALSE(drive->setFault(slowRead));
  drive->resetRequests();

  std::vector<std::thread> ts;
  std::atomic<int> good{0};
  for (int t = 0; t < 12; t++) {
    ts.emplace_back([&, t] {
      int64_t off = t * 100'000;
      std::string buf(4096, '\0');
      // Odd threads read the piece sequentially, which fetches it whole, and even threads read the
      // inline file. The offsets reach at most 1,100,000 and 10,000, so a full 4,096 bytes is
      // there for each thread.
      readN got = (t % 2) ? r.readContent(m->Path, m, buf, off, true)
                          : r.readContent(in->Path, in, buf, t * 1000, false);
      std::string want = (t % 2) ? piece.substr(off, 4096) : text.substr(t * 1000, 4096);
      if (!got.err && buf.substr(0, got.n) == want) good++;
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(good.load(), 12);
  EXPECT_EQ(drive->requestCount("chunk"), 1);
  EXPECT_EQ(drive->requestCount("read"), 1);
  ASSERT_FALSE(drive->clearFaults());
}

// Readers of the same missing range of a large piece share one range fetch: the one that waited
// finds the blocks cached and fetches nothing again.
TEST_F(ReadsTest, ReadersOfOneMissingRangeShareOneFetch) {
  client cl(*drive);
  auto& r = cl.reader();
  std::string piece = pieceBytes(4 * MiB, 41);
  auto m = saveChunked(*drive, root + "/ranged", {piece});
  testing::Fault slow;
  slow.op = "chunk";
  slow.delayMs = 300;
  ASSERT_FALSE(drive->setFault(slow));
  drive->resetRequests();

  std::atomic<int> good{0};
  auto reader = [&](int64_t off) {
    std::string buf(4096, '\0');
    readN got = r.readContent(m->Path, m, buf, off, false);
    if (!got.err && buf.substr(0, got.n) == piece.substr(off, 4096)) good++;
  };
  std::thread first(reader, 300'000);
  // Gives the first reader time to start its request, which then takes 300 ms, so the second
  // arrives while it is under way.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  std::thread second(reader, 310'000);  // the same block and range end
  first.join();
  second.join();
  EXPECT_EQ(good.load(), 2);
  EXPECT_EQ(drive->requestCount("chunk"), 1);
  // Exactly one block came down: bytes 300,000 to 304,095 and 310,000 to 314,095 both lie in block
  // 2.
  EXPECT_EQ(cl.misc("bytesDown"), 131'072);
  ASSERT_FALSE(drive->clearFaults());
}

TEST_F(ReadsTest, FailuresReachTheReader) {
  client cl(*drive);
  auto& r = cl.reader();
  auto m = saveChunked(*drive, root + "/gone", {pieceBytes(500'000, 11)});
  testing::Fault refuse;
  refuse.op = "chunk";
  refuse.status = 404;
  refuse.errnoName = "ENOENT";
  refuse.count = -1;
  ASSERT_FALSE(drive->setFault(refuse));
  for (bool seq : {false, true}) {
    Error err;
    EXPECT_EQ(read(r, m->Path, m, 300'000, 100, seq, &err), "");
    ASSERT_TRUE(err);
    EXPECT_EQ(toErrno(err), ENOENT) << err.text();
  }
  ASSERT_FALSE(drive->clearFaults());

  // An answer far longer than the piece is cut off at what the piece can need, whole or in a range.
  auto small = saveChunked(*drive, root + "/small", {pieceBytes(300'000, 12)});
  ASSERT_FALSE(drive->setFault({.op = "chunk", .count = -1, .answerBytes = 3 << 20}));
  for (bool seq : {true, false}) {
    Error err;
    EXPECT_EQ(read(r, small->Path, small, 0, 100, seq, &err), "");
    ASSERT_TRUE(err);
    EXPECT_NE(err.text().find("answer body larger than"), std::string::npos) << err.text();
  }
  ASSERT_FALSE(drive->clearFaults());

  // A piece that is shorter on the drive than its entry says: the range comes back short.
  Meta lying = *m;
  lying.Chunks[0].Size = 4 * MiB;
  lying.Size = 4 * MiB;
  auto lp = std::make_shared<const Meta>(lying);
  Error err;
  read(r, m->Path, lp, 450'000, 100'000, false, &err);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text(), "short range read");
  EXPECT_FALSE(cl.cache->has(blockName(3, contentName(lying, 0))));
}

// A cache file cut short under a running cache, or found short at the next start, is fetched again:
// the reader gets every byte, never an early end.
TEST_F(ReadsTest, ADamagedCacheFileIsFetchedAgainNotReadAsTheEnd) {
  std::string text(40'000, 't');
  std::string big = pieceBytes(3'000'000, 21);
  auto in = saveInline(*drive, root + "/inl", text);
  auto ch = saveChunked(*drive, root + "/chk", {big});
  struct Case {
    const char* what;
    MetaPtr m;
    std::string want;
    std::string entry;  // the cache file that is damaged
    bool seq;
    int64_t off;
    size_t len;
    bool restart;
  } cases[] = {
      {"inline, cut while running", in, text, contentName(*in, 0), true, 0, 40'000, false},
      {"inline, short at the next start", in, text, contentName(*in, 0), true, 0, 40'000, true},
      {"piece, cut while running", ch, big, contentName(*ch, 0), true, 0, 3'000'000, false},
      {"piece, short at the next start", ch, big, contentName(*ch, 0), true, 0, 3'000'000, true},
      {"block, cut while running", ch, big, blockName(2, contentName(*ch, 0)), false, 300'000, 4096,
       false},
  };
  for (auto& k : cases) {
    SCOPED_TRACE(k.what);
    client cl(*drive);
    auto& r = cl.reader();
    EXPECT_EQ(read(r, k.m->Path, k.m, k.off, k.len, k.seq), k.want.substr(k.off, k.len));
    r.drain();
    ASSERT_TRUE(cl.cache->has(k.entry));
    std::filesystem::resize_file(cl.cache->filePath(k.entry), 1000);
    if (k.restart) {
      cl.rd.reset();
      auto c = newDiskCache((cl.dir / "content").string(), int64_t(1) << 32, {.floor = 0});
      ASSERT_TRUE(c.ok());
      cl.cache = std::move(c.value());
    }
    auto& again = cl.reader();
    drive->resetRequests();
    EXPECT_EQ(read(again, k.m->Path, k.m, k.off, k.len, k.seq), k.want.substr(k.off, k.len));
    again.drain();
    EXPECT_GE(drive->requestCount("chunk") + drive->requestCount("read"), 1);
    // And the cache holds the right bytes again.
    EXPECT_EQ(read(again, k.m->Path, k.m, k.off, k.len, k.seq), k.want.substr(k.off, k.len));
  }
}

// A piece or inline content whose bytes do not match the hash that names it is refused with an
// error and never cached, on every way it is fetched.
TEST_F(ReadsTest, ContentThatDoesNotMatchItsHashIsRefusedAndNotCached) {
  std::string text(30'000, 'a');
  auto in = saveInline(*drive, root + "/badinl", text);
  std::string p0 = pieceBytes(100'000, 31), p1 = pieceBytes(100'000, 32);
  auto ch = saveChunked(*drive, root + "/badchk", {p0, p1});
  std::string big = pieceBytes(600'000, 33);
  auto whole = saveChunked(*drive, root + "/badbig", {big});
  // The damage is done before the client exists, so its cache holds no good copy that could hide
  // it.
  damageInline(*drive, in->Path);
  damagePiece(*drive, ch->Chunks[1].Key);
  damagePiece(*drive, whole->Chunks[0].Key);

  client cl(*drive);
  auto& r = cl.reader();
  // Offset 100,000 is the first byte of the damaged second piece and 150,000 lies in its middle.
  // The random read there must report the mismatch too, though it asks for just 4,096 bytes.
  struct Case {
    const char* what;
    MetaPtr m;
    int64_t off;
    bool seq;
  } cases[] = {
      {"inline", in, 0, false},
      {"piece", ch, 100'000, true},
      {"piece read at random", ch, 150'000, false},
      {"piece fetched whole by a reader", whole, 0, true},
  };
  for (auto& k : cases) {
    SCOPED_TRACE(k.what);
    Error err;
    read(r, k.m->Path, k.m, k.off, 4096, k.seq, &err);
    ASSERT_TRUE(err);
    EXPECT_NE(err.text().find("does not match its hash"), std::string::npos) << err.text();
  }
  EXPECT_FALSE(cl.cache->has(contentName(*in, 0)));
  EXPECT_FALSE(cl.cache->has(contentName(*ch, 1)));
  EXPECT_FALSE(cl.cache->has(contentName(*whole, 0)));

  // A sequential reader of piece 0 fetches piece 1 ahead in the background: refused there too.
  client fresh(*drive);
  auto& r2 = fresh.reader();
  // The read of the intact piece 0 succeeds; a refusal of the piece fetched ahead must not reach
  // this reader.
  EXPECT_EQ(read(r2, ch->Path, ch, 0, 4096, true), p0.substr(0, 4096));
  r2.drain();
  EXPECT_TRUE(fresh.cache->has(contentName(*ch, 0)));
  EXPECT_FALSE(fresh.cache->has(contentName(*ch, 1)));
  EXPECT_EQ(drive->requestCount("chunk") > 0, true);
}

// The hash of a body shown in parts holds only for what was shown, once, in order; anything else
// is checked against the body itself.
TEST(BodyHash, ChecksWhatItSawOrTheBody) {
  const std::string body = pieceBytes(700'000, 41);
  std::string other = body;
  other[500'000] ^= 1;
  unsigned char d[32];
  unsigned int dn = 0;
  EVP_Digest(body.data(), body.size(), d, &dn, EVP_sha256(), nullptr);
  std::string want;
  for (unsigned int i = 0; i < dn; i++) {
    char hx[3];
    std::snprintf(hx, sizeof hx, "%02x", d[i]);
    want += hx;
  }
  struct part {
    size_t at, n;
  };
  struct tc {
    const char* what;
    std::vector<part> shown;
    const std::string* final;  // the body the check is given
    bool ok;
    const std::string* from = nullptr;  // what is shown; null: the sound body
  };
  const std::vector<tc> cases = {
      {"all, in parts", {{0, 100}, {100, 300'000}, {300'100, 399'900}}, &body, true},
      {"nothing shown", {}, &body, true},
      {"nothing shown, a damaged body", {}, &other, false},
      {"the damaged body shown", {{0, 700'000}}, &other, false, &other},
      {"a part missing: the body decides", {{0, 100}, {200, 699'800}}, &body, true},
      {"a part missing, a damaged body", {{0, 100}, {200, 699'800}}, &other, false},
      {"shown again from the start", {{0, 400'000}, {0, 700'000}}, &other, false},
      {"less shown than the body", {{0, 600'000}}, &other, false},
  };
  for (bool apart : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.what) + (apart ? ", apart" : ""));
      bodyHash h(want, apart);
      for (const part& p : c.shown) h.take(p.at, std::string_view(c.from ? *c.from : body).substr(p.at, p.n));
      Error e = h.check("piece x", *c.final);
      EXPECT_EQ(!e, c.ok) << e.text();
    }
  }
  // Many at once, more than the workers kept between bodies.
  std::vector<std::thread> many;
  std::atomic<int> passed{0};
  for (int t = 0; t < 8; t++) {
    many.emplace_back([&, t] {
      for (int round = 0; round < 3; round++) {
        bodyHash h(want, true);
        const std::string& b = (t + round) % 2 ? body : other;
        for (size_t at = 0; at < b.size(); at += 65'536) h.take(at, std::string_view(b).substr(at, 65'536));
        if (!h.check("piece z", b) == (&b == &body)) passed++;
      }
    });
  }
  for (auto& th : many) th.join();
  EXPECT_EQ(passed.load(), 24);

  bodyHash none("not a hash", true);
  none.take(0, body);
  EXPECT_FALSE(none.check("piece y", other));
}

}  // namespace
}  // namespace lv
