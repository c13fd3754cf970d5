// The signal task of a mount: SIGINT and SIGTERM ask for an unmount. Each signal logs
// "unmounting" and calls the unmount operation; a refusal (a busy mount) is logged and the task
// waits for the next signal. Signals keep this handling for the life of the process, so only an
// unmount ends it.
//
// The handler only writes the signal number into a pipe; a thread of its own does the rest, and
// signals that arrive together while none is being handled count as one.
#pragma once

#include <functional>

#include "base/error.h"

namespace lv {

// Installs the handlers and starts the task, before the mount appears: a signal that comes
// while the mount is being made waits for the unmount operation instead of ending the process
// with the default action. Later calls do nothing.
void catchStopSignals();
// Gives the task its unmount operation (installing the handlers when that has not happened).
// Call once per process.
void unmountOnSignals(std::function<Error()> unmount);
// Once the file system is gone: every later signal calls stop instead (the drain at shutdown uses
// it to end its wait at once).
void stopOnSignals(std::function<void()> stop);

}  // namespace lv
