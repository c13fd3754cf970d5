// The WebSocket client against a minimal RFC 6455 server in the test: the handshake headers on
// the wire, text both ways, the 1 MiB message limit, close() ending a blocked read, and dial
// failures that never reached a service.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <future>
#include <thread>

#include "base/base64.h"
#include "metadata/ws_client.h"

namespace lv {
namespace {

// A TCP socket bound to a free loopback port; the port is returned through port.
int boundLoopback(int& port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  // Zeroed, so the port is 0, which asks the system for a free one; getsockname() then tells which
  // it chose. The caller owns the returned socket.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  port = ntohs(a.sin_port);
  return fd;
}

// One connection at a time; each test says what the server does after the handshake.
class miniServer {
 public:
  miniServer() {
    lfd_ = boundLoopback(port_);
    // The socket listens from construction on, so a client may dial before the server thread
    // reaches accept(); the connection waits in the queue.
    listen(lfd_, 4);
  }
  // The thread uses both sockets, so it is joined before they are closed. A callback that never
  // returns would therefore block here.
  ~miniServer() {
    if (th_.joinable()) th_.join();
    if (cfd_ >= 0) close(cfd_);
    close(lfd_);
  }
  std::string url() const { return "ws://127.0.0.1:" + std::to_string(port_) + "/d/main/watch?batch=1"; }

  // Accepts one connection, answers the upgrade, then runs then(fd).
  void serve(std::function<void(int)> then) {
    // The callback is copied into the thread, but what it captures by reference is not: those
    // locals have to live until the thread is done, which is why tests call join().
    th_ = std::thread([this, then] {
      cfd_ = ::accept(lfd_, nullptr, nullptr);
      // Reading byte by byte stops exactly after the blank line, so no frame that follows is
      // swallowed before the callback runs.
      std::string req;
      char c;
      while (req.find("\r\n\r\n") == std::string::npos && ::read(cfd_, &c, 1) == 1) req += c;
      request = req;
      std::string key = header(req, "sec-websocket-key");
      std::string acc = acceptKey(key);
      std::string res = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"
                        "Connection: Upgrade\r\nSec-WebSocket-Accept: " + acc + "\r\n\r\n";
      writeAll(cfd_, res);
      then(cfd_);
    });
  }
  void join() {
    if (th_.joinable()) th_.join();
  }

  // send() may take only part of the data, hence the loop. MSG_NOSIGNAL turns a connection closed
  // by the client into an error instead of a SIGPIPE that would end the test process. Errors just
  // stop the writing, as some tests have the client hang up early.
  static void writeAll(int fd, const std::string& s) {
    size_t off = 0;
    while (off < s.size()) {
      ssize_t n = ::send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return;
      off += n;
    }
  }
  static void sendText(int fd, const std::string& payload) {
    std::string f;
    // A final text frame. Frames from a server are not masked, so the top bit of the length byte
    // stays clear.
    f += char(0x81);
    // Up to 125 the length fits in the second byte; 126 and 127 announce a length of two or eight
    // bytes, highest byte first. "pong" becomes 81 04, while a payload of 1 MiB gets 127 followed
    // by 00 00 00 00 00 10 00 00.
    if (payload.size() < 126) {
      f += char(payload.size());
    } else if (payload.size() < 65536) {
      f += char(126);
      f += char(payload.size() >> 8);
      f += char(payload.size() & 0xff);
    } else {
      f += char(127);
      for (int i = 7; i >= 0; i--) f += char((uint64_t(payload.size()) >> (8 * i)) & 0xff);
    }
    writeAll(fd, f + payload);
  }
  // Reads one masked client text frame.
  static std::string readText(int fd) {
    unsigned char h[2];
    if (!readN(fd, h, 2)) return "";
    // The top bit is the mask flag and not part of the length: for "ping" the byte is 0x84, which
    // gives 4.
    uint64_t len = h[1] & 0x7f;
    if (len == 126) {
      unsigned char e[2];
      readN(fd, e, 2);
      len = (e[0] << 8) | e[1];
    } else if (len == 127) {
      unsigned char e[8];
      readN(fd, e, 8);
      len = 0;
      for (int i = 0; i < 8; i++) len = (len << 8) | e[i];
    }
    unsigned char mask[4];
    readN(fd, mask, 4);
    std::string p(len, '\0');
    readN(fd, p.data(), len);
    // Undoes the client's mask; its four bytes repeat over the payload.
    for (size_t i = 0; i < len; i++) p[i] ^= mask[i % 4];
    return p;
  }

  std::string request;  // written by the server thread before then() runs

 private:
  // Loops because read() may return fewer bytes than asked for; false means the connection ended
  // or failed first.
  static bool readN(int fd, void* buf, size_t n) {
    auto* p = static_cast<char*>(buf);
    while (n > 0) {
      ssize_t k = ::read(fd, p, n);
      if (k <= 0) return false;
      p += k;
      n -= k;
    }
    return true;
  }
  static std::string header(const std::string& req, const std::string& lower) {
    std::string l;
    // Header names ignore case, so the search runs on a lowercase copy. The value is cut from the
    // original, because the base64 key would be ruined by lowercasing; both strings have the same
    // length, so positions agree.
    for (char c : req) l += char(tolower(c));
    auto i = l.find("\r\n" + lower + ":");
    if (i == std::string::npos) return "";
    // Skips the line break (2), the name and the colon (1): 20 characters for "sec-websocket-key".
    i += lower.size() + 3;
    auto e = req.find("\r\n", i);
    std::string v = req.substr(i, e - i);
    while (!v.empty() && v[0] == ' ') v.erase(0, 1);
    return v;
  }
  // The answer RFC 6455 demands: SHA-1 over the key followed by this fixed text, in base64. A
  // client that checks it refuses the connection if it differs.
  static std::string acceptKey(const std::string& key) {
    std::string s = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_Digest(s.data(), s.size(), md, &n, EVP_sha1(), nullptr);
    return base64Encode(std::string_view(reinterpret_cast<char*>(md), n));
  }

