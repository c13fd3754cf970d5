// What is mounted on a directory, and clearing the dead FUSE mount an earlier run of this program
// left there when it was killed: the kernel keeps such a mount until someone unmounts it, and every
// access to it fails with "Transport endpoint is not connected".
//
// Reads the kernel's table of this process's mounts (/proc/self/mountinfo). No state; any thread.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace lv {

enum class staleResult {
  none,      // nothing is mounted on the directory
  unmounted, // a dead mount of ours was there and is gone
  detached,  // a dead mount of ours was busy and is detached lazily
};

// Prepares dir to receive a mount of fsType: a dead mount of fsType on it (its server is gone) is
// unmounted, lazily when busy. A live mount, or any other file system mounted there, is refused
// with an error that says which.
Result<staleResult> clearStaleMount(const std::string& dir, std::string_view fsType);

}  // namespace lv
