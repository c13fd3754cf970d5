// The process log: one line per message on standard error, each beginning with the local date and
// time ("2006/01/02 15:04:05 "). fatalf logs and ends the process with status 1.
// Thread-safe; a line is written with one write() so lines of concurrent tasks never interleave.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/format.h"

namespace lv {

void logLine(std::string_view msg);
[[noreturn]] void fatalLine(std::string_view msg);

template <class... A>
void logf(std::string_view fmt, const A&... a) {
  logLine(vstrf(fmt, {FmtArg(a)...}));
}

template <class... A>
[[noreturn]] void fatalf(std::string_view fmt, const A&... a) {
  fatalLine(vstrf(fmt, {FmtArg(a)...}));
}

// For tests: while alive, every message (without time prefix and newline) is also recorded here.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<std::string> lines() const;
  // Number of recorded lines equal to msg / containing needle.
  int count(std::string_view msg) const;
  int countContaining(std::string_view needle) const;
  void clear();

  void record(std::string_view msg);

 private:
  mutable std::mutex mu_;  // guards lines_
  std::vector<std::string> lines_;
};

}  // namespace lv
