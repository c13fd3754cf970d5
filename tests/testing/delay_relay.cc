// lv-delay-relay: a TCP relay that makes a loopback server look like one across a network. Each
// connection it accepts is relayed to the target; every byte is held back by half the round
// trip in each direction, and each direction of the link moves at most -rate bits per second
// for all connections together (as one link of that speed would: bytes queue behind each other,
// whichever connection they belong to). At most -window bytes are in flight per direction of a
// connection, like the receive window of a tuned TCP stack; the default is twice the
// bandwidth-delay product plus 1 MiB.
//
//   lv-delay-relay -listen HOST:PORT -to HOST:PORT [-rtt MS] [-rate BITS] [-window BYTES]
//
// Port 0 picks a free port; once listening it prints "relay listening on HOST:PORT" on
// standard error. It runs until killed.
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

struct Settings {
  std::chrono::nanoseconds oneWay{0};
  double bytesPerSec = 0;  // 0: no cap
  size_t window = 0;
};

// One direction of the link, shared by every connection: when it is free to send again.
class Link {
 public:
  // Books n bytes on the link from now on; answers when their last byte has left.
  Clock::time_point book(size_t n, double bytesPerSec) {
    std::lock_guard lk(mu_);
    const auto now = Clock::now();
    if (free_ < now) free_ = now;
    if (bytesPerSec > 0) {
      free_ += std::chrono::nanoseconds(
          static_cast<int64_t>(static_cast<double>(n) * 1e9 / bytesPerSec));
    }
    return free_;
  }

 private:
  std::mutex mu_;  // guards free_
  Clock::time_point free_{};
};
Link upLink, downLink;

[[noreturn]] void usage(const char* why) {
  fprintf(stderr,
          "lv-delay-relay: %s\n"
          "usage: lv-delay-relay -listen HOST:PORT -to HOST:PORT [-rtt MS] [-rate BITS_PER_SEC] "
          "[-window BYTES]\n",
          why);
  exit(2);
}

bool splitHostPort(const std::string& s, std::string* host, std::string* port) {
  auto colon = s.rfind(':');
  if (colon == std::string::npos || colon == 0) return false;
  *host = s.substr(0, colon);
  *port = s.substr(colon + 1);
  return !port->empty();
}

// One direction of a connection: a reader takes bytes off one socket and stamps each block with
// the time it may arrive; a writer hands it to the other socket then.
class Pipe {
 public:
  Pipe(int from, int to, const Settings& s, Link& link)
      : from_(from), to_(to), s_(s), link_(link) {}

  void read() {
    std::vector<char> buf(64 << 10);
    for (;;) {
      ssize_t n = ::recv(from_, buf.data(), buf.size(), 0);
      if (n < 0 && errno == EINTR) continue;
      std::unique_lock lk(mu_);
      if (n <= 0) {
        eof_ = true;
        if (n < 0) failed_ = true;
        wake_.notify_all();
        return;
      }
      room_.wait(lk, [&] { return queued_ < s_.window || stop_; });
      if (stop_) return;
      // The link sends one block after another; each then travels for oneWay.
      const auto sent = link_.book(static_cast<size_t>(n), s_.bytesPerSec);
      q_.push_back({std::string(buf.data(), static_cast<size_t>(n)), sent + s_.oneWay});
      queued_ += static_cast<size_t>(n);
      wake_.notify_all();
    }
  }

  // Answers false when the connection must be torn down (a write failed).
  bool write() {
    for (;;) {
      Block b;
      {
        std::unique_lock lk(mu_);
        wake_.wait(lk, [&] { return !q_.empty() || eof_ || stop_; });
        if (stop_) return false;
        if (q_.empty()) {
          // Everything before the end went out: pass the end on.
          ::shutdown(to_, SHUT_WR);
          return !failed_;
        }
        b = std::move(q_.front());
        q_.pop_front();
      }
      std::this_thread::sleep_until(b.due);
      size_t done = 0;
      while (done < b.bytes.size()) {
        ssize_t n = ::send(to_, b.bytes.data() + done, b.bytes.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
      }
      std::lock_guard lk(mu_);
      queued_ -= b.bytes.size();
      room_.notify_all();
    }
  }

  void stop() {
    std::lock_guard lk(mu_);
    stop_ = true;
    wake_.notify_all();
    room_.notify_all();
  }

 private:
  struct Block {
    std::string bytes;
    Clock::time_point due;
  };
  const int from_, to_;
  const Settings s_;
  Link& link_;
  std::mutex mu_;  // guards everything below
  std::condition_variable wake_, room_;
  std::deque<Block> q_;
  size_t queued_ = 0;
  bool eof_ = false, failed_ = false, stop_ = false;
};

int connectTo(const std::string& host, const std::string& port) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (getaddrinfo(host.c_str(), port.c_str(), &hints, &res) != 0) return -1;
  int fd = -1;
  for (addrinfo* a = res; a; a = a->ai_next) {
    fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) continue;
    if (::connect(fd, a->ai_addr, a->ai_addrlen) == 0) break;
    ::close(fd);
    fd = -1;
  }
  freeaddrinfo(res);
  return fd;
}

