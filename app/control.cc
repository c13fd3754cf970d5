/*
 * Serves the control router over HTTP on a unix socket or a TCP port, and holds the client for it.
 * listenControl picks the transport, binds it and passes server and acceptor to serve, which runs
 * the socket work on one detached thread. There a listener starts a session per admitted
 * connection; the session reads one request, screens it, calls the router on a separate thread and
 * has the answer posted back to the socket thread. The TCP guard needs the port really bound, so
 * it is built after the bind, and it must be set before the first accept.
 */
#include "app/control.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cerrno>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "base/fileio.h"
#include "base/format.h"
#include "base/log.h"
#include "base/strings.h"

namespace lv {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;
using local = net::local::stream_protocol;

namespace {

// A local client sends its request at once; anything slower is not one of ours.
constexpr auto kReadLimit = std::chrono::seconds(5);
constexpr auto kWriteLimit = std::chrono::seconds(30);
constexpr uint32_t kHeaderLimit = 16 << 10;
// Only the target reaches the router, so a body is read and then ignored; one over 64 KiB is
// answered with 413.
constexpr uint64_t kBodyLimit = 64 << 10;
// Each connection may hold a thread (a "/sync" waits for minutes); more are closed at once.
constexpr int kMaxConns = 64;

// What a TCP endpoint demands of every request before the router sees it.
struct tcpGuard {
  std::vector<std::string> hosts;  // allowed Host values
  std::string token;
};

// State shared by the listener and its sessions. The io_context is run by a single thread, but
// conns is atomic because a router thread may drop the last reference to a session and so run its
// destructor.
struct server {
  net::io_context io{1};
  controlRouter* router = nullptr;
  std::optional<tcpGuard> guard;  // empty for a unix socket
  std::atomic<int> conns{0};
};

controlReply plain(int status, std::string text) {
  return {status, "text/plain; charset=utf-8", std::move(text) + "\n"};
}

using request = http::request<http::string_body>;

// The TCP endpoint's checks, in order: the Host value, then the token. Nothing when it may pass.
std::optional<controlReply> screen(const request& req, const tcpGuard* g) {
  if (!g) return std::nullopt;
  auto host = req[http::field::host];
  bool hostOk = false;
  // The match is exact and includes the port: with port 8080, "localhost:8080" passes while
  // "localhost" or a missing Host header gets 403.
  for (auto& h : g->hosts) hostOk = hostOk || host == h;
  if (!hostOk) return plain(403, "bad host");
  auto auth = req[http::field::authorization];
  if (!bearerMatches(std::string_view(auth.data(), auth.size()), g->token)) {
    return plain(401, "missing or wrong token");
  }
  return std::nullopt;
}

tcpGuard guardFor(std::string token, unsigned port) {
  tcpGuard g;
  g.token = std::move(token);
  for (const char* h : {"127.0.0.1", "localhost", "[::1]"})
    g.hosts.push_back(strf("%s:%d", h, port));
  return g;
}

// One connection, from start through onRead and reply to close. Each pending operation and the
// router thread hold a shared_ptr to the session, so it lives until the last of them lets go. The
// listener has already counted the connection in conns; the destructor takes it off again, so a
// session must not be created without that increment.
template <class Proto>
class session : public std::enable_shared_from_this<session<Proto>> {
 public:
  session(server* s, typename Proto::socket sock) : srv_(s), stream_(std::move(sock)) {}
  ~session() { srv_->conns--; }

  void start() {
    parser_.emplace();
    parser_->header_limit(kHeaderLimit);
    parser_->body_limit(kBodyLimit);
    // A single deadline for the header and the body together; a client that sends slowly does not
    // extend it.
    stream_.expires_after(kReadLimit);
    http::async_read(
        stream_, buf_, *parser_,
        [self = this->shared_from_this()](beast::error_code ec, size_t) { self->onRead(ec); });
  }

