// The only translation unit that includes Beast (it is slow to compile).
#include "metadata/ws_client.h"

#include <atomic>
#include <future>
#include <optional>
#include <thread>

#include "base/format.h"
#include "base/log.h"

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

namespace lv {
namespace {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace net = boost::asio;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;
using errc = boost::system::error_code;

// The unreachable detail is what isUnreachable() looks for. dial() uses this for name lookup, TCP
// and TLS failures; an error during the WebSocket upgrade carries no such detail, since by then a
// peer has answered.
Error netFailure(std::string what) {
  auto d = std::make_shared<unreachable>();
  d->what = std::move(what);
  return Error::detail(d);
}

Error fail(std::string_view step, const errc& ec) {
  return Error::msg(std::string(step) + ": " + ec.message());
}

// All stream operations run on the connection's own I/O thread; callers post to it and wait.
template <bool kTls>
class beastConn final : public wsConn {
  using Stream = std::conditional_t<kTls, websocket::stream<beast::ssl_stream<beast::tcp_stream>>,
                                    websocket::stream<beast::tcp_stream>>;

 public:
  // Only local setup happens here. The work guard keeps run() from returning while nothing is
  // queued, so the I/O thread lives until the destructor drops the guard and stops the context.
  beastConn(wsTarget t, headerList headers, size_t maxMessage)
      : t_(std::move(t)), headers_(std::move(headers)), max_(maxMessage),
        work_(net::make_work_guard(ioc_)), tls_(ssl::context::tls_client),
        resolver_(ioc_) {
    if constexpr (kTls) {
      // An unusable trust store shows as failed verifications when dialling.
      errc ec;
      tls_.set_default_verify_paths(ec);
      tls_.set_verify_mode(ssl::verify_peer, ec);
      ws_.emplace(ioc_, tls_);
    } else {
      ws_.emplace(ioc_);
    }
    io_ = std::thread([this] {
      // An exception thrown by a handler leaves run(), which may then be entered again: it costs
      // one log line, not the thread. A normal return ends the loop.
      for (;;) {
        try {
          ioc_.run();
          return;
        } catch (const std::exception& e) {
          logf("change feed: %s", e.what());
        }
      }
    });
  }

  // The thread has to be joined before the members it works on are destroyed. stop() makes run()
  // return even when operations are still outstanding.
  ~beastConn() override {
    close();
    work_.reset();
    ioc_.stop();
    io_.join();
  }

  Error dial() override {
    // The handlers below pass this one promise along, and each path sets it once at the step where
    // the dial ends, which wakes the caller blocked in get().
    auto done = std::make_shared<std::promise<Error>>();
    auto fut = done->get_future();
    net::post(ioc_, [this, done] {
      if (closed_) return done->set_value(Error::msg("connection closed"));
      resolver_.async_resolve(t_.host, t_.port, [this, done](errc ec, tcp::resolver::results_type rs) {
        if (ec) return done->set_value(netFailure("resolve: " + ec.message()));
        beast::get_lowest_layer(*ws_).async_connect(rs, [this, done](errc ec, const tcp::endpoint&) {
          if (ec) return done->set_value(netFailure("connect: " + ec.message()));
          if constexpr (kTls) {
            auto& s = ws_->next_layer();
            errc notIP;
            // Parsing succeeds for an IP literal only, so an error here means that the host is a
            // name.
            net::ip::make_address(t_.host, notIP);
            // Server names are sent for host names only (RFC 6066).
            if (notIP && !SSL_set_tlsext_host_name(s.native_handle(), t_.host.c_str())) {
              return done->set_value(netFailure("tls: cannot set the server name"));
            }
            errc vec;
            // Ties the certificate to t_.host; verify_peer by itself would accept a valid chain
            // issued for any other host.
            s.set_verify_callback(ssl::host_name_verification(t_.host), vec);
            if (vec) return done->set_value(netFailure("tls: " + vec.message()));
            s.async_handshake(ssl::stream_base::client, [this, done](errc ec) {
              if (ec) return done->set_value(netFailure("tls: " + ec.message()));
              upgrade(done);
            });
          } else {
            upgrade(done);
          }
        });
      });
    });
    return fut.get();
  }

  Result<std::string> read() override {
    auto done = std::make_shared<std::promise<Result<std::string>>>();
    auto fut = done->get_future();
    net::post(ioc_, [this, done] {
      // Tested on the I/O thread, where close() also posts its shutdown after setting the flag. A
      // read that still finds the flag clear is therefore started before the socket is closed, and
      // the closing ends it with an error.
      if (closed_) return done->set_value(Error::msg("connection closed"));
      // The buffer is reused, and async_read appends to it: without this the previous message
      // would come back in front of the new one.
      buf_.clear();
      ws_->async_read(buf_, [this, done](errc ec, size_t) {
        if (ec) return done->set_value(fail("read", ec));
        done->set_value(beast::buffers_to_string(buf_.data()));
      });
    });
    return fut.get();
  }

  Error write(std::string text, std::chrono::nanoseconds limit) override {
    auto done = std::make_shared<std::promise<Error>>();
    auto fut = done->get_future();
    // net::buffer only points at the text, and write() may return at its limit before the send is
    // over, so the handler holds a reference that keeps the text alive.
    auto msg = std::make_shared<std::string>(std::move(text));
    net::post(ioc_, [this, done, msg] {
      if (closed_) return done->set_value(Error::msg("connection closed"));
      ws_->text(true);
      ws_->async_write(net::buffer(*msg), [done, msg](errc ec, size_t) {
        done->set_value(ec ? fail("write", ec) : Error());
      });
    });
    // Giving up does not cancel the send. The handler still runs later and sets a promise that
    // nobody waits for, which is harmless because it shares ownership of it.
    if (fut.wait_for(limit) != std::future_status::ready) {
      return Error::msg("write: not sent within " + durationString(limit));
    }
    return fut.get();
  }

