// An encrypted drive of the local drive service for real-process tests: device key files made
// and approved with the keys tool, larkvault-mount processes started on it with a key file
// (tests/fsops/mount_proc.h), and a scan of the service's files for anything readable.
#pragma once

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "tests/fsops/mount_proc.h"
#include "tests/fsops/mounts.h"
#include "tests/testing/localdrive_fixture.h"

namespace lv::e2eetest {

using fsopstest::bin;
using fsopstest::slurp;

// The keys tool on the drive "main" of svc, its state kept under dir.
struct keysTool {
  testing::LocalDrive& svc;
  std::string dir;
  fsopstest::ran run(const std::string& args) const {
    return fsopstest::sh(fsopstest::q(bin("tools/e2ee-keys/larkvault-localdrive-keys")) + " " + args);
  }
  // A new device key file at path.
  bool create(const std::string& path) const { return run("create -out " + fsopstest::q(path)).status == 0; }
  fsopstest::ran approve(const std::string& keyFile) const {
    return run("approve -state " + fsopstest::q(dir + "/state") + " -device " + fsopstest::q(keyFile) + " -url " +
               fsopstest::q(svc.baseUrl()));
  }
  fsopstest::ran rekey(const std::string& remove = "") const {
    return run("rekey -state " + fsopstest::q(dir + "/state") + " -url " + fsopstest::q(svc.baseUrl()) +
               (remove.empty() ? "" : " -remove " + fsopstest::q(remove)));
  }
};

// larkvault-mount over FUSE, write-through unless told otherwise.
class mountProc : public fsopstest::mountProc {
 public:
  using fsopstest::mountProc::mountProc;
  bool start(std::vector<std::string> extra = {"-writeback=false"}) {
    return fsopstest::mountProc::start(std::move(extra));
  }
};

// Every file the service keeps (database, its journal files, chunk files), whole.
inline std::vector<std::pair<std::string, std::string>> serviceFiles(const std::string& dataDir) {
  std::vector<std::pair<std::string, std::string>> out;
  for (auto& e : std::filesystem::recursive_directory_iterator(dataDir)) {
    if (e.is_regular_file()) out.emplace_back(e.path().string(), slurp(e.path().string()));
  }
  return out;
}

}  // namespace lv::e2eetest
