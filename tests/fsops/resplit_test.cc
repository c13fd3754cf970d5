// Cutting a changed content again from the pieces of the earlier one: the pieces are those a
// whole split gives, and only the bytes around the changes are read.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include "fsops/resplit.h"
#include "tests/fsops/content_gen.h"

namespace lv {

// GoogleTest finds this by argument-dependent lookup, so it has to stand in lv itself and not in
// the unnamed namespace below. The hash is cut to eight characters: two pieces that differ later
// in the hash print alike.
void PrintTo(const cdcPiece& p, std::ostream* os) {
  *os << "{" << p.Off << "+" << p.Len << " " << p.Hash.substr(0, 8) << "}";
}

namespace {

using fsopstest::fourMiBPieces;
using fsopstest::randomBytes;

// The reference the tests compare against. A failed split is recorded without ending the test,
// because ASSERT cannot be used in a function that returns a value; the caller then goes on with
// an empty list.
std::vector<cdcPiece> wholeSplit(const std::string& s) {
  bytesReader r(s);
  auto got = cdcSplitG(r, static_cast<int64_t>(s.size()), defaultGear());
  EXPECT_TRUE(got.ok());
  return got.ok() ? *got : std::vector<cdcPiece>{};
}

// A list of a complete content: its size is the real length, unlike the kHeadOnly list built
// further down.
pieceList listOf(const std::string& s) {
  return {defaultGear(), static_cast<int64_t>(s.size()), wholeSplit(s)};
}

// A reader that counts the bytes it hands out (the splitter reads on several threads).
struct countingReader final : readerAt {
  bytesReader r;
  std::atomic<int64_t> n{0};
  explicit countingReader(const std::string& s) : r(s) {}
  ioN ReadAt(std::span<char> buf, int64_t off) override {
    ioN x = r.ReadAt(buf, off);
    // Adds what the read delivered, not what was asked for, so a read that runs into the end
    // counts its real bytes.
    n += static_cast<int64_t>(x.n);
    return x;
  }
};

struct change {
  std::string name;
  std::string base;  // the earlier content
  // Changes s in place and returns where it changed.
  std::function<byteRanges(std::string& s)> apply;
  int64_t mostRead;  // bytes the re-cut may read at most
};

// Writing past the end first fills the gap with zero bytes, which are changed content too, but the
// returned range covers just [off, off + n). A caller that leaves a gap must report the wider
// range itself.
byteRanges overwrite(std::string& s, int64_t off, int64_t n, char c) {
  if (static_cast<int64_t>(s.size()) < off + n) s.resize(static_cast<size_t>(off + n));
  s.replace(static_cast<size_t>(off), static_cast<size_t>(n), static_cast<size_t>(n), c);
  return {{off, off + n}};
}

TEST(Resplit, GivesTheWholeSplitsPiecesReadingOnlyAroundTheChanges) {
  const std::string rnd = randomBytes(24 << 20);
  const std::string maxCut = fourMiBPieces(5);
  const std::vector<cdcPiece> p = wholeSplit(rnd);
  ASSERT_GT(p.size(), 8u);
  // Piece 3 starts here, so cut3 - 1 is the last byte of piece 2 and the cases can hit the cut
  // from either side. The size check above keeps the index valid.
  const int64_t cut3 = p[3].Off;  // a cut in the middle
  const int64_t size = static_cast<int64_t>(rnd.size());
  constexpr int64_t k4 = 4 << 20;
  const std::vector<change> cases = {
      {"nothing changed", rnd, [](std::string&) { return byteRanges{}; }, 0},
      {"a page at the start", rnd, [](std::string& s) { return overwrite(s, 0, 4096, 'a'); },
       3 * k4},
      {"a page in the middle", rnd,
       [&](std::string& s) { return overwrite(s, 12 << 20, 4096, 'b'); }, 3 * k4},
      {"the last bytes", rnd, [&](std::string& s) { return overwrite(s, size - 100, 100, 'c'); },
       2 * k4},
      {"across a cut", rnd,
       [&](std::string& s) { return overwrite(s, cut3 - 2000, 4000, 'd'); }, 3 * k4},
      {"the byte that made a cut", rnd,
       [&](std::string& s) { return overwrite(s, cut3 - 1, 1, 'e'); }, 3 * k4},
      {"pages at both ends and in the middle", rnd,
       [&](std::string& s) {
         byteRanges r = overwrite(s, 0, 4096, 'f');
         // overwrite returns a single range, so [0] takes it whole. The three ranges are joined in
         // ascending order and do not overlap.
         r.push_back(overwrite(s, 9 << 20, 8192, 'g')[0]);
         r.push_back(overwrite(s, size - 4096, 4096, 'h')[0]);
         return r;
       },
       7 * k4},
      {"shortened by a little", rnd,
       [&](std::string& s) {
         s.resize(s.size() - 10000);
         return byteRanges{};  // the change of length is enough
       },
       2 * k4},
      {"shortened to a cut", rnd,
       [&](std::string& s) {
         s.resize(static_cast<size_t>(cut3));
         // The range is given up to the old end and so lies wholly past the new one. The new end
         // falls on an old cut, so pieces 0 to 2 still hold and nothing may be read.
         return byteRanges{{cut3, size}};
       },
       0},
      {"shortened into the first piece", rnd,
       [&](std::string& s) {
         s.resize(100000);
         // The new end is inside the first piece, so no old piece survives and the limit is the
         // whole new content.
         return byteRanges{{100000, size}};
       },
       100000},
      {"grown by a few bytes", rnd,
       [&](std::string& s) {
         s += "tail";
         return byteRanges{};
       },
       2 * k4},
      {"grown by 6 MiB", rnd,
       [&](std::string& s) {
         s += randomBytes(6 << 20);
         return byteRanges{{size, size + (6 << 20)}};
       },
       4 * k4},
      {"grown by 20 MiB: the rest goes to the threaded splitter", rnd,
       [&](std::string& s) {
         s += randomBytes(20 << 20);
         return byteRanges{{size, size + (20 << 20)}};
       },
       (20 << 20) + 2 * k4},
      {"shortened then grown past the old end", rnd,
       [&](std::string& s) {
         s.resize(s.size() - 50000);
         // After the resize the content ends at size - 50000. This call fills zeros up to size +
         // 20000 and then writes 4096 bytes, ending at size + 24096. The range below starts at the
         // shortened end, so it takes in the lost tail and the zeros as well as the written page.
         overwrite(s, size + 20000, 4096, 'i');
         return byteRanges{{size - 50000, size + 24096}};
       },
       2 * k4},
      {"ranges wider than the change", rnd,
       [&](std::string& s) {
         overwrite(s, 5 << 20, 10, 'j');
         // Reports 3 MiB for a change of 10 bytes. Ranges may be too wide: that costs reading,
         // hence the higher limit, but must not alter the pieces.
         return byteRanges{{4 << 20, 7 << 20}};
       },
       6 * k4},
      {"a piece of 4 MiB, cut by its size", maxCut,
       [](std::string& s) { return overwrite(s, (8 << 20) + 5, 3, 'k'); }, 3 * k4},
      {"emptied", rnd,
       [&](std::string& s) {
         s.clear();
         return byteRanges{{0, size}};
       },
       0},
  };
  for (const change& c : cases) {
    SCOPED_TRACE(c.name);
    // The list is taken from the base before apply runs on the copy, so old describes the earlier
    // content and ch leads from it to now.
    const pieceList old = listOf(c.base);
    std::string now = c.base;
    const byteRanges ch = c.apply(now);
    countingReader r(now);
    // Starts at -1 so that a call which leaves it unset fails the last check, where the reported
    // count must equal the bytes the reader handed out.
    int64_t cut = -1;
    auto got = cdcResplitG(r, static_cast<int64_t>(now.size()), defaultGear(), old, ch, &cut);
    ASSERT_TRUE(got.ok()) << got.err().text();
    EXPECT_EQ(*got, wholeSplit(now));
    EXPECT_LE(r.n, c.mostRead) << "read what did not change";
    EXPECT_EQ(cut, r.n);
  }
}

TEST(Resplit, AnEarlierListFromAnotherTableIsNotUsed) {
  const std::string s = randomBytes(12 << 20);
  pieceList old = listOf(s);
  // The pieces themselves are still right for the default table, so comparing the results would
  // not show whether they were reused. The count does: it must be the full 12 MiB.
  old.gear[7] ^= 1;
  bytesReader r(s);
  int64_t cut = 0;
  auto got = cdcResplitG(r, static_cast<int64_t>(s.size()), defaultGear(), old, {}, &cut);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, wholeSplit(s));
  EXPECT_EQ(cut, static_cast<int64_t>(s.size()));
}

// Pieces cut ahead while a file is written end before the file does and none was cut by an end.
TEST(Resplit, AHeadCutAheadIsTakenAndTheRestCut) {
  const std::string s = randomBytes(20 << 20);
  const std::vector<cdcPiece> all = wholeSplit(s);
  pieceList head{defaultGear(), kHeadOnly, {}};
  for (const cdcPiece& p : all) {
    // Acts as if 12 MiB had been written so far: a piece is taken while at least kCdcMax bytes lie
    // between its end and that mark, so the end of the written part cannot have made its cut. The
    // shift binds tighter than the comparison, so the right side is 12 MiB.
    if (p.Off + p.Len + int64_t(kCdcMax) > 12 << 20) break;
    head.pieces.push_back(p);
  }
  ASSERT_GE(head.pieces.size(), 3u);
  countingReader r(s);
  auto got = cdcResplitG(r, static_cast<int64_t>(s.size()), defaultGear(), head, {});
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, all);
  const cdcPiece& last = head.pieces.back();
  // Reading may begin where the head ends; one byte read again from the head's pieces would break
  // this limit.
  EXPECT_LE(r.n, static_cast<int64_t>(s.size()) - (last.Off + last.Len));
}

