// The fuzz entry over its seed corpus, mutations of it and random bytes, in the normal build.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "tests/names_fuzz/names_entry.h"
#include "tests/testing/corpus.h"

namespace lv {
namespace {

void feed(const std::string& s) {
  fuzz::feedName(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

TEST(NameFuzz, SeedsMutationsAndNoise) {
  auto corpus = testing::readCorpus("tests/names_fuzz/corpus");
  // Besides proving that the seeds were found, this keeps corpus.size() from being zero in the
  // modulo below.
  ASSERT_GE(corpus.size(), 4u);
  // A fixed seed repeats the same inputs on each run, so a trap can be reproduced.
  std::mt19937 rng(11);
  for (auto& s : corpus) feed(s);
  for (int i = 0; i < 20000; i++) {
    std::string s = corpus[rng() % corpus.size()];
    int edits = 1 + static_cast<int>(rng() % 4);
    // An erase can empty the string, and rng() % s.size() would then divide by zero.
    for (int k = 0; k < edits && !s.empty(); k++) {
      size_t at = rng() % s.size();
      switch (rng() % 4) {
        case 0: s[at] = static_cast<char>(rng()); break;
        case 1: s.erase(at, 1 + rng() % 8); break;
        // The literal is indexed directly, so its embedded NUL is one of the eight choices and
        // does not end the list.
        case 2: s.insert(at, 1, "/.\0\x80\xc3\xed\xf4\xff"[rng() % 8]); break;
        default: s.insert(at, std::string(rng() % 300, 'n')); break;
      }
    }
    feed(s);
  }
  for (int i = 0; i < 5000; i++) {
    std::string s(rng() % 64, '\0');
    for (auto& c : s) c = static_cast<char>(rng());
    feed(s);
  }
}

}  // namespace
}  // namespace lv
