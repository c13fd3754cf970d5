// Running a system command: its outcome is what the caller is told.
#include <gtest/gtest.h>

#include <csignal>

#include "platform/platform.h"

namespace lv::platform {
namespace {

TEST(RunCommand, ExitStatusAndAnOutcomeNeverLearned) {
  EXPECT_FALSE(runCommand({"/bin/true"}).err);
  EXPECT_TRUE(runCommand({"/bin/false"}).err);
  // With SIGCHLD ignored the child is reaped by the system and its status is lost: a failing
  // command must not pass for one that succeeded.
  auto old = std::signal(SIGCHLD, SIG_IGN);
  cmdResult r = runCommand({"/bin/false"});
  std::signal(SIGCHLD, old);
  EXPECT_TRUE(r.err) << "a lost exit status reported as success";
}

}  // namespace
}  // namespace lv::platform