void relay(int client, std::string host, std::string port, Settings s) {
  int server = connectTo(host, port);
  if (server < 0) {
    ::close(client);
    return;
  }
  for (int fd : {client, server}) {
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  Pipe up(client, server, s, upLink), down(server, client, s, downLink);
  auto run = [](Pipe& p, Pipe& other, int a, int b) {
    if (!p.write()) {
      // A write failed: the whole connection ends, as it would across a network.
      ::shutdown(a, SHUT_RDWR);
      ::shutdown(b, SHUT_RDWR);
      p.stop();
      other.stop();
    }
  };
  std::thread r1([&] { up.read(); });
  std::thread r2([&] { down.read(); });
  std::thread w1([&] { run(up, down, client, server); });
  std::thread w2([&] { run(down, up, client, server); });
  w1.join();
  w2.join();
  // Both directions are done; readers may still wait on a socket that never ends.
  ::shutdown(client, SHUT_RDWR);
  ::shutdown(server, SHUT_RDWR);
  up.stop();
  down.stop();
  r1.join();
  r2.join();
  ::close(client);
  ::close(server);
}

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  std::string listen, to;
  double rttMs = 0, rate = 0;
  long long window = -1;
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    if (a.rfind("--", 0) == 0) a = a.substr(1);
    if (i + 1 >= argc) usage((a + " needs a value").c_str());
    const char* v = argv[++i];
    char* end = nullptr;
    if (a == "-listen") {
      listen = v;
    } else if (a == "-to") {
      to = v;
    } else if (a == "-rtt") {
      rttMs = strtod(v, &end);
      if (*end || rttMs < 0) usage("bad -rtt");
    } else if (a == "-rate") {
      rate = strtod(v, &end);
      if (*end || rate < 0) usage("bad -rate");
    } else if (a == "-window") {
      window = strtoll(v, &end, 10);
      if (*end || window < 1) usage("bad -window");
    } else {
      usage(("unknown flag " + a).c_str());
    }
  }
  std::string lhost, lport, thost, tport;
  if (!splitHostPort(listen, &lhost, &lport) || !splitHostPort(to, &thost, &tport)) {
    usage("-listen and -to want HOST:PORT");
  }
  Settings s;
  s.oneWay = std::chrono::nanoseconds(static_cast<int64_t>(rttMs * 1e6 / 2));
  s.bytesPerSec = rate / 8;
  const double bdp = rate > 0 ? s.bytesPerSec * rttMs / 1000 : 0;
  s.window = window > 0 ? static_cast<size_t>(window) : static_cast<size_t>(2 * bdp) + (1 << 20);

  int lfd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  setsockopt(lfd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(atoi(lport.c_str())));
  if (inet_pton(AF_INET, lhost.c_str(), &sa.sin_addr) != 1) usage("-listen wants an IPv4 address");
  if (::bind(lfd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(lfd, 512) != 0) {
    fprintf(stderr, "lv-delay-relay: listen %s: %s\n", listen.c_str(), strerror(errno));
    return 1;
  }
  socklen_t sl = sizeof sa;
  getsockname(lfd, reinterpret_cast<sockaddr*>(&sa), &sl);
  fprintf(stderr, "relay listening on %s:%d\n", lhost.c_str(), ntohs(sa.sin_port));
  fflush(stderr);
  for (;;) {
    int c = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) {
      if (errno == EINTR || errno == ECONNABORTED || errno == EMFILE || errno == ENFILE) {
        if (errno == EMFILE || errno == ENFILE) usleep(10000);
        continue;
      }
      fprintf(stderr, "lv-delay-relay: accept: %s\n", strerror(errno));
      return 1;
    }
    std::thread(relay, c, thost, tport, s).detach();
  }
}
