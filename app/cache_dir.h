// The cache directory: created and forced to 0700, locked for the life of the process through its
// "lock" file, and its "stage/" wiped at every start.
#pragma once

#include <string>

#include "base/error.h"

namespace lv {

// Creates dir and missing parents with mode 0700 and forces dir to 0700; failures are left for
// lockCacheDir to report.
void prepareCacheDir(const std::string& dir);

// Holds the exclusive lock on <dir>/lock until destroyed (or the process ends).
class CacheLock {
 public:
  CacheLock() = default;
  explicit CacheLock(int fd) : fd_(fd) {}
  CacheLock(CacheLock&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  CacheLock& operator=(CacheLock&& o) noexcept;
  ~CacheLock();
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
};

// Opens <dir>/lock (0600), takes an exclusive non-blocking whole-file lock and writes our pid.
// Errors carry the exact fatal texts: "cache directory %s: %v" and, when another process holds the
// lock, "cache directory %s is already used by another larkvault-mount (pid %s); give each mount its
// own -cache directory".
Result<CacheLock> lockCacheDir(const std::string& dir);

// Removes <dir>/stage with everything in it and creates it again empty (0700); errors ignored.
std::string wipeStage(const std::string& dir);

// Removes path and everything below it; a missing path is fine.
Error removeAll(const std::string& path);

}  // namespace lv
