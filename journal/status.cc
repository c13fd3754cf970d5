// The journal's status, and the task that keeps status.json current.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include "base/clock.h"
#include "journal/journal.h"
#include "metadata/fs.h"

namespace lv {

namespace {

bool writeFile(const std::string& path, std::string_view b) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  while (!b.empty()) {
    ssize_t n = ::write(fd, b.data(), b.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      ::close(fd);
      return false;
    }
    b.remove_prefix(static_cast<size_t>(n));
  }
  return ::close(fd) == 0;
}

}  // namespace

std::string rfc3339(int64_t ms) {
  const time_t s = static_cast<time_t>(ms / 1000);
  struct tm t;
  gmtime_r(&s, &t);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &t);
  return buf;
}

nlohmann::json Journal::status() {
  std::lock_guard lk(mu);
  nlohmann::json s = {{"pending", count},
                      {"pendingBytes", bytes},
                      {"uploading", busy.size()},
                      {"uploaded", uploaded},
                      {"conflicts", conflictN},
                      {"merged", merged},
                      {"refused", refused},
                      {"conflictsDir", conflicts},
                      {"lastError", lastErr},
                      {"journal", jdir}};
  if (lastErrAt) s["lastErrorAt"] = rfc3339(lastErrAt);
  if (!refusedList.empty()) s["kept"] = refusedList;
  if (!replayNote.empty()) s["replay"] = replayNote;
  const int64_t until = std::max(pause, pauseW);
  if (until > nowMs()) {
    s["retryAt"] = rfc3339(until);
    if (!heldWhy.empty()) s["held"] = heldWhy;
  }
  return s;
}

void Journal::writeStatus(const std::string& path,
                          std::function<void(nlohmann::json&)> extra) {
  std::string last;
  // Held while writing, so that once stopStatus returns nothing is written any more.
  std::unique_lock lk(statusMu_);
  while (!statusStop_) {
    nlohmann::json s = status();
    if (extra) extra(s);
    std::string b = s.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
    if (b != last) {
      const std::string tmp = path + ".tmp";
      if (writeFile(tmp, b) && ::rename(tmp.c_str(), path.c_str()) == 0) last = std::move(b);
    }
    statusCv_.wait_for(lk, std::chrono::seconds(1), [&] { return statusStop_; });
  }
}

void Journal::stopStatus() {
  std::lock_guard lk(statusMu_);
  statusStop_ = true;
  statusCv_.notify_all();
}

}  // namespace lv
