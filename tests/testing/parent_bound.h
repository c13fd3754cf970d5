// For a child a test forks (a drive service, a mount): called in the child between fork and
// exec, it has the kernel send `sig` to the child when the test process ends, however it ends
// (a failed assertion's early exit, a crash, a ctest timeout), so nothing the test started
// outlives it. The signal follows the forking thread, not the process: fork from the test's
// main thread. Async-signal-safe.
#pragma once

#include <sys/prctl.h>
#include <sys/types.h>
#include <unistd.h>

namespace lv::testing {

// parent: getpid() of the test, taken before the fork.
inline void boundToParent(pid_t parent, int sig) {
  ::prctl(PR_SET_PDEATHSIG, sig);
  if (::getppid() != parent) _exit(127);  // the test ended before the request took
}

}  // namespace lv::testing
