// lv-delay-relay as a process: bytes pass unchanged in both directions, an end of stream passes
// after the bytes before it, nothing arrives sooner than the round trip allows, and many
// connections are relayed at once.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <thread>
#include <vector>

// POSIX leaves this declaration to the program; posix_spawn gets it so that the relay inherits the
// test's environment.
extern char** environ;

namespace {

// Binds port 0 on loopback so that the kernel picks a free port, then reads the number back with
// getsockname. Returns -1 on failure and leaves *port as it was.
int listenAny(int* port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || listen(fd, 64) != 0) return -1;
  socklen_t sl = sizeof sa;
  getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &sl);
  *port = ntohs(sa.sin_port);
  return fd;
}

int dial(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// send may take only part of the data, so it loops until all is out. MSG_NOSIGNAL makes a closed
// peer a false return instead of a SIGPIPE that would kill the test.
bool sendAll(int fd, const std::string& s) {
  size_t done = 0;
  while (done < s.size()) {
    ssize_t n = send(fd, s.data() + done, s.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// An error ends the reading just like an end of stream, so callers must compare what they got.
std::string readToEnd(int fd) {
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return out;
    out.append(buf, static_cast<size_t>(n));
  }
}

// Echoes every connection until its peer ends it, then ends its side.
class EchoServer {
 public:
  // port_ must stay declared before fd_: members are initialized in that order, and a later port_
  // = 0 would wipe the number listenAny stored.
  EchoServer() : fd_(listenAny(&port_)) {
    th_ = std::thread([this] {
      for (;;) {
        int c = accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        std::thread([c] {
          char buf[65536];
          for (;;) {
            ssize_t n = recv(c, buf, sizeof buf, 0);
            if (n <= 0 || !sendAll(c, std::string(buf, static_cast<size_t>(n)))) break;
          }
          close(c);
        }).detach();
      }
    });
  }
  ~EchoServer() {
    // On Linux this wakes the blocked accept with an error, which ends the accept loop and lets
    // join return.
    shutdown(fd_, SHUT_RDWR);
    close(fd_);
    th_.join();
  }
  int port() const { return port_; }

 private:
  int port_ = 0;
  int fd_;
  std::thread th_;
};

// The relay process, listening on a free port, in front of `to`.
class Relay {
 public:
  // Starts the relay with its standard error on a pipe and waits for the line that names its port,
  // so it is already listening when the constructor returns. On failure port_ stays 0, which the
  // tests check.
  Relay(int to, const std::string& rttMs, const std::string& rate = "0") {
    const char* dir = std::getenv("LV_BINARY_DIR");
    std::string bin = std::string(dir ? dir : ".") + "/tests/testing/lv-delay-relay";
    int pipeFd[2];
    if (pipe(pipeFd) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, pipeFd[1], 2);
    posix_spawn_file_actions_addclose(&fa, pipeFd[0]);
    std::vector<std::string> args = {bin, "-listen", "127.0.0.1:0", "-to",
                                     "127.0.0.1:" + std::to_string(to), "-rtt", rttMs, "-rate", rate};
    // argv points into the strings of args, so args must stay unchanged until the spawn is done.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, bin.c_str(), &fa, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    // With our copy of the write end closed, fgets sees an end of file if the relay exits without
    // printing; otherwise it would wait forever.
    close(pipeFd[1]);
    FILE* f = fdopen(pipeFd[0], "r");
    char line[256];
    if (f && fgets(line, sizeof line, f)) sscanf(line, "relay listening on 127.0.0.1:%d", &port_);
    if (f) fclose(f);
  }
  ~Relay() {
    // The check matters: kill with pid -1 would signal every process the user may signal.
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  int port() const { return port_; }

 private:
  pid_t pid_ = -1;
  int port_ = 0;
};

double secondsSince(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

TEST(DelayRelay, BytesAndTheEndPassUnchangedAfterTheRoundTrip) {
  EchoServer echo;
  Relay relay(echo.port(), "200");
  ASSERT_GT(relay.port(), 0);
  std::string data(3 << 20, '\0');
  std::mt19937 rng(7);
  for (auto& c : data) c = static_cast<char>(rng());

  auto t0 = std::chrono::steady_clock::now();
  int fd = dial(relay.port());
  ASSERT_GE(fd, 0);
  // Sending needs its own thread: 3 MiB is more than the relay's default window of 1 MiB, and if
  // nobody read the echo, the buffers could fill and stall both sides.
  std::thread writer([&] {
    sendAll(fd, data);
    shutdown(fd, SHUT_WR);  // the echo server ends its side once this reaches it
  });
  std::string back = readToEnd(fd);
  writer.join();
  close(fd);
  // Compared inside EXPECT_TRUE so that a failure prints sizes, not megabytes of random bytes.
  EXPECT_TRUE(back == data) << back.size() << " of " << data.size() << " bytes came back";
  // There and back through the relay: at least one round trip.
  EXPECT_GE(secondsSince(t0), 0.2);
}

TEST(DelayRelay, TheRateCapHoldsForAllConnectionsTogether) {
  // 4 connections echo 1 MB each at 40 Mbit/s: 4 MB each way cannot pass in less than 0.8 s,
  // however the bytes are spread over the connections.
  EchoServer echo;
  // 40000000 bits are 5000000 bytes per second. A cap kept per connection would let each 1 MB
  // through in about 0.2 s, which the 0.8 s check catches.
  Relay relay(echo.port(), "0", "40000000");
  ASSERT_GT(relay.port(), 0);
  const std::string msg(1'000'000, 'y');
  std::vector<std::thread> th;
  // Sized before the threads start, so each writes only its own element and no lock is needed.
  std::vector<size_t> got(4);
  auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < 4; i++) {
    th.emplace_back([&, i] {
      int fd = dial(relay.port());
      if (fd < 0) return;
      std::thread w([&] {
        sendAll(fd, msg);
        shutdown(fd, SHUT_WR);
      });
      got[i] = readToEnd(fd).size();
      w.join();
      close(fd);
    });
  }
  for (auto& t : th) t.join();
  for (int i = 0; i < 4; i++) EXPECT_EQ(got[i], msg.size()) << i;
  EXPECT_GE(secondsSince(t0), 0.8);
}

TEST(DelayRelay, ManyConnectionsAtOnceAndAnAbsentTarget) {
  EchoServer echo;
  Relay relay(echo.port(), "50", "100000000");
  ASSERT_GT(relay.port(), 0);
  std::vector<std::thread> th;
  std::vector<std::string> got(20);
  for (int i = 0; i < 20; i++) {
    th.emplace_back([&, i] {
      int fd = dial(relay.port());
      if (fd < 0) return;
      const std::string msg = "connection " + std::to_string(i) + std::string(100000, 'x');
      // Sending everything before reading works here because the message is small: the window is 2
      // * 625000 + 1048576 bytes, far above some 100 KB.
      sendAll(fd, msg);
      shutdown(fd, SHUT_WR);
      got[i] = readToEnd(fd);
      close(fd);
    });
  }
  for (auto& t : th) t.join();
  for (int i = 0; i < 20; i++) {
    EXPECT_EQ(got[i], "connection " + std::to_string(i) + std::string(100000, 'x')) << i;
  }

  int unused = 0;
  int closedFd = listenAny(&unused);
  close(closedFd);  // nothing listens there now
  // The relay connects to its target only after accepting a client, so it starts normally and dial
  // succeeds; the failed connect then makes it close the client.
  Relay nowhere(unused, "0");
  int fd = dial(nowhere.port());
  ASSERT_GE(fd, 0);
  EXPECT_EQ(readToEnd(fd), "") << "the client's connection ends";
  close(fd);
}

}  // namespace