 private:
  void onRead(beast::error_code ec) {
    // The router may take minutes, so no deadline may run while its answer is awaited; reply sets
    // a new one for the write.
    stream_.expires_never();
    if (ec == http::error::header_limit) {
      return reply(plain(431, "431 Request Header Fields Too Large"));
    }
    if (ec == http::error::body_limit) return reply(plain(413, "413 Request Entity Too Large"));
    // The client is gone or has sent no whole request in time, so the connection is closed without
    // an answer. Other read errors fall through to the 400 below.
    if (ec == beast::error::timeout || ec == http::error::end_of_stream || ec == net::error::eof ||
        ec == net::error::connection_reset) {
      return close();
    }
    if (ec) return reply(plain(400, "400 Bad Request"));
    auto& req = parser_->get();
    if (auto refused = screen(req, srv_->guard ? &*srv_->guard : nullptr)) {
      return reply(std::move(*refused));
    }
    std::string target(req.target());
    // Starting a thread throws std::system_error when the system has none to give; that becomes a
    // 503 on this connection.
    try {
      std::thread([self = this->shared_from_this(), target = std::move(target)] {
        controlReply r;
        // An exception that left the thread function would end the whole process, so it is turned
        // into a 500 here.
        try {
          r = self->srv_->router->serve(target);
        } catch (const std::exception& e) {
          r = plain(500, e.what());
        }
        // The stream may not be used from two threads at once, so the router thread does not touch
        // it and posts the answer to the stream's executor, where reply runs.
        net::post(self->stream_.get_executor(),
                  [self, r = std::move(r)]() mutable { self->reply(std::move(r)); });
      }).detach();
    } catch (const std::system_error&) {
      reply(plain(503, "503 Service Unavailable"));
    }
  }

  // The response is kept in res_ because async_write works from a reference that must stay valid
  // until its handler runs. prepare_payload comes after the body is set, since it derives
  // Content-Length from it.
  void reply(controlReply r) {
    res_.result(static_cast<http::status>(r.status));
    res_.version(11);
    res_.set(http::field::content_type, r.type);
    res_.set("X-Content-Type-Options", "nosniff");
    res_.keep_alive(false);
    res_.body() = std::move(r.body);
    res_.prepare_payload();
    stream_.expires_after(kWriteLimit);
    http::async_write(stream_, res_, [self = this->shared_from_this()](beast::error_code, size_t) {
      self->close();
    });
  }

  void close() {
    beast::error_code ec;
    stream_.socket().shutdown(net::socket_base::shutdown_both, ec);
    stream_.socket().close(ec);
  }

  server* const srv_;
  beast::basic_stream<Proto> stream_;
  beast::flat_buffer buf_;
  std::optional<http::request_parser<http::string_body>> parser_;
  http::response<http::string_body> res_;
};

// Accepts one connection at a time: onAccept deals with the result and calls accept again, and the
// pending handler's shared_ptr keeps the listener alive. The chain ends when the acceptor is
// closed or its operation cancelled.
template <class Proto>
class listener : public std::enable_shared_from_this<listener<Proto>> {
 public:
  listener(server* s, net::basic_socket_acceptor<Proto> acc)
      : srv_(s), acc_(std::move(acc)), retry_(s->io) {}

  void accept() {
    acc_.async_accept(
        [self = this->shared_from_this()](beast::error_code ec, typename Proto::socket sock) {
          self->onAccept(ec, std::move(sock));
        });
  }

 private:
  void onAccept(beast::error_code ec, typename Proto::socket sock) {
    if (ec == net::error::operation_aborted || ec == net::error::bad_descriptor) {
      logf("control endpoint: %v", ec.message());
      return;
    }
    if (ec) {
      // Out of descriptors or memory for a moment: try again shortly rather than stop serving.
      retry_.expires_after(std::chrono::milliseconds(100));
      retry_.async_wait([self = this->shared_from_this()](beast::error_code) { self->accept(); });
      return;
    }
    // fetch_add returns the count before this connection: 63 admits it as the 64th, 64 refuses it.
    // A refused one never gets a session, so the count is taken back by hand.
    if (srv_->conns.fetch_add(1) >= kMaxConns) {
      srv_->conns--;
      beast::error_code ignored;
      sock.close(ignored);
    } else {
      std::make_shared<session<Proto>>(srv_, std::move(sock))->start();
    }
    accept();
  }

