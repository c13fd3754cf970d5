/*
 * Builds a call's error texts, checks its two time limits and hands its outcome from the I/O
 * thread to the waiting caller.
 */
#include "drive/h2_call.h"

#include "base/format.h"

namespace lv {

Error h2Call::fail(std::string_view why) const {
  return Error::msg(strf("%s %s: %s", req->method, req->url, std::string(why)));
}

Error h2Call::overdue(Clock::time_point now, const HttpOptions& opt) const {
  auto headerLimit = std::chrono::milliseconds(opt.headerTimeoutMs);
  auto totalLimit = std::chrono::milliseconds(opt.totalTimeoutMs);
  // Once the headers are in, only the total limit counts; a limit of 0 is off.
  if (opt.headerTimeoutMs > 0 && !headersDone && now - started > headerLimit)
    return silenceError(fail(strf("timeout awaiting answer headers (%v)", headerLimit)).text());
  if (opt.totalTimeoutMs > 0 && now - started > totalLimit)
    return fail(strf("timeout: exchange not done within %v", totalLimit));
  return Error();
}

void h2Call::finish(Error e) {
  // Written before finished is set under mu, so a caller back from wait() sees it.
  err = std::move(e);
  std::lock_guard<std::mutex> g(mu);
  finished = true;
  cv.notify_all();
}

void h2Call::wait() {
  std::unique_lock<std::mutex> g(mu);
  cv.wait(g, [&] { return finished; });
}

}  // namespace lv
