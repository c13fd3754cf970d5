// The fixture of the FUSE write suites: the in-process stack (write-through) mounted for real
// through the kernel's FUSE device on a service of the suite's own, plain or end-to-end
// encrypted by the suite's parameter, each test in a fresh folder of the drive, with a second
// client (helper) that shows what the drive holds and a local scratch folder beside the mount.
// Needs root and /dev/fuse; skips without them.
//
//   class MySuite : public fsopstest::fuseStackTest<MySuite> {};
//   INSTANTIATE_TEST_SUITE_P(Plain, MySuite, ::testing::Values(fsopstest::driveKind::plain), ...);
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>

#include "base/rand.h"
#include "tests/fsops/helper_drive.h"
#include "tests/fsops/mount_proc.h"
#include "tests/fsops/mounts.h"
#include "tests/fsops/stack.h"
#include "tests/testing/localdrive_suite.h"

namespace lv::fsopstest {

template <class Suite>
class fuseStackTest : public testing::LocalDriveSuite<Suite>,
                      public ::testing::WithParamInterface<driveKind> {
  using base = testing::LocalDriveSuite<Suite>;

 public:
  static testing::LocalDriveOptions suiteOptions() { return testing::helperAndMountKeys(); }

 protected:
  void SetUp() override {
    if (!fuseUsable()) GTEST_SKIP() << "needs root and /dev/fuse";
    ASSERT_NE(base::drive, nullptr);
    char tmpl[] = "/tmp/lv-fsops-wmnt-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    mnt = tmpl;
    local = mnt + "-local";
    std::filesystem::create_directories(local);
    if (this->GetParam() == driveKind::encrypted && keyFile.empty()) {
      keyFile = encryptDrive(*base::drive, base::drive->dataDir() + "-keys");
    }
    helper = std::make_unique<helperDrive>(*base::drive, keyFile);
    top = "t" + randHex(4);
    mkdirs(*helper, {"/" + top});
    stackOptions o;
    o.key = "mount-key";
    o.keyFile = keyFile;
    s = std::make_unique<stack>(*base::drive, o);
    auto r = fuseRoute::mount(*s->nf, mnt, fuseSettings{"main", false, false});
    ASSERT_TRUE(r.ok()) << r.err().text();
    s->route = std::move(*r);
  }
  static void TearDownTestSuite() {
    if (!keyFile.empty()) std::filesystem::remove_all(base::drive->dataDir() + "-keys");
    keyFile.clear();
    base::TearDownTestSuite();
  }
  void TearDown() override {
    if (base::drive) base::drive->clearFaults();
    s.reset();
    helper.reset();
    if (!mnt.empty()) {
      ::rmdir(mnt.c_str());
      std::filesystem::remove_all(local);
    }
  }

  // rel in the test's folder: through the mount, and as a drive path.
  std::string p(const std::string& rel) { return mnt + "/" + top + "/" + rel; }
  std::string d(const std::string& rel) { return "/" + top + "/" + rel; }
  // What the drive holds at rel, or "<status>".
  std::string onDrive(const std::string& rel) {
    auto a = helper->op("GET", "read", {{"path", d(rel)}});
    return a.status == 200 ? a.body : "<" + std::to_string(a.status) + ">";
  }
  // Forgets the cached listing of the test's folder, as a change by another client may.
  void dropTop() {
    std::lock_guard lk(s->md->mu);
    s->md->dropLocked("/" + top);
  }

  static inline std::string keyFile;  // the suite's drive is encrypted when set
  std::unique_ptr<helperDrive> helper;
  std::unique_ptr<stack> s;
  std::string mnt, local, top;
};

}  // namespace lv::fsopstest