  int lfd_ = -1, cfd_ = -1, port_ = 0;
  std::thread th_;
};

TEST(WsClient, HandshakeHeadersAndTextBothWays) {
  miniServer srv;
  std::promise<std::string> got;
  srv.serve([&](int fd) {
    // Sent without waiting for a message, so the client's read can succeed before it has written
    // anything.
    miniServer::sendText(fd, "pong");
    got.set_value(miniServer::readText(fd));
  });
  auto c = newWsConn(srv.url(), {{"X-Client", "abc"}, {"Authorization", "Bearer lvpt_x"}}, 1 << 20);
  ASSERT_FALSE(c->dial());
  auto m = c->read();
  ASSERT_TRUE(m.ok()) << m.err().text();
  EXPECT_EQ(*m, "pong");
  ASSERT_FALSE(c->write("ping", std::chrono::seconds(5)));
  // Blocks until the server thread has read the frame and removed its mask.
  EXPECT_EQ(got.get_future().get(), "ping");
  srv.join();
  EXPECT_NE(srv.request.find("GET /d/main/watch?batch=1 HTTP/1.1\r\n"), std::string::npos) << srv.request;
  EXPECT_NE(srv.request.find("X-Client: abc\r\n"), std::string::npos);
  EXPECT_NE(srv.request.find("Authorization: Bearer lvpt_x\r\n"), std::string::npos);
  c->close();
}

TEST(WsClient, MessageAboveTheLimitEndsTheConnection) {
  miniServer srv;
  srv.serve([&](int fd) {
    miniServer::sendText(fd, std::string(1 << 20, 'a'));  // exactly the limit: fine
    miniServer::sendText(fd, std::string((1 << 20) + 1, 'b'));
  });
  auto c = newWsConn(srv.url(), {}, 1 << 20);
  ASSERT_FALSE(c->dial());
  auto a = c->read();
  ASSERT_TRUE(a.ok()) << a.err().text();
  EXPECT_EQ(a->size(), size_t(1) << 20);
  // One byte above the limit fails the read, while the message of exactly 1048576 bytes before it
  // came through whole.
  auto b = c->read();
  EXPECT_FALSE(b.ok());
  srv.join();
}

TEST(WsClient, CloseEndsABlockedRead) {
  miniServer srv;
  std::promise<void> release;
  auto released = release.get_future();
  // The server keeps the connection open and silent, so nothing but close() can end the read.
  srv.serve([&](int) { released.wait(); });
  auto c = newWsConn(srv.url(), {}, 1 << 20);
  ASSERT_FALSE(c->dial());
  auto r = std::async(std::launch::async, [&] { return c->read(); });
  // May run before or after the other thread has entered read(); the read has to fail in both
  // cases.
  c->close();
  EXPECT_FALSE(r.get().ok());
  EXPECT_TRUE(c->write("ping", std::chrono::seconds(1)));  // closed: fails at once
  // Must come before join(), or the server thread would wait forever.
  release.set_value();
  srv.join();
}

TEST(WsClient, DialFailures) {
  // A port nobody listens on: unreachable.
  int port = 0;
  close(boundLoopback(port));  // bound, never listened: connections are refused
  auto c = newWsConn("ws://127.0.0.1:" + std::to_string(port) + "/x", {}, 1 << 20);
  Error e = c->dial();
  ASSERT_TRUE(e);
  EXPECT_TRUE(isUnreachable(e)) << e.text();

  // A bad address is no network failure.
  auto bad = newWsConn("http://127.0.0.1/x", {}, 1 << 20);
  // The address is judged when dialling: newWsConn() still returns an object for a wrong scheme,
  // and the error shows up here.
  Error be = bad->dial();
  ASSERT_TRUE(be);
  EXPECT_FALSE(isUnreachable(be));

  // Closed before dialling.
  auto early = newWsConn("ws://127.0.0.1:1/x", {}, 1 << 20);
  // Closing is final, even for a connection that was never opened.
  early->close();
  EXPECT_TRUE(early->dial());
}

TEST(WsClient, RefusedUpgradeIsAnAnswerNotANetworkFailure) {
  int port = 0;
  int lfd = boundLoopback(port);
  listen(lfd, 1);
  std::thread t([&] {
    int fd = ::accept(lfd, nullptr, nullptr);
    std::string req;
    char ch;
    while (req.find("\r\n\r\n") == std::string::npos && ::read(fd, &ch, 1) == 1) req += ch;
    miniServer::writeAll(fd, "HTTP/1.1 401 Unauthorized\r\nContent-Length: 0\r\n\r\n");
    close(fd);
  });
  auto c = newWsConn("ws://127.0.0.1:" + std::to_string(port) + "/x", {}, 1 << 20);
  Error e = c->dial();
  // Joined before the checks: a failing ASSERT returns from the test, and destroying a thread that
  // is still joinable ends the process.
  t.join();
  close(lfd);
  ASSERT_TRUE(e);
  // The service did answer, so this must not look like an unreachable drive; the text passes on
  // the status code and reason.
  EXPECT_FALSE(isUnreachable(e));
  EXPECT_EQ(e.text(), "websocket handshake refused: 401 Unauthorized");
}

}  // namespace
}  // namespace lv
