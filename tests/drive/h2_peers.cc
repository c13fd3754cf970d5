/*
 * Runs two loopback servers, each on one thread of its own, and makes the certificates the TLS one
 * presents. The constructors open the listening socket before they start the thread, so a port is
 * known and accepts connections once the object exists. After that the owner steers the loops
 * through atomics, plus a pipe that wakes the relay out of poll. The destructors set the stop flag
 * and join before they close the sockets the loop was using.
 */
#include "tests/drive/h2_peers.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <stdexcept>

namespace lv::testing {

namespace {

// The port is left at 0, so the kernel picks a free one and getsockname reads it back. Clients can
// connect as soon as this returns, even before the first accept, because the kernel queues them.
int listenLoopback(int* port) {
  int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(s, 64) != 0 ||
      getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) != 0)
    throw std::runtime_error("test peer: cannot listen on loopback");
  *port = ntohs(a.sin_port);
  return s;
}

int connectLoopback(int port) {
  int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(s);
    return -1;
  }
  return s;
}

// send may take just a part: of 10 bytes it may accept 6, and the next pass sends the remaining 4.
// MSG_NOSIGNAL turns a closed peer into an error return instead of SIGPIPE.
bool writeAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = send(fd, p, n, MSG_NOSIGNAL);
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

}  // namespace

Relay::Relay(int upstreamPort) : upstream_(upstreamPort) {
  listen_ = listenLoopback(&port_);
  if (pipe(wake_) != 0) throw std::runtime_error("relay: pipe");
  thread_ = std::thread([this] { run(); });
}

Relay::~Relay() {
  // Set before the wake byte is written, so the loop finds it when it wakes. Without the byte,
  // poll could sleep for up to a second more.
  stop_ = true;
  (void)!write(wake_[1], "x", 1);
  thread_.join();
  close(listen_);
  close(wake_[0]);
  close(wake_[1]);
}

void Relay::freeze() {
  // Pairs carry the generation they were accepted in. The first freeze raises it from 0 to 1, so
  // pairs of generation 0 stop while later ones get 1 and forward. The byte makes run() rebuild
  // its poll set at once.
  freezeGen_++;
  (void)!write(wake_[1], "x", 1);
}

void Relay::run() {
  struct pair {
    int client, up, gen;
  };
  std::vector<pair> pairs;
  std::vector<pollfd> pfds;
  char buf[65536];
  while (!stop_) {
    // Read once per pass, so that the events asked for and their handling agree on which pairs are
    // frozen.
    int gen = freezeGen_.load();
    pfds.clear();
    // The order is fixed: wake pipe, listener, then two entries per pair, so pair i sits at 2 + 2i
    // and 3 + 2i.
    pfds.push_back({wake_[0], POLLIN, 0});
    pfds.push_back({listen_, POLLIN, 0});
    for (auto& p : pairs) {
      bool frozen = p.gen < gen;
      // A frozen pair reads nothing, but still notices its client going away.
      pfds.push_back({p.client, static_cast<short>(frozen ? POLLRDHUP : POLLIN), 0});
      pfds.push_back({p.up, static_cast<short>(frozen ? 0 : POLLIN), 0});
    }
    if (poll(pfds.data(), pfds.size(), 1000) <= 0) continue;
    // Empties the pipe, or the next poll would return at once.
    if (pfds[0].revents) (void)!read(wake_[0], buf, sizeof buf);
    // Dead pairs are just marked here; erasing them inside the loop would break the match between
    // pairs and pfds.
    std::vector<bool> dead(pairs.size(), false);
    for (size_t i = 0; i < pairs.size(); i++) {
      auto& p = pairs[i];
      short rc = pfds[2 + 2 * i].revents, ru = pfds[3 + 2 * i].revents;
      if (p.gen < gen) {
        if (rc & (POLLRDHUP | POLLHUP | POLLERR)) {
          clientCloses_++;
          dead[i] = true;
        }
        continue;
      }
      if (rc) {
        ssize_t n = read(p.client, buf, sizeof buf);
        if (n <= 0 || !writeAll(p.up, buf, static_cast<size_t>(n))) {
          // A failed write to the upstream also ends the pair, but is not counted as the client's
          // doing.
          if (n <= 0) clientCloses_++;
          dead[i] = true;
          continue;
        }
        bytesUp_ += n;
      }
      if (ru) {
        ssize_t n = read(p.up, buf, sizeof buf);
        if (n <= 0 || !writeAll(p.client, buf, static_cast<size_t>(n))) dead[i] = true;
      }
    }
    // Goes from the back, so erasing does not shift the entries still to be visited.
    for (size_t i = pairs.size(); i-- > 0;) {
      if (!dead[i]) continue;
      close(pairs[i].client);
      close(pairs[i].up);
      pairs.erase(pairs.begin() + static_cast<long>(i));
    }
    // New pairs are added last, as this pass has no poll entries for them.
    if (pfds[1].revents & POLLIN) {
      int c = accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c >= 0) {
        int u = connectLoopback(upstream_);
        if (u < 0) {
          close(c);
        } else {
          accepted_++;
          // Loaded afresh, since a freeze may have come after gen was read; this later connection
          // must not count as frozen.
          pairs.push_back({c, u, freezeGen_.load()});
        }
      }
    }
  }
  for (auto& p : pairs) {
    close(p.client);
    close(p.up);
  }
}

