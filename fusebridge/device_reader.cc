/*
 * Reads requests and writes replies over two descriptors, the session's blocking one and a clone
 * used for polling. A thread-local record, set by read() and used by writev(), ties a reply to the
 * descriptor its request came from. The same record lets a thread poll only if its last read was
 * on this reader, and polling_ sends the others to the blocking read.
 */
#include "fusebridge/device_reader.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#ifdef __linux__
#include <linux/fuse.h>
#endif

namespace lv::fusebridge {

namespace {

// What the calling thread last read, and from which reader: a serving thread belongs to one
// session, and replies before it reads again.
struct LastRead {
  const DeviceReader* reader = nullptr;
  int fd = -1;
};
thread_local LastRead tLast;

int64_t nowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

std::unique_ptr<DeviceReader> DeviceReader::clone(int fd) {
#ifdef FUSE_DEV_IOC_CLONE
  int c = ::open("/dev/fuse", O_RDWR | O_CLOEXEC | O_NONBLOCK);
  if (c < 0) return nullptr;
  uint32_t master = static_cast<uint32_t>(fd);
  if (::ioctl(c, FUSE_DEV_IOC_CLONE, &master) != 0) {
    ::close(c);
    return nullptr;
  }
  return std::make_unique<DeviceReader>(fd, c);
#else
  (void)fd;
  return nullptr;
#endif
}

DeviceReader::DeviceReader(int fd, int pollFd) : fd_(fd), pollFd_(pollFd) {}

DeviceReader::~DeviceReader() {
  // Only the clone is closed; fd_ stays open for its owner.
  if (pollFd_ >= 0) ::close(pollFd_);
}

ssize_t DeviceReader::read(void* buf, size_t len) {
  const bool served = tLast.reader == this;
  tLast.reader = this;
  // The exchange gives true when another thread is already polling; this one then blocks instead
  // of spinning beside it.
  if (served && !polling_.exchange(true, std::memory_order_acquire)) {
    ssize_t n = poll(buf, len);
    polling_.store(false, std::memory_order_release);
    // Errors are returned just as requests are; only kNothing goes on to the blocking read.
    if (n != kNothing) {
      tLast.fd = pollFd_;
      return n;
    }
  }
  tLast.fd = fd_;
  return ::read(fd_, buf, len);
}

ssize_t DeviceReader::poll(void* buf, size_t len) {
  const int64_t budget = budgetNs_.load(std::memory_order_relaxed);
  const int64_t end = nowNs() + budget;
  for (;;) {
    ssize_t n = ::read(pollFd_, buf, len);
    if (n >= 0) {
      budgetNs_.store(kMaxPollNs, std::memory_order_relaxed);
      return n;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN) return -1;  // the connection's end (ENODEV) and the like, for the loop
    if (nowNs() >= end) break;
    sched_yield();  // a thread waiting for this processor goes first
  }
  // Empty polls take the budget from 100000 ns to 50000, 25000, 12500, 6250 and then 5000, where
  // it stays. Only the holder of polling_ writes it, so relaxed order is enough.
  budgetNs_.store(budget / 2 > kMinPollNs ? budget / 2 : kMinPollNs, std::memory_order_relaxed);
  return kNothing;
}

ssize_t DeviceReader::writev(const struct iovec* iov, int count) {
  // The reader is compared too, since the thread's record may belong to another one.
  const int fd = tLast.reader == this && tLast.fd >= 0 ? tLast.fd : fd_;
  return ::writev(fd, iov, count);
}

}  // namespace lv::fusebridge
