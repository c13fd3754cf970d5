// One exchange handed to the HTTP/2 transport: the caller's request, where it goes, and the
// answer as it arrives. The caller waits in wait() until finish(); until then only the I/O
// thread the call was queued on touches the fields above `mu` (a call stays on that thread,
// also when it is sent again).
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/error.h"
#include "drive/dns_cache.h"
#include "drive/http_client.h"
#include "drive/https_target.h"

namespace lv {

struct h2Call {
  using Clock = std::chrono::steady_clock;

  const HttpRequest* req = nullptr;  // the caller waits in send(), so it outlives the call
  httpsTarget target;
  std::shared_ptr<const AddrList> addrs;
  Clock::time_point started;
  int requeues = 0;
  HttpResponse resp;
  bool headersDone = false;
  size_t maxBody = 0, maxHeaders = 0, headerBytes = 0;
  std::string over;   // why the answer was cut off: it passed one of its bounds
  bool noH2 = false;  // the origin answered without HTTP/2: the caller sends it another way
  Error err;

  std::mutex mu;  // guards finished
  std::condition_variable cv;
  bool finished = false;

  // "METHOD URL: why".
  Error fail(std::string_view why) const;
  // Why the call is past its header or total time limit at `now`; none when it is not.
  Error overdue(Clock::time_point now, const HttpOptions& opt) const;
  // Sets err and wakes the caller; the I/O thread lets go of the call after this.
  void finish(Error e);
  void wait();
};

}  // namespace lv
