// A gtest fixture whose tests share one local drive service, started once for the suite.
// A suite that needs other service options defines `static LocalDriveOptions suiteOptions()`.
#pragma once

#include <gtest/gtest.h>

#include "tests/testing/localdrive_fixture.h"

namespace lv::testing {

template <class Suite>
class LocalDriveSuite : public ::testing::Test {
 protected:
  static LocalDriveOptions suiteOptions() {
    LocalDriveOptions o;
    return o;
  }
  static void SetUpTestSuite() {
    drive = new LocalDrive(Suite::suiteOptions());
    Error e = drive->start();
    ASSERT_FALSE(e) << e.text();
  }
  static void TearDownTestSuite() {
    delete drive;
    drive = nullptr;
  }
  static inline LocalDrive* drive = nullptr;
};

// The keys of suites that act as a mount and as another client of the same drive.
inline LocalDriveOptions helperAndMountKeys() {
  LocalDriveOptions o;
  o.keys = {"helper-key", "mount-key"};  // the helper is "another client" with another key
  return o;
}

}  // namespace lv::testing
