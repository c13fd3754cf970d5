// Runs the parsers' fuzz entry over the seeds, mutations of them and random bytes, so the normal
// build exercises them with malformed input too.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>

#include "tests/nfs_frontend/fuzz_entry.h"

namespace lv::nfsfetest {
namespace {

TEST(NfsFrontendFuzz, SeedsMutationsAndRandomInput) {
  std::vector<std::vector<uint8_t>> seeds;
  const char* src = std::getenv("LV_SOURCE_DIR");
  auto dir = std::filesystem::path(src ? src : ".") / "tests/nfs_frontend/corpus";
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    std::ifstream in(e.path(), std::ios::binary);
    seeds.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  ASSERT_GE(seeds.size(), 6u);
  std::mt19937 rng(7);
  for (int i = 0; i < 20000; i++) {
    std::vector<uint8_t> in = seeds[rng() % seeds.size()];
    for (int k = 1 + int(rng() % 6); k > 0 && in.size() > 1; k--) {
      switch (rng() % 3) {
        case 0: in[1 + rng() % (in.size() - 1)] = uint8_t(rng()); break;
        case 1: in.resize(1 + rng() % in.size()); break;
        default: in.insert(in.begin() + 1 + long(rng() % (in.size() - 1)), uint8_t(rng()));
      }
    }
    fuzzParsers(in.data(), in.size());
    std::vector<uint8_t> noise(rng() % 300);
    for (auto& b : noise) b = uint8_t(rng());
    fuzzParsers(noise.data(), noise.size());
  }
}

}  // namespace
}  // namespace lv::nfsfetest