  void close() override {
    // Only the first call posts the shutdown; later ones, such as the destructor's after an
    // explicit close(), return here.
    if (closed_.exchange(true)) return;
    net::post(ioc_, [this] {
      resolver_.cancel();
      beast::get_lowest_layer(*ws_).close();
    });
  }

 private:
  void upgrade(const std::shared_ptr<std::promise<Error>>& done) {
    auto& ws = *ws_;
    // No deadline on the TCP stream, so a read may wait for as long as the feed stays quiet.
    beast::get_lowest_layer(ws).expires_never();
    ws.read_message_max(max_);
    ws.set_option(websocket::stream_base::decorator([h = headers_](websocket::request_type& req) {
      // set() replaces a field of the same name, so a header listed twice goes out with its last
      // value.
      for (const auto& [k, v] : h) req.set(k, v);
    }));
    ws.async_handshake(res_, t_.hostHeader, t_.target, [this, done](errc ec) {
      // The service answered but did not switch protocols. res_ then holds its answer, whose
      // status and reason make up the error text.
      if (ec == websocket::error::upgrade_declined) {
        return done->set_value(Error::msg("websocket handshake refused: " +
                                          std::to_string(res_.result_int()) + " " +
                                          std::string(res_.reason())));
      }
      if (ec) return done->set_value(fail("websocket handshake", ec));
      done->set_value(Error());
    });
  }

  const wsTarget t_;
  const headerList headers_;
  const size_t max_;
  // Declared before the guard, resolver and stream that are built on it. Members are destroyed in
  // reverse order, so it outlives them.
  net::io_context ioc_;
  net::executor_work_guard<net::io_context::executor_type> work_;
  ssl::context tls_;
  tcp::resolver resolver_;       // used on the I/O thread only
  std::optional<Stream> ws_;     // used on the I/O thread only
  beast::flat_buffer buf_;       // used on the I/O thread only
  websocket::response_type res_; // used on the I/O thread only
  std::atomic<bool> closed_{false};
  std::thread io_;
};

// A connection whose URL did not parse: every operation reports that.
class badConn final : public wsConn {
 public:
  explicit badConn(Error e) : e_(std::move(e)) {}
  Error dial() override { return e_; }
  Result<std::string> read() override { return e_; }
  Error write(std::string, std::chrono::nanoseconds) override { return e_; }
  void close() override {}

 private:
  Error e_;
};

}  // namespace

bool isUnreachable(const Error& e) { return e.find<unreachable>() != nullptr; }

Result<wsTarget> parseWsURL(std::string_view url) {
  wsTarget t;
  std::string_view rest;
  if (url.substr(0, 5) == "ws://") {
    rest = url.substr(5);
  } else if (url.substr(0, 6) == "wss://") {
    t.tls = true;
    rest = url.substr(6);
  } else {
    return Error::msg("change feed: unsupported address " + std::string(url));
  }
  auto slash = rest.find_first_of("/?");
  std::string_view auth = rest.substr(0, slash);
  t.target = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
  // A query directly after the host still needs a path in the request line: "?a=1" becomes
  // "/?a=1".
  if (t.target[0] == '?') t.target.insert(0, "/");
  // User info before the last "@" is dropped, so it reaches neither the Host header nor the
  // resolver.
  if (auto at = auth.rfind('@'); at != std::string_view::npos) auth = auth.substr(at + 1);
  if (auth.empty()) return Error::msg("change feed: no host in " + std::string(url));
  t.hostHeader = std::string(auth);
  std::string_view host = auth, port;
  // An IPv6 literal has colons of its own, so its port is looked for after the bracket: "[::1]:90"
  // gives host "::1" and port "90".
  if (auth[0] == '[') {
    auto close = auth.find(']');
    if (close == std::string_view::npos) return Error::msg("change feed: bad host in " + std::string(url));
    host = auth.substr(1, close - 1);
    if (close + 1 < auth.size()) {
      if (auth[close + 1] != ':') return Error::msg("change feed: bad host in " + std::string(url));
      port = auth.substr(close + 2);
    }
  } else if (auto colon = auth.rfind(':'); colon != std::string_view::npos) {
    host = auth.substr(0, colon);
    port = auth.substr(colon + 1);
  }
  if (host.empty()) return Error::msg("change feed: no host in " + std::string(url));
  for (char c : port) {
    if (c < '0' || c > '9') return Error::msg("change feed: bad port in " + std::string(url));
  }
  t.host = std::string(host);
  t.port = port.empty() ? (t.tls ? "443" : "80") : std::string(port);
  return t;
}

std::unique_ptr<wsConn> newWsConn(std::string url, headerList headers, size_t maxMessage) {
  auto t = parseWsURL(url);
  // A URL that does not parse still yields an object, so the caller meets the error at dial() and
  // needs no null check.
  if (!t.ok()) return std::make_unique<badConn>(t.err());
  if (t->tls) return std::make_unique<beastConn<true>>(std::move(*t), std::move(headers), maxMessage);
  return std::make_unique<beastConn<false>>(std::move(*t), std::move(headers), maxMessage);
}

}  // namespace lv
