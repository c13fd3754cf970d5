// Runs the fuzz entry over the seed corpus, over mutations of it and over random bytes, so the
// normal build exercises the decoders with malformed input too.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>

#include <gtest/gtest.h>

#include "fuzz_entry.h"

namespace lv::nfstest {
namespace {

std::vector<std::vector<uint8_t>> corpus() {
  std::vector<std::vector<uint8_t>> out;
  const char* src = std::getenv("LV_SOURCE_DIR");
  std::filesystem::path dir = std::filesystem::path(src ? src : ".") / "tests/nfs_server/corpus";
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    std::ifstream in(e.path(), std::ios::binary);
    out.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  return out;
}

TEST(NfsFuzz, CorpusMutationsAndRandomInput) {
  auto seeds = corpus();
  ASSERT_GE(seeds.size(), 10u);
  for (const auto& s : seeds) fuzzRpcInput(s.data(), s.size());

  std::mt19937 rng(12345);
  for (int i = 0; i < 3000; i++) {
    std::vector<uint8_t> in = seeds[rng() % seeds.size()];
    int edits = 1 + int(rng() % 8);
    for (int k = 0; k < edits && !in.empty(); k++) {
      switch (rng() % 4) {
        case 0: in[rng() % in.size()] = uint8_t(rng()); break;
        case 1: in.resize(rng() % (in.size() + 1)); break;
        case 2: in.insert(in.begin() + long(rng() % in.size()), uint8_t(rng())); break;
        default: {  // a length word set to something extreme
          size_t at = (rng() % in.size()) & ~size_t(3);
          uint32_t v = (rng() % 2) ? 0xffffffffu : uint32_t(rng() % 70000);
          for (int b = 0; b < 4 && at + size_t(b) < in.size(); b++) in[at + size_t(b)] = uint8_t(v >> (24 - 8 * b));
        }
      }
    }
    fuzzRpcInput(in.data(), in.size());
  }
  for (int i = 0; i < 1000; i++) {
    std::vector<uint8_t> in(rng() % 200);
    for (auto& b : in) b = uint8_t(rng());
    if (in.size() >= 4) in[0] |= 0x80;  // mostly a final fragment, so decoding goes on
    fuzzRpcInput(in.data(), in.size());
  }
}

}  // namespace
}  // namespace lv::nfstest
