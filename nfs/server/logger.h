// The NFS server's levelled logger. Messages go to the process log (base/log.h) with a level
// prefix. The level comes from LOG_LEVEL at first use; set it before serving starts.
#pragma once

#include <atomic>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/log.h"

namespace lv::nfs {

enum : int { LevelPanic = 0, LevelFatal, LevelError, LevelWarn, LevelInfo, LevelDebug, LevelTrace };

// "panic" ... "trace"; anything else fails with "invalid log level %q".
Result<int> ParseLevel(std::string_view s);

class DefaultLogger {
 public:
  std::atomic<int> Level{LevelPanic};

  void SetLevel(int level) { Level.store(level); }
  bool enabled(int level) const { return Level.load() >= level; }

  template <class... A>
  void Errorf(std::string_view fmt, const A&... a) {
    if (enabled(LevelError)) logLine("[ERROR] " + strf(fmt, a...));
  }
  template <class... A>
  void Warnf(std::string_view fmt, const A&... a) {
    if (enabled(LevelWarn)) logLine("[WARN] " + strf(fmt, a...));
  }
  template <class... A>
  void Infof(std::string_view fmt, const A&... a) {
    if (enabled(LevelInfo)) logLine("[INFO] " + strf(fmt, a...));
  }
  template <class... A>
  void Debugf(std::string_view fmt, const A&... a) {
    if (enabled(LevelDebug)) logLine("[DEBUG] " + strf(fmt, a...));
  }
  template <class... A>
  void Tracef(std::string_view fmt, const A&... a) {
    if (enabled(LevelTrace)) logLine("[TRACE] " + strf(fmt, a...));
  }
};

// The server's logger, its level read from LOG_LEVEL on first use (empty or unset: info).
DefaultLogger& Log();
void SetLevel(int level);

}  // namespace lv::nfs
