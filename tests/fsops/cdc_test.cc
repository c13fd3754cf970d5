// The chunker: the gear table, cut points at the edges of the piece sizes, and the splitter's
// pieces against cuts made one at a time.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "base/rand.h"
#include "fsops/cdc.h"
#include "tests/fsops/content_gen.h"

namespace lv {
namespace {

using fsopstest::noCutBytes;
using fsopstest::randomBytes;

// The pieces as repeated single cuts of the remaining bytes.
std::vector<cdcPiece> cutOneByOne(const std::string& s, const gearTable& g = defaultGear()) {
  std::vector<cdcPiece> out;
  size_t at = 0;
  while (at < s.size()) {
    const size_t c = cdcCutG(std::string_view(s).substr(at), g);
    out.push_back({static_cast<int64_t>(at), static_cast<int64_t>(c), sha256Hex(s.substr(at, c))});
    at += c;
  }
  return out;
}

TEST(GearTable, IsTheXorshiftSequenceFromTheGoldenRatio) {
  const gearTable& g = defaultGear();
  uint32_t x = 0x9e3779b9u;
  x ^= x << 13;
  x ^= x >> 17;
  x ^= x << 5;
  EXPECT_EQ(g[0], x);
  EXPECT_EQ(std::set<uint32_t>(g.begin(), g.end()).size(), 256u);
}

TEST(CdcCut, SmallContentIsOnePiece) {
  for (size_t n : {size_t(0), size_t(1), size_t(65537), kCdcMin, kCdcMin + 1}) {
    const std::string s = randomBytes(n);
    EXPECT_EQ(cdcCutG(s, defaultGear()), n) << n;
  }
}

TEST(CdcCut, ContentWithoutACutEndsAtTheLargestPiece) {
  EXPECT_EQ(cdcCutG(noCutBytes(5 << 20), defaultGear()), kCdcMax);
  EXPECT_EQ(cdcCutG(std::string(5 << 20, '\0'), defaultGear()), kCdcMax);
  // Exactly the largest size, and a little less: the whole is the piece.
  EXPECT_EQ(cdcCutG(noCutBytes(kCdcMax), defaultGear()), kCdcMax);
  EXPECT_EQ(cdcCutG(noCutBytes(kCdcMax - 7), defaultGear()), kCdcMax - 7);
}

TEST(CdcCut, RandomContentIsCutBetweenTheLimits) {
  for (int i = 0; i < 8; i++) {
    const std::string s = randomBytes(6 << 20);
    const size_t c = cdcCutG(s, defaultGear());
    EXPECT_GT(c, kCdcMin);
    EXPECT_LE(c, kCdcMax);
    // The cut depends on the bytes up to it only.
    EXPECT_EQ(cdcCutG(std::string_view(s).substr(0, c), defaultGear()), c);
  }
}

// The cut exactly as defined: one byte at a time.
size_t refCut(std::string_view s, const gearTable& g) {
  const size_t n = std::min(s.size(), kCdcMax);
  if (s.size() <= kCdcMin) return s.size();
  uint32_t h = 0;
  size_t i = kCdcMin;
  for (; i < std::min(n, kCdcStrictEnd);) {
    h = (h << 1) + g[static_cast<uint8_t>(s[i++])];
    if (h < kCdcStrict) return i;
  }
  for (; i < n;) {
    h = (h << 1) + g[static_cast<uint8_t>(s[i++])];
    if (h < kCdcLoose) return i;
  }
  return n;
}

TEST(CdcCut, AgreesWithTheByteByByteDefinition) {
  // Random content cuts anywhere in the search; short content ends inside it.
  for (int i = 0; i < 24; i++) {
    const std::string s = randomBytes(i % 3 == 0 ? kCdcMin + 1 + randU64() % (1 << 20) : 5 << 20);
    EXPECT_EQ(cdcCutG(s, defaultGear()), refCut(s, defaultGear())) << i;
  }
  const std::string flat = noCutBytes(5 << 20);
  for (size_t n : {kCdcMin + 33, kCdcMin + 8191, kCdcMin + 8192, kCdcMin + 8193, kCdcStrictEnd,
                   kCdcStrictEnd + 1, kCdcMax - 1}) {
    EXPECT_EQ(cdcCutG(std::string_view(flat).substr(0, n), defaultGear()), n);
  }
}

TEST(CdcCut, TheTableDecides) {
  gearTable other = defaultGear();
  for (auto& e : other) e = ~e;
  int differ = 0;
  for (int i = 0; i < 4; i++) {
    const std::string s = randomBytes(6 << 20);
    differ += cdcCutG(s, defaultGear()) != cdcCutG(s, other);
  }
  EXPECT_GT(differ, 0);
}

TEST(CdcSplit, PiecesMatchCutsMadeOneAtATime) {
  // Sizes around the buffer and the size from which helper threads hash.
  for (size_t n : {size_t(1), size_t(65537), kCdcMin + 1, size_t(3 << 20), size_t(9 << 20) + 5,
                   size_t(40 << 20) + 3}) {
    const std::string s = randomBytes(n);
    bytesReader r(s);
    auto got = cdcSplitG(r, static_cast<int64_t>(n), defaultGear());
    ASSERT_TRUE(got.ok()) << got.err().text();
    const auto want = cutOneByOne(s);
    ASSERT_EQ(*got, want) << n;
    for (size_t i = 0; i + 1 < want.size(); i++) {
      EXPECT_GE(want[i].Len, int64_t(kCdcMin));
      EXPECT_LE(want[i].Len, int64_t(kCdcMax));
    }
  }
}

// Large contents are searched on several threads, in slices, before the pieces' starts are known:
// cuts within the first bytes searched of a piece, cuts at slice and buffer edges, and pieces
// with no cut must come out as one cut at a time would make them.
TEST(CdcSplit, LargeContentMatchesCutsMadeOneAtATime) {
  // High bytes add -1, low bytes 0: a low byte right after the smallest piece cuts at once, and
  // 32 low bytes in a row make a window that passes both tests.
  gearTable highLow{};
  for (size_t b = 0; b < 256; b++) highLow[b] = b >= 128 ? 0xffffffffu : 0;
  auto mostlyLow = [](size_t n, unsigned highPercent) {
    std::string s = randomBytes(n);
    for (char& c : s) {
      const auto u = static_cast<uint8_t>(c);
      c = static_cast<char>((u % 100 < highPercent) ? (u | 0x80) : (u & 0x7f));
    }
    return s;
  };
  // High bytes just before the search of the first piece: their window passes 10 bytes into it,
  // the hash of the piece's own bytes only 33 bytes into it.
  std::string edge = mostlyLow(20 << 20, 3);
  for (size_t i = 0; i < kCdcMin + 64; i++) {
    const bool high = i >= kCdcMin - 22 && i <= kCdcMin;
    edge[i] = static_cast<char>(high ? 0x80 : 0);
  }
  ASSERT_EQ(cdcCutG(edge, highLow), kCdcMin + 33);
  struct tc {
    const char* name;
    std::string content;
    const gearTable* g;
  };
  const tc cases[] = {
      {"random", randomBytes((24 << 20) + 11), &defaultGear()},
      {"no cut before 4 MiB, then random", fsopstest::fourMiBPieces(5) + randomBytes(3 << 20),
       &defaultGear()},
      {"zeros", std::string((17 << 20) + 1, '\0'), &defaultGear()},
      {"cuts right after the smallest piece", mostlyLow(20 << 20, 3), &highLow},
      {"cuts some bytes into the search", mostlyLow(20 << 20, 60), &highLow},
      {"bytes before the piece do not count", edge, &highLow},
  };
  for (const tc& c : cases) {
    bytesReader r(c.content);
    auto got = cdcSplitG(r, static_cast<int64_t>(c.content.size()), *c.g);
    ASSERT_TRUE(got.ok()) << c.name;
    EXPECT_EQ(*got, cutOneByOne(c.content, *c.g)) << c.name;
  }
}

TEST(CdcSplit, NothingToSplit) {
  bytesReader r("");
  auto got = cdcSplitG(r, 0, defaultGear());
  ASSERT_TRUE(got.ok());
  EXPECT_TRUE(got->empty());
}

TEST(CdcSplit, IsDeterministicAndSharesTheFirstPieceOfACommonStart) {
  const std::string a = randomBytes(5 << 20);
  bytesReader ra(a);
  auto p1 = cdcSplitG(ra, static_cast<int64_t>(a.size()), defaultGear());
  auto p2 = cdcSplitG(ra, static_cast<int64_t>(a.size()), defaultGear());
  ASSERT_TRUE(p1.ok() && p2.ok());
  EXPECT_EQ(*p1, *p2);
  ASSERT_GT(p1->size(), 1u);

  const size_t first = static_cast<size_t>((*p1)[0].Len);
  const std::string b = a.substr(0, first) + randomBytes(2 << 20);
  bytesReader rb(b);
  auto pb = cdcSplitG(rb, static_cast<int64_t>(b.size()), defaultGear());
  ASSERT_TRUE(pb.ok());
  EXPECT_EQ((*pb)[0], (*p1)[0]);
  EXPECT_NE((*pb)[1].Hash, (*p1)[1].Hash);
}

// Fails every read that reaches past `failAt`.
class failingReader : public readerAt {
 public:
  failingReader(std::string s, int64_t failAt) : s_(std::move(s)), failAt_(failAt) {}
  ioN ReadAt(std::span<char> buf, int64_t off) override {
    if (off + static_cast<int64_t>(buf.size()) > failAt_) return {0, Error::sys(EIO, "read")};
    return bytesReader(s_).ReadAt(buf, off);
  }

 private:
  std::string s_;
  int64_t failAt_;
};

TEST(CdcSplit, ReaderErrorsReachTheCaller) {
  // Small contents are read by the caller, large ones in slices by helper threads.
  for (size_t mib : {12, 40}) {
    const std::string s = randomBytes(mib << 20);
    failingReader bad(s, static_cast<int64_t>((mib - 2) << 20));
    auto got = cdcSplitG(bad, static_cast<int64_t>(s.size()), defaultGear());
    ASSERT_FALSE(got.ok()) << mib;
    EXPECT_EQ(got.err().errnum(), EIO) << mib;

    // The content is shorter than the size given: the end of file is the error.
    bytesReader shortR(std::string_view(s).substr(0, s.size() - (3 << 20) - 5));
    got = cdcSplitG(shortR, static_cast<int64_t>(s.size()), defaultGear());
    ASSERT_FALSE(got.ok()) << mib;
    EXPECT_TRUE(isEof(got.err())) << mib;
  }
}

}  // namespace
}  // namespace lv
