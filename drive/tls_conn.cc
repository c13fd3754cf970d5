/*
 * Runs TLS client connections over non-blocking sockets as a state machine that the caller polls.
 * connect() opens a socket to the next address, connected() reads the outcome and either moves on
 * to another address or sets up TLS, and handshake() is repeated until the phase is Up or Failed;
 * h2(), read() and write() apply once Up. The tlsContext must be loaded before connected() uses
 * it. Failures on the way up end in phase_ and err_, while read() and write() return theirs and
 * leave the phase alone.
 */
#include "drive/tls_conn.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "base/format.h"

namespace lv {

namespace {

// A socket BIO that sends with MSG_NOSIGNAL: a peer gone away must be an error, not a SIGPIPE
// that ends the process (OpenSSL's own socket BIO uses write()).
int bioFd(BIO* b) { return static_cast<int>(reinterpret_cast<intptr_t>(BIO_get_data(b))); }

// The method table is built once, on first use, and shared by the connections. It has no destroy
// callback, so freeing a BIO leaves the socket open for shut() to close.
BIO_METHOD* socketBio() {
  static BIO_METHOD* m = [] {
    BIO_METHOD* bm = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "lv socket");
    BIO_meth_set_write(bm, [](BIO* b, const char* d, int n) -> int {
      BIO_clear_retry_flags(b);
      ssize_t w = ::send(bioFd(b), d, static_cast<size_t>(n), MSG_NOSIGNAL);
      // Without the retry flag SSL_get_error would report a full socket buffer as a fatal
      // SSL_ERROR_SYSCALL instead of SSL_ERROR_WANT_WRITE.
      if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) BIO_set_retry_write(b);
      return static_cast<int>(w);
    });
    BIO_meth_set_read(bm, [](BIO* b, char* d, int n) -> int {
      BIO_clear_retry_flags(b);
      ssize_t r = ::recv(bioFd(b), d, static_cast<size_t>(n), 0);
      if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) BIO_set_retry_read(b);
      return static_cast<int>(r);
    });
    // Nothing is buffered here, so a flush has nothing left to do; OpenSSL flushes during the
    // handshake and takes 0 as failure.
    BIO_meth_set_ctrl(bm, [](BIO*, int cmd, long, void*) -> long { return cmd == BIO_CTRL_FLUSH ? 1 : 0; });
    BIO_meth_set_create(bm, [](BIO* b) -> int {
      BIO_set_init(b, 1);
      return 1;
    });
    return bm;
  }();
  return m;
}

std::string sslErrorText() {
  unsigned long e = ERR_get_error();
  if (e == 0) return "connection closed by the server";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return buf;
}

void setSockOpts(int fd, long keepAliveSeconds) {
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (keepAliveSeconds > 0) {
    int secs = static_cast<int>(keepAliveSeconds);
    setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &secs, sizeof secs);
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &secs, sizeof secs);
  }
}

}  // namespace

void tlsContext::load() {
  // call_once covers failure too: a context that could not be made stays null with err_ set, and
  // is not tried again.
  std::call_once(once_, [this] {
    ERR_clear_error();
    SSL_CTX* c = SSL_CTX_new(TLS_client_method());
    if (!c) {
      err_ = sslErrorText();
      return;
    }
    SSL_CTX_set_min_proto_version(c, TLS1_2_VERSION);
    SSL_CTX_set_default_verify_paths(c);
    SSL_CTX_set_verify(c, SSL_VERIFY_PEER, nullptr);
    // Each protocol is preceded by its length, 2 and 8, making 12 bytes; sizeof less 1 leaves out
    // the literal's closing NUL.
    static const unsigned char alpn[] = "\x02h2\x08http/1.1";
    SSL_CTX_set_alpn_protos(c, alpn, sizeof alpn - 1);
    ctx_ = c;
  });
}

tlsContext::~tlsContext() {
  if (ctx_) SSL_CTX_free(ctx_);
}

tlsConn::tlsConn(const tlsContext& ctx, const httpsTarget& t, std::shared_ptr<const AddrList> addrs,
                 long keepAliveSeconds)
    : ctx_(ctx), host_(t.host), ip_(t.ip), addrs_(std::move(addrs)), keepAliveSeconds_(keepAliveSeconds) {}

short tlsConn::pollEvents(bool wantsWrite) const {
  switch (phase_) {
    case Connecting: return POLLOUT;
    case Handshaking: return hsWantsWrite_ ? POLLOUT : POLLIN;
    case Up: return POLLIN | (wantsWrite ? POLLOUT : 0);
    case Failed: break;
  }
  return 0;
}

void tlsConn::fail(std::string why) {
  err_ = std::move(why);
  phase_ = Failed;
}

