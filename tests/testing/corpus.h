// The seed inputs of a fuzz target, for the tests that replay them in the normal build.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace lv::testing {

// The bytes of every file in dir, a folder of the source tree ("tests/x/corpus").
inline std::vector<std::string> readCorpus(const std::string& dir) {
  const char* src = std::getenv("LV_SOURCE_DIR");  // set in every test program
  const auto root = std::filesystem::path(src ? src : ".") / dir;
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(root)) {
    std::ifstream in(e.path(), std::ios::binary);
    out.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  return out;
}

}  // namespace lv::testing
