// For the write-back tests: larkvault-mount run as a real process (tests/fsops/mount_proc.h:
// started, stopped with SIGTERM, killed with SIGKILL, restarted on its cache directory) and
// scratch directories.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "tests/fsops/mount_proc.h"
#include "tests/fsops/mounts.h"
#include "tests/testing/localdrive_fixture.h"

namespace lv::wbtest {

using fsopstest::mountProc;
using fsopstest::slurp;
using fsopstest::spit;

// A scratch directory removed with everything in it.
struct scratch {
  scratch() {
    path = (std::filesystem::temp_directory_path() / ("lv-wb-" + std::to_string(::getpid()) +
                                                      "-" + std::to_string(n++)))
               .string();
    std::filesystem::create_directories(path);
  }
  ~scratch() {
    if (keep) {
      std::fprintf(stderr, "kept %s for a look\n", path.c_str());
      return;
    }
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
  std::string path;
  bool keep = false;  // leave it behind (a failed test's evidence)
  static inline int n = 0;
};

}  // namespace lv::wbtest