TestCert makeCert(const std::string& san) {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* x = X509_new();
  // The value 2 stands for X.509 version 3, which extensions require.
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
  X509_gmtime_adj(X509_getm_notBefore(x), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x), 86400);
  X509_set_pubkey(x, key);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("lv test"),
                             -1, -1, 0);
  // Issuer and subject are the same name and the key signs itself, so the certificate can serve as
  // its own root in a trust file.
  X509_set_issuer_name(x, name);
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, x, x, nullptr, nullptr, 0);
  for (auto [nid, value] : {std::pair{NID_subject_alt_name, san.c_str()},
                            std::pair{NID_basic_constraints, "critical,CA:TRUE"}}) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    X509_add_ext(x, ext, -1);
    X509_EXTENSION_free(ext);
  }
  // Signing comes last because the signature covers the fields and extensions set above.
  X509_sign(x, key, EVP_sha256());
  auto pem = [](auto write) {
    BIO* b = BIO_new(BIO_s_mem());
    write(b);
    char* p = nullptr;
    long n = BIO_get_mem_data(b, &p);
    // The bytes belong to the BIO, so they are copied before it is freed.
    std::string s(p, static_cast<size_t>(n));
    BIO_free(b);
    return s;
  };
  TestCert c;
  c.certPem = pem([&](BIO* b) { PEM_write_bio_X509(b, x); });
  c.keyPem = pem([&](BIO* b) { PEM_write_bio_PrivateKey(b, key, nullptr, nullptr, 0, nullptr, nullptr); });
  X509_free(x);
  EVP_PKEY_free(key);
  return c;
}

RawTlsServer::RawTlsServer(const TestCert& cert, bool offerH2, std::string junk, bool hangUp)
    : cert_(cert), offerH2_(offerH2), junk_(std::move(junk)), hangUp_(hangUp) {
  listen_ = listenLoopback(&port_);
  thread_ = std::thread([this] { run(); });
}

// There is no wake pipe here: run() looks at stop_ after waits of about 100 ms.
RawTlsServer::~RawTlsServer() {
  stop_ = true;
  thread_.join();
  close(listen_);
}

void RawTlsServer::run() {
  // A client that went away must not end the test with SIGPIPE on a TLS write.
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  BIO* cb = BIO_new_mem_buf(cert_.certPem.data(), static_cast<int>(cert_.certPem.size()));
  BIO* kb = BIO_new_mem_buf(cert_.keyPem.data(), static_cast<int>(cert_.keyPem.size()));
  X509* x = PEM_read_bio_X509(cb, nullptr, nullptr, nullptr);
  EVP_PKEY* k = PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr);
  SSL_CTX_use_certificate(ctx, x);
  SSL_CTX_use_PrivateKey(ctx, k);
  // The context holds its own references to the certificate and key, so these can go.
  X509_free(x);
  EVP_PKEY_free(k);
  BIO_free(cb);
  BIO_free(kb);
  SSL_CTX_set_alpn_select_cb(
      ctx,
      [](SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
         unsigned inlen, void* arg) -> int {
        // ALPN names carry a length byte in front: 1 + 2 bytes for h2, 1 + 8 for http/1.1.
        bool h2 = *static_cast<bool*>(arg);
        const unsigned char* mine = h2 ? reinterpret_cast<const unsigned char*>("\x02h2")
                                       : reinterpret_cast<const unsigned char*>("\x08http/1.1");
        unsigned mineLen = h2 ? 3 : 9;
        unsigned char* sel = nullptr;
        // With no protocol in common the handshake goes on without ALPN instead of failing.
        if (SSL_select_next_proto(&sel, outlen, mine, mineLen, in, inlen) != OPENSSL_NPN_NEGOTIATED)
          return SSL_TLSEXT_ERR_NOACK;
        *out = sel;
        return SSL_TLSEXT_ERR_OK;
      },
      &offerH2_);
  while (!stop_) {
    pollfd p{listen_, POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    int fd = accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    // The receive timeout makes a blocking accept or read come back every 100 ms, so that stop_ is
    // noticed.
    timeval tv{0, 100000};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    SSL* ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
    int rc = -1;
    // At most 50 waits of 100 ms, so a client that says nothing holds the server for about five
    // seconds.
    for (int tries = 0; tries < 50 && !stop_; tries++) {
      rc = SSL_accept(ssl);
      if (rc == 1 || SSL_get_error(ssl, rc) != SSL_ERROR_WANT_READ) break;
    }
    if (rc == 1) {
      // Counts completed handshakes, so a client that rejects the certificate is not included.
      handshakes_++;
      if (!junk_.empty()) SSL_write(ssl, junk_.data(), static_cast<int>(junk_.size()));
      char buf[16384];
      while (!stop_ && !hangUp_) {
        int n = SSL_read(ssl, buf, sizeof buf);
        if (n > 0) continue;
        int e = SSL_get_error(ssl, n);
        if (e == SSL_ERROR_WANT_READ || (e == SSL_ERROR_SYSCALL && errno == EAGAIN)) continue;
        break;
      }
    }
    SSL_free(ssl);
    close(fd);
    // SSL_get_error also looks at the thread's error queue; leftovers would distort the verdict on
    // the next client.
    ERR_clear_error();
  }
  SSL_CTX_free(ctx);
}

}  // namespace lv::testing
