/*
 * Stamps each message with the local time, gives the unstamped text to the registered LogCapture
 * if there is one, and writes the line to standard error. captureMu() guards the registration and
 * is taken before a capture's own mutex; keep that order. The write happens after the lock is
 * released.
 */
#include "base/log.h"

#include <unistd.h>

#include <cstdlib>
#include <ctime>

#include "base/fileio.h"

namespace lv {

namespace {

// A function-local static is built on first use, so logging during static initialization finds a
// ready mutex.
std::mutex& captureMu() {
  static std::mutex mu;
  return mu;
}
LogCapture* gCapture = nullptr;  // guarded by captureMu()

std::string timePrefix() {
  time_t now = time(nullptr);
  struct tm tm;
  localtime_r(&now, &tm);
  char buf[32];
  size_t n = strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S ", &tm);
  return std::string(buf, n);
}

}  // namespace

void logLine(std::string_view msg) {
  std::string line = timePrefix();
  line.append(msg);
  if (line.empty() || line.back() != '\n') line += '\n';
  {
    // Held through record(), so a capture's destructor cannot finish while a message is being
    // added to it.
    std::lock_guard<std::mutex> lk(captureMu());
    if (gCapture) {
      std::string_view m = msg;
      if (!m.empty() && m.back() == '\n') m.remove_suffix(1);
      gCapture->record(m);
    }
  }
  (void)writeAll(STDERR_FILENO, line);
}

void fatalLine(std::string_view msg) {
  logLine(msg);
  // Skips atexit handlers and static destructors, which other running threads could still depend
  // on.
  std::_Exit(1);
}

LogCapture::LogCapture() {
  std::lock_guard<std::mutex> lk(captureMu());
  gCapture = this;
}

LogCapture::~LogCapture() {
  std::lock_guard<std::mutex> lk(captureMu());
  // A newer capture may have taken over; it must stay registered.
  if (gCapture == this) gCapture = nullptr;
}

void LogCapture::record(std::string_view msg) {
  std::lock_guard<std::mutex> lk(mu_);
  lines_.emplace_back(msg);
}

std::vector<std::string> LogCapture::lines() const {
  std::lock_guard<std::mutex> lk(mu_);
  return lines_;
}

int LogCapture::count(std::string_view msg) const {
  std::lock_guard<std::mutex> lk(mu_);
  int n = 0;
  for (auto& l : lines_) n += l == msg;
  return n;
}

int LogCapture::countContaining(std::string_view needle) const {
  std::lock_guard<std::mutex> lk(mu_);
  int n = 0;
  for (auto& l : lines_) n += l.find(needle) != std::string::npos;
  return n;
}

void LogCapture::clear() {
  std::lock_guard<std::mutex> lk(mu_);
  lines_.clear();
}

}  // namespace lv
