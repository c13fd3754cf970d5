// Records the latency of one kernel operation under its name when it goes out of scope.
#pragma once

#include <chrono>

#include "drive/counters.h"

namespace lv {

class opTimer {
 public:
  opTimer(Counters* c, const char* name)
      : c_(c), name_(name), start_(std::chrono::steady_clock::now()) {}
  ~opTimer() {
    if (c_) c_->lat(name_, start_);
  }
  opTimer(const opTimer&) = delete;
  opTimer& operator=(const opTimer&) = delete;

 private:
  Counters* c_;
  const char* name_;
  std::chrono::steady_clock::time_point start_;
};

}  // namespace lv
