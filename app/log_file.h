// -log FILE: the process log (standard error) goes to a file, appended to, and SIGHUP opens the
// file again by name so that a log rotator can move it away.
#pragma once

#include <string>

#include "base/error.h"

namespace lv {

// Points standard error at path (created 0600 when missing) and starts the task that reopens it
// on every SIGHUP. Call once, before other threads write to standard error.
Error logToFile(const std::string& path);

// Opens path for appending and puts it in place of standard error.
Error reopenLog(const std::string& path);

}  // namespace lv
