// DeviceReader: how the serving threads take kernel requests off the FUSE device and send replies.
// On a virtual machine most of a round trip is spent waking a sleeping serving thread. So a thread
// that has just served a request first polls a second, non-blocking descriptor of the same
// connection for a short while before it blocks on the session's descriptor: the next request of a
// burst (an untar, a database's writes) is then taken by a thread that is still running.
//
// At most one thread polls at a time, only right after serving a request, and for at most
// kMaxPollNs; polls that find nothing halve the next one's budget (down to kMinPollNs), one that
// finds a request restores it. An idle mount therefore spins once, briefly, after its last request;
// the polling thread yields between tries, so that a thread waiting for its processor goes first.
//
// The kernel keeps a request on the list of the descriptor it was read from and takes its reply
// only there: a request must be replied to from the thread that read it (as libfuse's serving loop
// does), before that thread reads again. Writes from other threads (notifications) go to the
// session's descriptor. Thread-safe.
#pragma once

#include <sys/types.h>
#include <sys/uio.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

namespace lv::fusebridge {

class DeviceReader {
 public:
  static constexpr int64_t kMaxPollNs = 100'000;
  static constexpr int64_t kMinPollNs = 5'000;

  // A reader for the session's descriptor fd with a non-blocking clone of its connection to poll;
  // null when the kernel cannot clone it (the caller then reads fd as usual).
  static std::unique_ptr<DeviceReader> clone(int fd);
  // fd blocks; pollFd (taken over, closed by the destructor) is non-blocking and reaches the same
  // requests as fd, or some of them.
  DeviceReader(int fd, int pollFd);
  // No thread may be in read() or writev() any more.
  ~DeviceReader();
  DeviceReader(const DeviceReader&) = delete;
  DeviceReader& operator=(const DeviceReader&) = delete;

  // Like read(2) on the session's descriptor: a request, or -1 with errno (never EAGAIN).
  ssize_t read(void* buf, size_t len);
  // Like writev(2): a reply goes to the descriptor its request came from.
  ssize_t writev(const struct iovec* iov, int count);

 private:
  // A request from pollFd_, an error, or kNothing when the budget ran out first.
  static constexpr ssize_t kNothing = -2;
  ssize_t poll(void* buf, size_t len);

  const int fd_;
  const int pollFd_;
  std::atomic<bool> polling_{false};       // one thread polls at a time
  std::atomic<int64_t> budgetNs_{kMaxPollNs};  // the next poll's budget
};

}  // namespace lv::fusebridge
