// TLS client connections of the HTTP/2 transport, over non-blocking sockets.
//
// tlsContext holds what every connection shares: TLS 1.2 or later, the peer checked against the
// default trust store, ALPN offering "h2" then "http/1.1". The trust store (SSL_CERT_FILE,
// SSL_CERT_DIR) is read once, by the first caller of load() (a request's own thread, before
// the request is queued), not on the I/O threads at each connection; a client that never
// asks for https:// never reads it. Read-only once loaded; shared by every I/O thread.
//
// tlsConn is one connection, driven by one I/O thread: TCP to each address in turn, then the
// handshake, which checks that the certificate names the host (or the address literal), then
// reads and writes. The caller polls fd() for pollEvents() and calls the step of the phase.
#pragma once

#include <openssl/ssl.h>

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/error.h"
#include "drive/dns_cache.h"
#include "drive/https_target.h"

namespace lv {

class tlsContext {
 public:
  tlsContext() = default;
  ~tlsContext();
  tlsContext(const tlsContext&) = delete;
  tlsContext& operator=(const tlsContext&) = delete;

  // Makes the context on the first call; the others return at once. Thread-safe.
  void load();
  // After load(), seen through a lock that orders it: null when it could not be made.
  SSL_CTX* get() const { return ctx_; }
  const std::string& error() const { return err_; }

 private:
  std::once_flag once_;
  SSL_CTX* ctx_ = nullptr;  // written once, under once_
  std::string err_;
};

class tlsConn {
 public:
  enum Phase { Connecting, Handshaking, Up, Failed };

  tlsConn(const tlsContext& ctx, const httpsTarget& t, std::shared_ptr<const AddrList> addrs,
          long keepAliveSeconds);
  ~tlsConn() { shut(); }
  tlsConn(const tlsConn&) = delete;
  tlsConn& operator=(const tlsConn&) = delete;

  Phase phase() const { return phase_; }
  const std::string& error() const { return err_; }  // why it Failed
  int fd() const { return fd_; }
  short pollEvents(bool wantsWrite) const;

  // Starts TCP to the next address not tried yet: Connecting, or Failed when none is left.
  void connect();
  // The socket is ready while Connecting. True when TCP came up: the handshake has begun
  // (Handshaking, Up or Failed). False: that address failed and the next one is tried.
  bool connected();
  // The socket is ready while Handshaking.
  void handshake();
  // The server chose "h2" (once Up).
  bool h2() const;

  // Once Up. Bytes moved; 0 when TLS can move none now, on a write with `wantsWrite` telling
  // whether it waits for the socket to take more. An error ends the connection.
  Result<size_t> read(uint8_t* buf, size_t len);
  Result<size_t> write(std::string_view d, bool* wantsWrite);

  // Frees TLS and closes the socket.
  void shut();

 private:
  void fail(std::string why);

  const tlsContext& ctx_;
  std::string host_;
  bool ip_;
  std::shared_ptr<const AddrList> addrs_;
  size_t nextAddr_ = 0;
  long keepAliveSeconds_;
  Phase phase_ = Connecting;
  std::string err_, lastConnectErr_;
  int fd_ = -1;
  SSL* ssl_ = nullptr;
  bool hsWantsWrite_ = false;
};

}  // namespace lv
