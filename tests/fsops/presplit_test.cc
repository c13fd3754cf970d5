// Cutting a stage while it is written: whatever the writes do meanwhile, the stage's split of its
// content is the splitter's split of the same bytes.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <random>
#include <string>
#include <thread>

#include "fsops/stage.h"
#include "tests/fsops/content_gen.h"

namespace lv {
namespace {

using fsopstest::randomBytes;

constexpr int64_t kMiB = 1 << 20;

class Presplit : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/lv-presplit-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
  }
  void TearDown() override { std::system(("rm -rf " + dir).c_str()); }

  std::unique_ptr<stageFile> newStage() {
    auto s = std::make_unique<stageFile>(dir);
    s->presplitGear = defaultGear();
    return s;
  }
  // Writes b at off into the stage and into the model of its content.
  void write(stageFile& s, std::string& model, int64_t off, const std::string& b) {
    ASSERT_FALSE(s.WriteAt(b, off).err);
    if (model.size() < static_cast<size_t>(off) + b.size()) model.resize(off + b.size());
    model.replace(static_cast<size_t>(off), b.size(), b);
  }
  // The stage's split against the splitter over the same bytes.
  void expectSameSplit(stageFile& s, const std::string& model) {
    auto got = s.split(static_cast<int64_t>(model.size()), defaultGear());
    ASSERT_TRUE(got.ok()) << got.err().text();
    bytesReader br(model);
    auto want = cdcSplitG(br, static_cast<int64_t>(model.size()), defaultGear());
    ASSERT_TRUE(want.ok());
    ASSERT_EQ(got->size(), want->size());
    for (size_t i = 0; i < want->size(); i++) ASSERT_EQ((*got)[i], (*want)[i]) << "piece " << i;
  }
  // Waits (boundedly) until the worker has cut pieces up to at least `upTo`, so the changes
  // that follow meet pieces that are already known.
  static void awaitProgress(stageFile& s, int64_t upTo) {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < until) {
      if (s.presplitKnownEnd() >= upTo) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

  std::string dir;
};

TEST_F(Presplit, SequentialWritesAreCutAheadAndGiveTheSamePieces) {
  auto s = newStage();
  std::string model;
  const std::string data = randomBytes(48 * kMiB);
  for (int64_t off = 0; off < 48 * kMiB; off += kMiB) {
    write(*s, model, off, data.substr(off, kMiB));
  }
  awaitProgress(*s, 16 * kMiB);
  EXPECT_GE(s->presplitKnownEnd(), 16 * kMiB) << "the worker never cut ahead";
  expectSameSplit(*s, model);
}

// Changes that reach into pieces already cut: each must drop exactly what it touches.
TEST_F(Presplit, ChangesIntoKnownPiecesAreSeen) {
  struct change {
    const char* name;
    int64_t at;    // offset of the change
    bool truncate;  // truncate to `at` instead of writing a byte there
  };
  const change cases[] = {
      {"a byte early in the content", 3 * kMiB + 17, false},
      {"the very first byte", 0, false},
      {"a byte just below the cut end", 20 * kMiB - 1, false},
      {"truncated inside the known pieces", 10 * kMiB + 5, true},
      {"truncated to nothing", 0, true},
  };
  const std::string data = randomBytes(40 * kMiB);
  for (const change& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = newStage();
    std::string model;
    for (int64_t off = 0; off < 40 * kMiB; off += kMiB) write(*s, model, off, data.substr(off, kMiB));
    awaitProgress(*s, 20 * kMiB);
    if (c.truncate) {
      ASSERT_FALSE(s->Truncate(c.at));
      model.resize(static_cast<size_t>(c.at));
    } else {
      write(*s, model, c.at, std::string(1, static_cast<char>(model[c.at] ^ 0x5a)));
    }
    EXPECT_LE(s->presplitKnownEnd(), c.at);
    expectSameSplit(*s, model);
    // Growing again after the change is cut ahead again.
    for (int64_t off = static_cast<int64_t>(model.size()); off < 56 * kMiB; off += kMiB) {
      write(*s, model, off, data.substr(static_cast<size_t>(off) % (39 * kMiB), kMiB));
    }
    expectSameSplit(*s, model);
  }
}

// Writes racing with the worker: appends with overwrites and truncations at random places.
TEST_F(Presplit, RandomChangesWhileTheWorkerRuns) {
  const std::string pool = randomBytes(8 * kMiB);
  for (unsigned seed : {1u, 2u, 3u}) {
    SCOPED_TRACE(seed);
    std::mt19937_64 rnd(seed);
    auto s = newStage();
    std::string model;
    for (int op = 0; op < 120; op++) {
      const int64_t size = static_cast<int64_t>(model.size());
      const auto kind = rnd() % 10;
      const auto len = static_cast<size_t>(1 + rnd() % kMiB);
      const std::string b = pool.substr(rnd() % (pool.size() - len), len);
      if (kind < 7 || size < kMiB) {
        write(*s, model, size, b);  // append
      } else if (kind < 9) {
        write(*s, model, static_cast<int64_t>(rnd() % static_cast<uint64_t>(size)), b);
      } else {
        const int64_t to = size - static_cast<int64_t>(rnd() % static_cast<uint64_t>(size / 4 + 1));
        ASSERT_FALSE(s->Truncate(to));
        model.resize(static_cast<size_t>(to));
      }
      if (op % 40 == 39) expectSameSplit(*s, model);
    }
    expectSameSplit(*s, model);
  }
}

// A hand-over gives the next save the pieces cut ahead, and the pieces of the contents handed
// over before with the ranges changed since; cutting from the hint gives the splitter's pieces.
TEST_F(Presplit, AHandOverHintsThePiecesCutAheadAndEarlierContents) {
  auto s = newStage();
  std::string model;
  const std::string data = randomBytes(40 * kMiB);
  for (int64_t off = 0; off < 40 * kMiB; off += kMiB) {
    write(*s, model, off, data.substr(off, kMiB));
  }
  // Rounds go on while 16 MiB or more are not cut yet.
  awaitProgress(*s, 24 * kMiB);
  ASSERT_GE(s->presplitKnownEnd(), 24 * kMiB);
  auto cutFromHint = [&](const std::string& to, int64_t mostCut) {
    ASSERT_FALSE(s->handOver(dir + "/" + to, false));
    std::shared_ptr<const pieceHint> h = s->handedPieces();
    ASSERT_TRUE(h && h->own);
    bytesReader br(model);
    int64_t cut = 0;
    auto got = splitWith(br, static_cast<int64_t>(model.size()), defaultGear(), h.get(), &cut);
    ASSERT_TRUE(got.ok());
    auto want = cdcSplitG(br, static_cast<int64_t>(model.size()), defaultGear());
    ASSERT_TRUE(want.ok());
    EXPECT_EQ(*got, *want);
    EXPECT_LE(cut, mostCut);
  };
  SCOPED_TRACE("first hand-over");
  cutFromHint("a", 40 * kMiB - 24 * kMiB + 4 * kMiB);
  SCOPED_TRACE("after a page at the start and one at 30 MiB");
  write(*s, model, 0, std::string(4096, 'x'));
  write(*s, model, 30 * kMiB, std::string(4096, 'y'));
  cutFromHint("b", 16 * kMiB);
  s->Close();
}

}  // namespace
}  // namespace lv