void tlsConn::connect() {
  while (nextAddr_ < addrs_->size()) {
    const sockAddr& a = (*addrs_)[nextAddr_++];
    int fd = socket(a.sa.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      lastConnectErr_ = Error::sys(errno, "socket").text();
      continue;
    }
    setSockOpts(fd, keepAliveSeconds_);
    // An immediate success goes through Connecting as well: the socket polls writable at once and
    // connected() finds no error.
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&a.sa), a.len) == 0 || errno == EINPROGRESS) {
      fd_ = fd;
      phase_ = Connecting;
      return;
    }
    lastConnectErr_ = Error::sys(errno, "connect").text();
    ::close(fd);
  }
  fail(lastConnectErr_.empty() ? "connect: no address" : lastConnectErr_);
}

bool tlsConn::connected() {
  int err = 0;
  socklen_t len = sizeof err;
  if (getsockopt(fd_, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
  if (err != 0) {
    lastConnectErr_ = Error::sys(err, "connect").text();
    ::close(fd_);
    fd_ = -1;
    // This may put a new socket in fd_ or end in Failed, so after false the caller must read fd()
    // and phase() afresh.
    connect();
    return false;
  }
  if (!ctx_.get()) {
    fail("TLS: " + ctx_.error());
    return true;
  }
  ssl_ = SSL_new(ctx_.get());
  if (!ssl_) {
    fail("TLS: " + sslErrorText());
    return true;
  }
  BIO* bio = BIO_new(socketBio());
  if (!bio) {
    fail("TLS: " + sslErrorText());
    return true;
  }
  BIO_set_data(bio, reinterpret_cast<void*>(static_cast<intptr_t>(fd_)));
  SSL_set_bio(ssl_, bio, bio);
  // write() may then take only part of the data, and a retry after 0 may pass the same bytes from
  // another address.
  SSL_set_mode(ssl_, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  X509_VERIFY_PARAM* vp = SSL_get0_param(ssl_);
  X509_VERIFY_PARAM_set_hostflags(vp, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  // Server name indication carries host names only, so an address literal is just checked against
  // the certificate's IP entries.
  if (ip_) {
    X509_VERIFY_PARAM_set1_ip_asc(vp, host_.c_str());
  } else {
    SSL_set_tlsext_host_name(ssl_, host_.c_str());
    X509_VERIFY_PARAM_set1_host(vp, host_.c_str(), 0);
  }
  SSL_set_connect_state(ssl_);
  phase_ = Handshaking;
  handshake();
  return true;
}

void tlsConn::handshake() {
  // SSL_get_error also looks at this thread's error queue, so an error left by another connection
  // would be taken for this one's.
  ERR_clear_error();
  int rc = SSL_connect(ssl_);
  if (rc == 1) {
    phase_ = Up;
    return;
  }
  int e = SSL_get_error(ssl_, rc);
  if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
    hsWantsWrite_ = e == SSL_ERROR_WANT_WRITE;
    return;
  }
  // A rejected certificate leaves its reason here, which says more than the general failure in the
  // queue.
  long vr = SSL_get_verify_result(ssl_);
  if (vr != X509_V_OK) {
    fail(strf("TLS handshake: certificate verify failed: %s", X509_verify_cert_error_string(vr)));
  } else {
    fail("TLS handshake: " + sslErrorText());
  }
}

bool tlsConn::h2() const {
  const unsigned char* proto = nullptr;
  unsigned len = 0;
  SSL_get0_alpn_selected(ssl_, &proto, &len);
  return std::string_view(reinterpret_cast<const char*>(proto), proto ? len : 0) == "h2";
}

// OpenSSL may hold decrypted bytes that poll() cannot see, so read until 0 before polling again.
Result<size_t> tlsConn::read(uint8_t* buf, size_t len) {
  ERR_clear_error();
  int n = SSL_read(ssl_, buf, static_cast<int>(len));
  if (n > 0) return static_cast<size_t>(n);
  int e = SSL_get_error(ssl_, n);
  if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) return size_t{0};
  unsigned long top = ERR_peek_error();
  // The stream can end with a close alert, with a socket failure that queued no error, or with the
  // error OpenSSL 3 queues for a missing alert; all three get one message.
  bool eof = e == SSL_ERROR_ZERO_RETURN || (e == SSL_ERROR_SYSCALL && top == 0) ||
             (e == SSL_ERROR_SSL && ERR_GET_REASON(top) == SSL_R_UNEXPECTED_EOF_WHILE_READING);
  return Error::msg(eof ? "connection closed by the server" : "TLS read: " + sslErrorText());
}

Result<size_t> tlsConn::write(std::string_view d, bool* wantsWrite) {
  ERR_clear_error();
  int w = SSL_write(ssl_, d.data(), static_cast<int>(d.size()));
  if (w > 0) return static_cast<size_t>(w);
  int e = SSL_get_error(ssl_, w);
  *wantsWrite = e == SSL_ERROR_WANT_WRITE;
  if (e == SSL_ERROR_WANT_WRITE || e == SSL_ERROR_WANT_READ) return size_t{0};
  return Error::msg("TLS write: " + sslErrorText());
}

void tlsConn::shut() {
  if (ssl_) SSL_free(ssl_);
  ssl_ = nullptr;
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

}  // namespace lv
