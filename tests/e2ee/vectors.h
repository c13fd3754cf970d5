// Loads the outside test-vector files (never copied into the repository).
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "e2ee/codec.h"

namespace lv::e2ee::testing {

// The environment setting counts only if the directory it leads to exists; otherwise the fixed
// path is used.
inline std::filesystem::path testdataDir() {
  if (const char* src = std::getenv("LV_SOURCE_DIR")) {
    auto p = std::filesystem::path(src) / ".." / "shared" / "testdata";
    if (std::filesystem::exists(p)) return p;
  }
  return "/work/shared/testdata";
}

// A missing or malformed file gives a discarded value instead of an exception, so callers must
// check is_array() before using it.
inline nlohmann::json loadVectors(const std::string& rel) {
  std::ifstream in(testdataDir() / rel);
  std::stringstream ss;
  ss << in.rdbuf();
  return nlohmann::json::parse(ss.str(), nullptr, /*allow_exceptions=*/false);
}

// Bad hex gives an empty vector, the same as empty input.
inline std::vector<uint8_t> unhex(const std::string& h) {
  std::string s;
  if (!hexDecode(h, &s)) return {};
  return {s.begin(), s.end()};
}

}  // namespace lv::e2ee::testing
