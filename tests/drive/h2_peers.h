// Test peers for the HTTP/2 transport: a TCP relay that can stop forwarding while keeping its
// sockets open (a connection gone silent), and a bare TLS server that misbehaves on purpose.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace lv::testing {

// Forwards every connection on a loopback port to 127.0.0.1:upstream, on one thread.
class Relay {
 public:
  explicit Relay(int upstreamPort);
  ~Relay();
  int port() const { return port_; }
  // The connections open now stop forwarding in both directions; later ones forward normally.
  void freeze();
  int accepted() const { return accepted_.load(); }
  // Connections whose client end closed (seen on frozen ones too).
  int clientCloses() const { return clientCloses_.load(); }
  // Bytes forwarded from clients to the upstream so far.
  int64_t bytesUp() const { return bytesUp_.load(); }

 private:
  void run();
  int upstream_;
  int port_ = 0;
  int listen_ = -1;
  int wake_[2] = {-1, -1};
  std::atomic<bool> stop_{false};
  std::atomic<int> freezeGen_{0};
  std::atomic<int> accepted_{0}, clientCloses_{0};
  std::atomic<int64_t> bytesUp_{0};
  std::thread thread_;
};

// A self-signed certificate (P-256) naming `san` (e.g. "DNS:other.example"), as PEM texts.
struct TestCert {
  std::string certPem, keyPem;
};
TestCert makeCert(const std::string& san);

// A TLS server on a loopback port that serves one connection at a time: it selects "h2" by ALPN
// when `offerH2`, writes `junk` after the handshake, then reads until the client goes away (or,
// with `hangUp`, closes the connection at once).
class RawTlsServer {
 public:
  RawTlsServer(const TestCert& cert, bool offerH2, std::string junk, bool hangUp = false);
  ~RawTlsServer();
  int port() const { return port_; }
  int handshakes() const { return handshakes_.load(); }

 private:
  void run();
  TestCert cert_;
  bool offerH2_;
  std::string junk_;
  bool hangUp_;
  int port_ = 0;
  int listen_ = -1;
  std::atomic<bool> stop_{false};
  std::atomic<int> handshakes_{0};
  std::thread thread_;
};

}  // namespace lv::testing
