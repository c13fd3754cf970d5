// Wall-clock time in the unit the drive's records use.
#pragma once

#include <chrono>
#include <cstdint>

namespace lv {

// Milliseconds since the Unix epoch.
inline int64_t nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace lv
