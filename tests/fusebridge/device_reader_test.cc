// The device reader over two socket pairs standing in for the session's descriptor and its
// non-blocking clone: which descriptor a request is taken from and where its reply goes.
#include "fusebridge/device_reader.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

namespace lv::fusebridge {
namespace {

struct Pair {
  int ours = -1;    // the reader's end
  int kernel = -1;  // the test's end, playing the kernel
};

Pair makePair(bool nonBlocking) {
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv) != 0) return {};
  if (nonBlocking) fcntl(sv[0], F_SETFL, fcntl(sv[0], F_GETFL) | O_NONBLOCK);
  // A reply that never comes fails the test instead of hanging it.
  timeval tv{10, 0};
  setsockopt(sv[1], SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return {sv[0], sv[1]};
}

void send(int fd, const std::string& s) { ASSERT_EQ(::write(fd, s.data(), s.size()), ssize_t(s.size())); }

std::string receive(int fd) {
  char buf[64];
  ssize_t n = ::read(fd, buf, sizeof buf);
  return n > 0 ? std::string(buf, size_t(n)) : "";
}

TEST(DeviceReaderTest, EachReplyGoesToTheDescriptorItsRequestCameFrom) {
  Pair main = makePair(false), polled = makePair(true);
  ASSERT_GE(main.ours, 0);
  ASSERT_GE(polled.ours, 0);
  std::vector<std::string> got;
  ssize_t last = 0;
  {
    DeviceReader r(main.ours, polled.ours);
    // Waiting on the polled descriptor before the thread first reads: a thread that has not served
    // yet blocks on the session's descriptor without polling.
    send(polled.kernel, "b");
    send(main.kernel, "a");
    std::thread server([&] {
      char buf[64];
      for (;;) {
        last = r.read(buf, sizeof buf);
        if (last <= 0) {
          ::send(main.ours, "gone", 4, MSG_NOSIGNAL);  // so that a wait for a reply ends
          return;
        }
        got.emplace_back(buf, size_t(last));
        std::string reply = "r" + got.back();
        iovec iov{reply.data(), reply.size()};
        r.writev(&iov, 1);
      }
    });
    EXPECT_EQ(receive(main.kernel), "ra");
    EXPECT_EQ(receive(polled.kernel), "rb");  // polled right after serving "a"
    // From a thread that read nothing: to the session's descriptor.
    std::string note = "n";
    iovec iov{note.data(), note.size()};
    r.writev(&iov, 1);
    EXPECT_EQ(receive(main.kernel), "n");
    // Whether it comes while the poll still runs or after it gave up, a request on the session's
    // descriptor is read from there: an empty poll is no answer.
    send(main.kernel, "c");
    EXPECT_EQ(receive(main.kernel), "rc");
    ::close(polled.kernel);
    ::close(main.kernel);
    server.join();
  }
  EXPECT_EQ(got, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(last, 0);
  ::close(main.ours);
}

}  // namespace
}  // namespace lv::fusebridge