TEST(Resplit, SplitWithStartsFromTheBasisThatKeepsMostAndKeepsItsOwn) {
  const std::string a = randomBytes(16 << 20);
  std::string b = a;
  overwrite(b, 1 << 20, 4096, 'x');
  std::string c = b;
  overwrite(c, 10 << 20, 4096, 'y');
  // A memo that already has its list, as after a finished split. The empty memo case skips the set
  // and so offers nothing to start from.
  auto memo = [](const std::string& s) {
    auto m = std::make_shared<pieceMemo>();
    m->set(std::make_shared<pieceList>(listOf(s)));
    return m;
  };
  struct tc {
    std::string name;
    std::vector<pieceBasis> from;
    int64_t mostCut;
    const std::string* earlier;  // the content the drive most likely holds; null: none known
  };
  // Both lists lead to c: two changed pages counted from a, one from b. Starting from b therefore
  // keeps more, and the limit of 2 * kCdcMax in that case allows for one changed place.
  const byteRanges sinceA = {{1 << 20, (1 << 20) + 4096}, {10 << 20, (10 << 20) + 4096}};
  const byteRanges sinceB = {{10 << 20, (10 << 20) + 4096}};
  const std::vector<tc> cases = {
      {"no basis", {}, 16 << 20, nullptr},
      {"an empty memo", {{std::make_shared<pieceMemo>(), sinceB}}, 16 << 20, nullptr},
      {"the nearer of two", {{memo(a), sinceA}, {memo(b), sinceB}}, 2 * kCdcMax, &b},
      {"most of the content changed since", {{memo(a), {{0, 12 << 20}}}}, 16 << 20, nullptr},
      {"pieces of this content cut ahead", {{memo(c), {{15 << 20, 16 << 20}}, true}},
       2 * kCdcMax, nullptr},
  };
  for (const tc& t : cases) {
    SCOPED_TRACE(t.name);
    // The hint's own memo starts empty; splitWith has to fill it with the result, which the end of
    // the loop checks.
    pieceHint h{std::make_shared<pieceMemo>(), t.from};
    bytesReader r(c);
    int64_t cut = 0;
    std::optional<std::vector<size_t>> fresh;
    auto got = splitWith(r, static_cast<int64_t>(c.size()), defaultGear(), &h, &cut, &fresh);
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(*got, wholeSplit(c));
    EXPECT_LE(cut, t.mostCut);
    if (!t.earlier) {
      EXPECT_FALSE(fresh) << "pieces guessed new without an earlier content";
    } else {
      // The expected new pieces are found by hash and not by offset: an index of the new split is
      // listed when the earlier content has no piece with that hash. The check that want is not
      // empty keeps the comparison from passing on two empty lists.
      std::set<std::string> had;
      for (const cdcPiece& p : wholeSplit(*t.earlier)) had.insert(p.Hash);
      std::vector<size_t> want;
      for (size_t i = 0; i < got->size(); i++) {
        if (!had.count((*got)[i].Hash)) want.push_back(i);
      }
      ASSERT_TRUE(fresh);
      EXPECT_EQ(*fresh, want);
      EXPECT_FALSE(want.empty());
    }
    auto own = h.own->get();
    ASSERT_TRUE(own);
    EXPECT_EQ(own->pieces, *got);
    EXPECT_EQ(own->size, static_cast<int64_t>(c.size()));
  }
}

