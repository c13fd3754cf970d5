// usageCache: the drive's storage use and limit for statfs, fetched in the background at most once
// a minute and never waited for. A 403 or 404 answer means the service will not tell: it is never
// asked again.
//
// Thread-safe; mu is a leaf. The fetch runs on a task of the cache, so the cache must outlive no
// one who fetches for it: its destructor waits for a running fetch.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>

#include "base/error.h"
#include "drive/api.h"
#include "metadata/tasks.h"

namespace lv {

struct usageAns {
  uint64_t used = 0;
  uint64_t limit = 0;
  bool have = false;
};

class usageCache {
 public:
  using fetcher = std::function<Result<Usage>()>;
  using clock = std::chrono::steady_clock;

  explicit usageCache(std::chrono::nanoseconds every = std::chrono::seconds(60)) : every_(every) {}

  // The stored values at once; starts a fetch through f when one is due.
  usageAns get(const fetcher& f);
  // Waits until no fetch runs (tests).
  void idle() { tasks_.wait(); }
  bool deniedForGood();

 private:
  const std::chrono::nanoseconds every_;
  std::mutex mu;  // guards the fields below
  uint64_t used = 0;
  uint64_t limit = 0;
  bool have = false;
  bool denied = false;
  bool busy = false;
  clock::time_point next{};
  taskGroup tasks_;  // last: a running fetch ends before the fields go
};

}  // namespace lv
