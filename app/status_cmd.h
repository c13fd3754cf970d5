// -status and -sync: the status of the mount that uses a cache directory, read from its
// status.json and, while it runs, from its control endpoint; and the wait until it has uploaded
// everything. Output goes to standard output, problems to standard error.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace lv {

// Exit status: 0 when done (for sync: nothing left pending), 1 when there is no status or no
// endpoint to ask, 2 when the sync ended with uploads still pending.
int statusCmd(const std::string& cacheDir, bool sync, std::chrono::nanoseconds drainTimeout);

// The progress line -sync keeps on a terminal; rate below 0 means not known yet.
std::string syncProgressLine(int64_t pending, int64_t bytes, double rate);

// 1234567 -> "1.2 MB".
std::string humanBytes(double n);

}  // namespace lv
