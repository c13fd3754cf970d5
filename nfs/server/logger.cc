/*
 * Builds the server's one logger on first use and sets its level from LOG_LEVEL.
 */
#include "nfs/server/logger.h"

#include <cstdlib>

namespace lv::nfs {

Result<int> ParseLevel(std::string_view s) {
  // The index is the level, so the order must match the Level enum: "warn" gives 3, LevelWarn.
  // Matching is case-sensitive.
  static constexpr std::string_view kNames[] = {"panic", "fatal", "error", "warn",
                                                "info",  "debug", "trace"};
  for (int i = 0; i < 7; i++) {
    if (s == kNames[i]) return i;
  }
  return Error::msg(strf("invalid log level %q", s));
}

DefaultLogger& Log() {
  // Initialised once even with concurrent first callers, and never deleted, so it stays usable
  // during static destruction.
  static DefaultLogger* logger = [] {
    auto* l = new DefaultLogger();
    const char* env = std::getenv("LOG_LEVEL");
    if (!env || !*env) {
      l->SetLevel(LevelInfo);
    } else if (auto v = ParseLevel(env)) {
      l->SetLevel(*v);
    }
    return l;
  }();
  return *logger;
}

void SetLevel(int level) { Log().SetLevel(level); }

}  // namespace lv::nfs
