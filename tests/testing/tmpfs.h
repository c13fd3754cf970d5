// A small tmpfs under the temporary directory for the life of a test, to fill a disk on
// purpose. Mounting needs root: check ok() and skip without it. Unmounted and removed at the end.
#pragma once

#include <sys/mount.h>

#include <filesystem>
#include <string>

#include "base/rand.h"

namespace lv::testing {

class scopedTmpfs {
 public:
  scopedTmpfs(const std::string& prefix, const std::string& size)
      : dir_((std::filesystem::temp_directory_path() / (prefix + randHex(6))).string()) {
    std::filesystem::create_directories(dir_);
    ok_ = ::mount("tmpfs", dir_.c_str(), "tmpfs", 0, ("size=" + size).c_str()) == 0;
  }
  ~scopedTmpfs() {
    if (ok_) ::umount2(dir_.c_str(), MNT_DETACH);
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  scopedTmpfs(const scopedTmpfs&) = delete;
  scopedTmpfs& operator=(const scopedTmpfs&) = delete;
  bool ok() const { return ok_; }
  const std::string& dir() const { return dir_; }

 private:
  std::string dir_;
  bool ok_ = false;
};

}  // namespace lv::testing