  server* const srv_;
  net::basic_socket_acceptor<Proto> acc_;
  net::steady_timer retry_;
};

// The first accept is queued before the thread starts, because run returns at once when there is
// no work. An exception thrown by a handler comes out of run; it is logged, and run is called
// again to go on with the remaining work.
template <class Proto>
void serve(std::unique_ptr<server> s, net::basic_socket_acceptor<Proto> acc) {
  server* srv = s.release();  // lives until the process ends
  std::make_shared<listener<Proto>>(srv, std::move(acc))->accept();
  std::thread([srv] {
    for (;;) {
      try {
        srv->io.run();
        return;
      } catch (const std::exception& e) {
        logf("control endpoint: %v", e.what());
      }
    }
  }).detach();
}

// Only a system-category code is an errno. Codes of other categories, such as resolver failures,
// number their errors differently, so they are passed on as 0 with their text.
Error ecError(const std::string& what, const beast::error_code& ec) {
  return Error::withErrno(ec.category() == boost::system::system_category() ? ec.value() : 0,
                          what + ": " + ec.message());
}

// Without a given path the socket goes into the cache directory. A socket file left by an earlier
// run would make bind fail, so the path is unlinked first.
Result<std::string> listenUnix(std::string path, const std::string& cacheDir,
                               controlRouter* router) {
  if (path.empty()) {
    path = cacheDir + "/control.sock";
    // The limit includes the terminating NUL, so 103 characters still fit. "/control.sock" adds
    // 13: a cache path of 90 keeps its own socket, one of 91 moves to the short path.
    if (path.size() >= kSockPathMax) {
      auto p = shortSockPath(cacheDir);
      if (!p) return p.err();
      path = *p;
    }
  }
  ::unlink(path.c_str());
  // Declared before acc, so that an early return destroys the acceptor before the io_context it
  // refers to.
  auto s = std::make_unique<server>();
  s->router = router;
  net::basic_socket_acceptor<local> acc(s->io);
  beast::error_code ec;
  acc.open(local(), ec);
  if (!ec) acc.bind(local::endpoint(path), ec);
  if (!ec) acc.listen(net::socket_base::max_listen_connections, ec);
  if (ec) return ecError("listen unix " + path, ec);
  // bind gives the socket file a mode that depends on the umask. A unix socket has no tcpGuard, so
  // this mode is what decides who may connect.
  if (::chmod(path.c_str(), 0600) != 0) return Error::sys(errno, "chmod " + path);
  serve(std::move(s), std::move(acc));
  return "unix:" + path;
}

// host:port with the host in brackets when it holds a colon.
std::string hostPort(const std::string& host, unsigned port) {
  return (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" +
         std::to_string(port);
}

// Cuts at the last colon and strips one pair of brackets: "[::1]:8080" gives "::1" and "8080". An
// IPv6 address therefore needs its brackets, as "::1" alone would give host ":" and port "1". Host
// and port may come out empty.
Result<std::pair<std::string, std::string>> splitHostPort(const std::string& a) {
  size_t colon = a.rfind(':');
  if (colon == std::string::npos) return Error::msg("address " + a + ": missing port in address");
  std::string host = a.substr(0, colon), port = a.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  return std::make_pair(host, port);
}

Error writeToken(const std::string& path, const std::string& token) {
  ::unlink(path.c_str());
  // The newline is for readers of the file; controlGet trims it off again.
  return writeFile(path, token + "\n", {.way = fileWrite::fresh});
}

// The token file is written before serving starts, so a client that learns the address from the
// result finds the matching token in place. Each start makes a new token, and the old one stops
// working.
Result<std::string> listenTcp(const std::string& addr, const std::string& cacheDir,
                              controlRouter* router) {
  auto hp = splitHostPort(addr);
  if (!hp) return hp.err();
  auto s = std::make_unique<server>();
  s->router = router;
  beast::error_code ec;
  tcp::resolver res(s->io);
  auto eps = res.resolve(hp->first, hp->second,
                         tcp::resolver::passive | tcp::resolver::numeric_service, ec);
  if (ec) return ecError("listen tcp " + addr, ec);
  if (eps.empty()) return Error::msg("listen tcp " + addr + ": no address");
  // Only the first address is used, even when the name resolves to several.
  tcp::endpoint ep = eps.begin()->endpoint();
  net::basic_socket_acceptor<tcp> acc(s->io);
  acc.open(ep.protocol(), ec);
  // Lets a restarted mount bind its port again while old connections are still in TIME_WAIT.
  if (!ec) acc.set_option(net::socket_base::reuse_address(true), ec);
  if (!ec) acc.bind(ep, ec);
  if (!ec) acc.listen(net::socket_base::max_listen_connections, ec);
  if (ec) return ecError("listen tcp " + addr, ec);
  // With port 0 the system picks the port; the guard's Host values and the returned address need
  // the real one.
  tcp::endpoint bound = acc.local_endpoint(ec);
  if (ec) return ecError("listen tcp " + addr, ec);

  std::string hex;
  // 32 bytes become 64 hex digits. Where char is signed, the cast keeps a byte such as 0xff from
  // being formatted as a negative number.
  for (char c : randToken(32)) hex += strf("%02x", static_cast<unsigned char>(c));
  tcpGuard g = guardFor(std::move(hex), bound.port());
  if (Error e = writeToken(cacheDir + "/control-token", g.token)) return e;  // acc closes here
  s->guard = std::move(g);
  std::string where = hostPort(bound.address().to_string(), bound.port());
  serve(std::move(s), std::move(acc));
  return where;
}

// Connect, write and read are chained callbacks under one deadline. They capture locals by
// reference, which holds because io.run returns only once the chain has ended. stage records the
// step reached, so an error says whether dial, write or read failed. The io_context must be fresh,
// since a finished one does not run again without a restart.
template <class Proto>
Result<controlAnswer> exchange(net::io_context& io, const typename Proto::endpoint& ep,
                               const std::string& where, http::request<http::empty_body>& req,
                               std::chrono::nanoseconds limit) {
  beast::basic_stream<Proto> stream(io);
  beast::flat_buffer buf;
  http::response_parser<http::string_body> res;
  res.body_limit(64 << 20);
  beast::error_code failed;
  const char* stage = "dial";
  stream.expires_after(limit);
  stream.async_connect(ep, [&](beast::error_code ec) {
    if (ec) {
      failed = ec;
      return;
    }
    stage = "write";
    http::async_write(stream, req, [&](beast::error_code ec, size_t) {
      if (ec) {
        failed = ec;
        return;
      }
      stage = "read";
      http::async_read(stream, buf, res, [&](beast::error_code ec, size_t) { failed = ec; });
    });
  });
  io.run();
  if (failed == beast::error::timeout) {
    return Error::msg(strf("%s %s: timeout after %v", stage, where, limit));
  }
  if (failed) return ecError(std::string(stage) + " " + where, failed);
  return controlAnswer{static_cast<int>(res.get().result_int()), std::move(res.get().body())};
}

}  // namespace

// Feeds the parser by hand in place of async_read, then applies the same screen as a session.
// Empty or cut-off input ends in 400. An exception from the router passes to the caller here.
controlReply answerRequest(std::string_view bytes, controlRouter* router, const std::string& token,
                           unsigned port) {
  http::request_parser<http::string_body> p;
  p.header_limit(kHeaderLimit);
  p.body_limit(kBodyLimit);
  // Without eager, put stops after the header and leaves the body unparsed.
  p.eager(true);
  beast::error_code ec;
  // The parser wants the unconsumed bytes again only together with more; there are no more.
  while (!p.is_done() && !bytes.empty()) {
    size_t n = p.put(net::buffer(bytes.data(), bytes.size()), ec);
    bytes.remove_prefix(n);
    if (ec == http::error::need_more) {
      ec = {};
      break;
    }
    if (ec || n == 0) break;
  }
  // Tells the parser that the input is over, so a message cut short becomes an error rather than a
  // wait for more.
  if (!ec && !p.is_done() && p.got_some()) p.put_eof(ec);
  if (ec == http::error::header_limit) return plain(431, "431 Request Header Fields Too Large");
  if (ec == http::error::body_limit) return plain(413, "413 Request Entity Too Large");
  if (ec || !p.is_done()) return plain(400, "400 Bad Request");
  std::optional<tcpGuard> g;
  if (!token.empty()) g = guardFor(token, port);
  if (auto refused = screen(p.get(), g ? &*g : nullptr)) return *refused;
  return router->serve(std::string(p.get().target()));
}

// The result is raw bytes that may include zeros, not text; listenTcp turns them into hex.
std::string randToken(size_t n) {
  std::string out(n, '\0');
  if (n > 0 && RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1) {
    char why[256];
    ERR_error_string_n(ERR_get_error(), why, sizeof why);
    fatalf("random: %v", std::string(why));
  }
  return out;
}

bool bearerMatches(std::string_view header, std::string_view token) {
  constexpr std::string_view kPrefix = "Bearer ";
  // An empty token matches nothing, so a bare "Bearer " is refused too. The equal length is also
  // what lets the comparison below read want.size() bytes from both sides.
  if (token.empty() || header.size() != kPrefix.size() + token.size()) return false;
  std::string want = std::string(kPrefix) + std::string(token);
  return CRYPTO_memcmp(header.data(), want.data(), want.size()) == 0;
}

// A directory that already exists passes the same checks as a new one, because another user may
// have made that name first. One with mode 0755 is refused, not repaired.
Result<std::string> privateDir(const std::string& dir) {
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return Error::sys(errno, "mkdir " + dir);
  struct stat st;
  if (::lstat(dir.c_str(), &st) != 0) return Error::sys(errno, "lstat " + dir);
  if (!S_ISDIR(st.st_mode) || (st.st_mode & 0777) != 0700 || st.st_uid != ::getuid()) {
    return Error::msg(dir + " is not a private directory of this user");
  }
  return dir;
}

// The name depends only on the user and the text of cacheDir, so each start with the same text
// gets the same socket. Even a ten-digit uid gives 51 characters, well below kSockPathMax.
Result<std::string> shortSockPath(const std::string& cacheDir) {
  unsigned char sum[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(cacheDir.data()), cacheDir.size(), sum);
  std::string hex;
  for (int i = 0; i < 6; i++) hex += strf("%02x", sum[i]);
  auto dir = privateDir(strf("/tmp/larkvault-%d-%s", ::getuid(), hex));
  if (!dir) return dir.err();
  return *dir + "/control.sock";
}

Result<std::string> listenControl(const std::string& addr, const std::string& cacheDir,
                                  controlRouter* router) {
  // Asio calls without an error_code throw, for instance local::endpoint on a path that is too
  // long; callers get an Error instead.
  try {
    if (addr.empty() || addr.rfind("unix:", 0) == 0) {
      return listenUnix(addr.empty() ? "" : addr.substr(5), cacheDir, router);
    }
    return listenTcp(addr, cacheDir, router);
  } catch (const std::exception& e) {
    return Error::msg(e.what());
  }
}

// Takes the address in the form listenControl returns it, and the "unix:" prefix chooses the
// transport. A status such as 401 or 404 comes back as a normal answer; an Error means that no
// answer was obtained.
Result<controlAnswer> controlGet(const std::string& address, const std::string& cacheDir,
                                 const std::string& pathQuery, std::chrono::nanoseconds limit) {
  http::request<http::empty_body> req{http::verb::get, pathQuery, 11};
  req.set(http::field::user_agent, "larkvault-mount");
  req.keep_alive(false);
  net::io_context io{1};
  std::string url =
      "http://" + (address.rfind("unix:", 0) == 0 ? std::string("localhost") : address) + pathQuery;
  try {
    if (address.rfind("unix:", 0) == 0) {
      req.set(http::field::host, "localhost");
      auto r = exchange<local>(io, local::endpoint(address.substr(5)), "unix " + address.substr(5),
                               req, limit);
      if (!r) return r.err().wrap("get " + quote(url));
      return r;
    }
    // Read again on each call, because a restarted mount has written a new token.
    std::string tokenPath = cacheDir + "/control-token";
    auto text = readHead(tokenPath, 4096);
    if (!text) return text.err();
    const std::string token(trimSpace(*text));
    // The server compares this with its list of Host values, so the port has to be part of it.
    req.set(http::field::host, address);
    req.set(http::field::authorization, "Bearer " + token);
    auto hp = splitHostPort(address);
    if (!hp) return hp.err();
    tcp::resolver res(io);
    beast::error_code ec;
    auto eps = res.resolve(hp->first, hp->second, tcp::resolver::numeric_service, ec);
    if (ec || eps.empty()) return ecError("get " + quote(url) + ": dial", ec);
    auto r = exchange<tcp>(io, eps.begin()->endpoint(), "tcp " + address, req, limit);
    if (!r) return r.err().wrap("get " + quote(url));
    return r;
  } catch (const std::exception& e) {
    return Error::msg("get " + quote(url) + ": " + e.what());
  }
}

}  // namespace lv
