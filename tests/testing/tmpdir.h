// A directory under the temporary directory for the life of a test or benchmark: removed with
// all it holds on every way out, an early return on a failed start included.
#pragma once

#include <filesystem>
#include <string>
#include <system_error>

#include "base/rand.h"

namespace lv::testing {

class scopedTmpDir {
 public:
  explicit scopedTmpDir(const std::string& prefix)
      : dir_(std::filesystem::temp_directory_path() / (prefix + randHex(6))) {
    std::filesystem::create_directories(dir_);
  }
  ~scopedTmpDir() {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  scopedTmpDir(const scopedTmpDir&) = delete;
  scopedTmpDir& operator=(const scopedTmpDir&) = delete;
  const std::filesystem::path& path() const { return dir_; }

 private:
  std::filesystem::path dir_;
};

}  // namespace lv::testing
