// The fuzz targets in the ordinary build: every seed of the corpus, then seeded random inputs
// and random mutations of the seeds.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "tests/e2ee/fuzz/fuzz_targets.h"
#include "tests/testing/corpus.h"

namespace lv::e2ee::fuzz {
namespace {

void replay(const std::string& corpus, void (*target)(const uint8_t*, size_t), int randomRuns) {
  auto ss = testing::readCorpus("tests/e2ee/fuzz/corpus/" + corpus);
  ASSERT_FALSE(ss.empty());
  auto run = [&](const std::string& s) { target(reinterpret_cast<const uint8_t*>(s.data()), s.size()); };
  for (const auto& s : ss) run(s);
  std::mt19937_64 rng(20240601);
  for (int i = 0; i < randomRuns; i++) {
    std::string s = ss[rng() % ss.size()];
    switch (rng() % 4) {
      case 0:  // random bytes
        s.assign(rng() % 200, '\0');
        for (auto& c : s) c = static_cast<char>(rng());
        break;
      case 1:  // flipped bytes
        for (int k = 0; k < 3 && !s.empty(); k++) s[rng() % s.size()] ^= static_cast<char>(1 + rng() % 255);
        break;
      case 2:  // cut short
        s.resize(s.empty() ? 0 : rng() % s.size());
        break;
      default:  // a JSON-ish character dropped in
        if (!s.empty()) s.insert(rng() % s.size(), 1, "{}[]\",:0-e"[rng() % 10]);
    }
    run(s);
  }
}

TEST(Fuzz, KeyFileCorpusAndRandomInputs) { replay("keyfile", keyFileInput, 3000); }
TEST(Fuzz, EnvelopeCorpusAndRandomInputs) { replay("envelope", envelopeInput, 300); }
#ifdef LV_FUZZ_ANSWERS
TEST(Fuzz, AnswerCorpusAndRandomInputs) { replay("answers", answerInput, 3000); }
#endif

}  // namespace
}  // namespace lv::e2ee::fuzz
