// The fuzz entry over its seed corpus, mutations of it and random bytes, in the normal build.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "tests/names_fuzz/names_entry.h"

namespace lv {
namespace {

std::vector<std::string> seeds() {
  std::vector<std::string> out;
  std::string dir = std::string(std::getenv("LV_SOURCE_DIR")) + "/tests/names_fuzz/corpus";
  for (auto& e : std::filesystem::directory_iterator(dir)) {
    std::ifstream f(e.path(), std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    out.push_back(ss.str());
  }
  return out;
}

void feed(const std::string& s) {
  fuzz::feedName(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

TEST(NameFuzz, SeedsMutationsAndNoise) {
  auto corpus = seeds();
  ASSERT_GE(corpus.size(), 4u);
  std::mt19937 rng(11);
  for (auto& s : corpus) feed(s);
  for (int i = 0; i < 20000; i++) {
    std::string s = corpus[rng() % corpus.size()];
    int edits = 1 + static_cast<int>(rng() % 4);
    for (int k = 0; k < edits && !s.empty(); k++) {
      size_t at = rng() % s.size();
      switch (rng() % 4) {
        case 0: s[at] = static_cast<char>(rng()); break;
        case 1: s.erase(at, 1 + rng() % 8); break;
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