// An upload meeting a cut ahead in progress waits for it and takes its pieces; one that was given
// up is cut by the upload itself.
TEST(Resplit, AnUploadWaitsForACutAheadInProgress) {
  const std::string s = randomBytes(8 << 20);
  const std::vector<cdcPiece> all = wholeSplit(s);
  for (bool given : {true, false}) {
    SCOPED_TRACE(given ? "cut ahead" : "given up");
    pieceHint h{std::make_shared<pieceMemo>(), {}};
    // Claimed before the thread starts, so the upload cannot find the memo free and claim it
    // first.
    ASSERT_TRUE(h.own->claim());
    EXPECT_FALSE(h.own->claim()) << "claimed twice";
    int64_t cut = -1;
    // Begins as an error, so the test fails if the thread never assigns it. The thread writes got
    // and cut, and they are read after the join, which needs no lock.
    Result<std::vector<cdcPiece>> got = Error::msg("not run");
    std::thread up([&] {
      bytesReader r(s);
      got = splitWith(r, static_cast<int64_t>(s.size()), defaultGear(), &h, &cut);
    });
    std::shared_ptr<pieceList> l;
    if (given) l = std::make_shared<pieceList>(pieceList{defaultGear(), int64_t(s.size()), all});
    // A null list means given up. The upload may reach the memo before or after this call; both
    // orders must give the same result: 0 bytes cut with a list, the full 8 MiB without.
    h.own->release(l);
    up.join();
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(*got, all);
    EXPECT_EQ(cut, given ? 0 : static_cast<int64_t>(s.size()));
    ASSERT_TRUE(h.own->get());
    EXPECT_EQ(h.own->get()->pieces, all);
  }
}

TEST(Resplit, AShortReadIsAnError) {
  const std::string s = randomBytes(6 << 20);
  const pieceList old = listOf(s);
  // The reader ends at 5 MiB while the size passed below says 6 MiB. Marking the whole content as
  // changed makes the re-cut read past the 5 MiB mark instead of keeping the last pieces from old.
  bytesReader r(std::string_view(s).substr(0, 5 << 20));
  auto got = cdcResplitG(r, static_cast<int64_t>(s.size()), defaultGear(), old, {{0, 6 << 20}});
  EXPECT_FALSE(got.ok());
}

}  // namespace
}  // namespace lv
