/*
 * Accepts TCP connections and turns each HTTP message into a Request for the DriveApi or Admin,
 * then writes back the Response. The listener gives every connection its own strand, so the
 * handlers of one session never run at the same time even with several threads. A session reads,
 * answers and reads again until keep-alive ends. An answer of status 101 hands the socket over to
 * a feed session, which sends the hub's events over a WebSocket. Sessions stay alive through the
 * shared pointers in their pending handlers, so one that starts no further operation is destroyed
 * and its socket closes.
 */
#include "tools/localdrive/server.h"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <algorithm>
#include <deque>
#include <memory>
#include <thread>

#include "base/buffer_pool.h"
#include "base/log.h"
#include "base/sha256.h"
#include "tools/localdrive/gz.h"

namespace lv::localdrive {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace net = boost::asio;
using tcp = net::ip::tcp;
using BeastRequest = http::request<http::string_body>;

constexpr size_t kMaxFeedQueue = 200000;   // events waiting for a slow feed reader
constexpr size_t kFeedMessageMax = 1 << 20;
// Counted from the start of reading a request and not renewed for each part, so it bounds the wait
// on a kept-alive connection and the arrival of a whole body alike.
constexpr auto kIdle = std::chrono::seconds(120);
constexpr size_t kDirectBody = 64 << 10;  // bodies from this size are read past the parser
constexpr size_t kReadRoom = 256 * 1024;

// One instance lives in serve() and is shared by reference with the sessions. admin is null when
// the admin interface is off.
struct Ctx {
  DriveApi& api;
  Admin* admin;
  FeedHub& hub;
};

// Events arrive through push() on whatever thread publishes, while the socket is touched only on
// its strand. mu_ guards what the two sides share. The hub holds only a weak pointer, so the
// pending read or write is what keeps the session alive.
class FeedSession : public FeedSink, public std::enable_shared_from_this<FeedSession> {
 public:
  FeedSession(tcp::socket&& s, FeedHub& hub, FeedTicket t)
      : ws_(std::move(s)), hub_(hub), ticket_(t) {}
  ~FeedSession() override {
    // The hub is told by raw pointer because no shared pointer to this object can be made any
    // more. The hub must therefore outlive the sessions.
    if (registered_) hub_.remove(ticket_.drive, this);
  }

  // The session must already be owned by a shared_ptr, since shared_from_this() is used here.
  void start(BeastRequest req) {
    req_ = std::move(req);
    ws_.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
    ws_.read_message_max(kFeedMessageMax);
    // Subscribed before the handshake answer goes out, so that no change made after the client
    // sees the feed open is missed; events wait in the queue until the handshake is done.
    registered_ = true;
    hub_.add(ticket_.drive, shared_from_this());
    ws_.async_accept(req_, [self = shared_from_this()](beast::error_code ec) {
      std::lock_guard<std::mutex> lk(self->mu_);
      if (ec) {
        self->closed_ = true;
        return;
      }
      // From here kickLocked() may start writes; the call below sends what was queued during the
      // handshake.
      self->accepted_ = true;
      self->kickLocked();
      self->doRead();
    });
  }

  void push(const std::string& ev) override {
    std::lock_guard<std::mutex> lk(mu_);
    if (closed_) return;
    if (queue_.size() >= kMaxFeedQueue) {
      // A reader this far behind has lost track anyway; it reconnects and reloads.
      closed_ = true;
      drop();
      return;
    }
    queue_.push_back(ev);
    kickLocked();
  }

  // Callable from any thread, also with mu_ held, since the work is only posted to the strand. The
  // socket is closed without a WebSocket closing handshake, and pending reads and writes then fail
  // and end the session.
  void drop() override {
    net::post(ws_.get_executor(), [self = shared_from_this()] {
      beast::error_code ec;
      auto& sock = beast::get_lowest_layer(self->ws_).socket();
      sock.shutdown(tcp::socket::shutdown_both, ec);
      sock.close(ec);
    });
  }

 private:
  // The caller holds mu_. writing_ stays true from here until doWrite() finds nothing to send, so
  // there is one chain of writes at most; Beast allows only one outstanding write on a stream.
  void kickLocked() {
    if (writing_ || !accepted_) return;
    writing_ = true;
    net::post(ws_.get_executor(), [self = shared_from_this()] { self->doWrite(); });
  }

  void doRead() {
    ws_.async_read(rbuf_, [self = shared_from_this()](beast::error_code ec, size_t) {
      if (ec) {
        self->finish();
        return;
      }
      std::string msg = beast::buffers_to_string(self->rbuf_.data());
      self->rbuf_.consume(self->rbuf_.size());
      // While the hub is silent the ping is read and dropped, but reading goes on, so the
      // connection stays open without a pong.
      if (msg == "ping" && !self->hub_.silent) {
        std::lock_guard<std::mutex> lk(self->mu_);
        self->pongs_++;
        self->kickLocked();
      }
      self->doRead();
    });
  }

  // Runs on the strand and calls itself again after each finished write until pongs and events are
  // used up.
  void doWrite() {
    {
      std::lock_guard<std::mutex> lk(mu_);
      // The emptiness check and the clearing of writing_ share one lock, so an event pushed just
      // afterwards starts a new chain instead of being left in the queue.
      if (closed_ || (pongs_ == 0 && queue_.empty())) {
        writing_ = false;
        return;
      }
      // Pongs go ahead of queued events, so a long backlog does not delay the answer to a ping.
      if (pongs_ > 0) {
        pongs_--;
        out_ = "pong";
      } else if (!ticket_.batch) {
        // A client that did not ask for batches gets one bare event object per message.
        out_ = std::move(queue_.front());
        queue_.pop_front();
      } else if (queue_.front().size() + 2 >= kFeedMessageMax) {
        // An event that cannot fit a message would stall the feed; ending the connection makes
        // the client forget its cached listings, which is what the lost event asked for.
        queue_.clear();
        closed_ = true;
        writing_ = false;
        drop();
        return;
      } else {
        out_ = "[";
        // The 2 leaves room for a comma and the closing bracket. With three events of 400,000
        // bytes, the second fits (400,001 + 400,000 + 2 = 800,003), the third would make
        // 1,200,004, over the 1,048,576 limit, and waits for the next message.
        while (!queue_.empty() && out_.size() + queue_.front().size() + 2 < kFeedMessageMax) {
          if (out_.size() > 1) out_ += ',';
          out_ += queue_.front();
          queue_.pop_front();
        }
        out_ += ']';
      }
    }
    ws_.text(true);
    // The buffer only points at out_, which must stay unchanged until the handler runs; writing_
    // ensures that by keeping a second doWrite() from starting.
    ws_.async_write(net::buffer(out_), [self = shared_from_this()](beast::error_code ec, size_t) {
      if (ec) {
        self->finish();
        return;
      }
      self->doWrite();
    });
  }

  // Sets closed_ so that later pushes are ignored. A ping read after a failed write can still
  // start doWrite(), which sees closed_ and stops.
  void finish() {
    std::lock_guard<std::mutex> lk(mu_);
    closed_ = true;
    writing_ = false;
  }

  websocket::stream<beast::tcp_stream> ws_;
  FeedHub& hub_;
  FeedTicket ticket_;
  BeastRequest req_;
  beast::flat_buffer rbuf_;
  std::string out_;   // message being written; strand only
  bool registered_ = false;  // strand only, then read by the destructor
  std::mutex mu_;     // guards queue_, pongs_, writing_, closed_
  std::deque<std::string> queue_;
  int pongs_ = 0;
  bool writing_ = false;
  bool accepted_ = false;  // guarded by mu_: the handshake is done, writes may start
  bool closed_ = false;
};

// Handles one request at a time: the next read starts only after the answer is written, so req_,
// body_ and digest_ belong to a single exchange.
class HttpSession : public std::enable_shared_from_this<HttpSession> {
 public:
  HttpSession(tcp::socket&& s, Ctx& ctx) : stream_(std::move(s)), ctx_(ctx), timer_(stream_.get_executor()) {
    beast::error_code ec;
    auto ep = stream_.socket().remote_endpoint(ec);
    // If the peer's address cannot be read, the connection counts as remote and gets no admin
    // access.
    loopback_ = !ec && ep.address().is_loopback();
  }

  void run() {
    net::dispatch(stream_.get_executor(), [self = shared_from_this()] { self->doRead(); });
  }

 private:
  void doRead() {
    // Beast reads into the buffer's free capacity (at least 512 bytes): without room, a large
    // body would arrive 512 bytes per system call.
    if (buf_.capacity() - buf_.size() < kReadRoom) buf_.reserve(buf_.size() + kReadRoom);
    // A Beast parser serves a single message, so each request gets a new one. buf_ is kept, as it
    // may already hold the start of the next request.
    parser_.emplace();
    parser_->body_limit(kMaxBody + 65536);
    parser_->header_limit(64 * 1024);
    stream_.expires_after(kIdle);
    http::async_read_header(stream_, buf_, *parser_,
                            [self = shared_from_this()](beast::error_code ec, size_t) {
                              self->onHeader(ec);
                            });
  }

  // A large body of known length goes from the socket straight into its string: through the
  // parser it would be read into buf_ first and copied.
  void onHeader(beast::error_code ec) {
    if (ec) return onRead(ec);
    const auto len = parser_->content_length();
    // Chunked, small or overlong bodies stay with the parser, which applies its own body limit;
    // the resize below is thus bounded by that same limit.
    if (parser_->is_done() || parser_->chunked() || !len || *len < kDirectBody ||
        *len > kMaxBody + 65536) {
      http::async_read(stream_, buf_, *parser_,
                       [self = shared_from_this()](beast::error_code ec, size_t) {
                         self->onRead(ec);
                       });
      return;
    }
    body_.resize(static_cast<size_t>(*len));
    // Reading the header may have pulled in part of the body. Of a 100,000 byte body with 30,000
    // already in buf_, those are copied and the socket is read from offset 30,000. Anything past
    // the body stays in buf_ for the next request.
    const size_t have = std::min(buf_.size(), body_.size());
    net::buffer_copy(net::buffer(body_.data(), have), buf_.data());
    buf_.consume(have);
    // A stored body (a piece, a file) is hashed as it arrives, while the rest is on its way,
    // rather than once it is all here.
    const auto& h = parser_->get();
    digest_.reset();
    // A body marked x-gz is left out, because this digest would cover the compressed bytes and not
    // the content.
    if (h.method() == http::verb::put && h.find("x-gz") == h.end()) digest_.emplace();
    if (digest_) digest_->add(std::string_view(body_.data(), have));
    readBody(have);
  }

  // at is the number of body bytes already in place and hashed. Each read is limited to what is
  // still missing, so it cannot run into the next request.
  void readBody(size_t at) {
    if (at == body_.size()) {
      req_ = parser_->release();
      req_.body() = std::move(body_);
      body_ = {};
      onMessage();
      return;
    }
    stream_.async_read_some(net::buffer(body_.data() + at, body_.size() - at),
                            [self = shared_from_this(), at](beast::error_code ec, size_t n) {
                              if (ec) return self->onRead(ec);
                              if (self->digest_) {
                                self->digest_->add(std::string_view(self->body_.data() + at, n));
                              }
                              self->readBody(at + n);
                            });
  }

  void onRead(beast::error_code ec) {
    // The peer left or the deadline passed: there is no one to answer, so the connection just
    // ends.
    if (ec == http::error::end_of_stream || ec == net::error::eof ||
        ec == beast::error::timeout || ec == net::error::connection_reset ||
        ec == net::error::operation_aborted) {
      return doClose();
    }
    if (ec) {
      if (ec.category() == http::make_error_code(http::error::bad_target).category()) {
        // Malformed or oversized: answer once and close.
        send(Response::error(400, "EINVAL"), false, 11);
      }
      return;
    }
    req_ = parser_->release();
    onMessage();
  }

  void onMessage() {
    Request r;
    r.method = std::string(req_.method_string());
    r.target = std::string(req_.target());
    r.queryOk = parseTarget(r.target, &r.path, &r.query);
    for (const auto& f : req_) {
      std::string name(f.name_string());
      for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      r.headers.emplace(std::move(name), std::string(f.value()));
    }
    r.body = std::move(req_.body());
    // Set only for PUT bodies that took the direct path; for others bodySha256 stays empty. The
    // reset keeps the digest from reaching the next request.
    if (digest_) r.bodySha256 = digest_->hex();
    digest_.reset();
    r.loopback = loopback_;
    keepAlive_ = req_.keep_alive();
    version_ = req_.version();

    if (r.path.rfind("/_admin/", 0) == 0) {
      // Admin paths exist only for loopback peers with the interface on; others get the same 404
      // as for a missing path.
      if (!ctx_.admin || !loopback_) {
        return send(Response::json(404, {{"errno", "ENOENT"}}), keepAlive_, version_);
      }
      return send(ctx_.admin->handle(r), keepAlive_, version_);
    }
    Plan p = ctx_.api.plan(r);
    int delay = p.fault ? p.fault->delayMs : 0;
    if (delay > 0) {
      // The delay runs on a timer, so no thread is held up. The request and its plan move into the
      // handler, which is why the code returns at once afterwards.
      timer_.expires_after(std::chrono::milliseconds(delay));
      timer_.async_wait([self = shared_from_this(), r = std::move(r),
                         p = std::move(p)](beast::error_code) mutable { self->answer(r, p); });
      return;
    }
    answer(r, p);
  }

  void answer(const Request& r, const Plan& p) {
    FeedTicket t;
    Response res = ctx_.api.run(r, p, &t);
    // Applied after run(), so the operation has taken effect although the client gets a damaged
    // answer.
    if (p.fault && res.status != 101) damage(*p.fault, &res);
    if (res.status == 101) {
      if (!websocket::is_upgrade(req_)) {
        return send(Response::error(400, "EINVAL"), false, version_);
      }
      // The deadline of the HTTP stream must not carry over; the WebSocket stream sets its own
      // timeouts. After release_socket() this session starts nothing more and goes away.
      stream_.expires_never();
      auto fs = std::make_shared<FeedSession>(stream_.release_socket(), ctx_.hub, t);
      fs->start(std::move(req_));
      return;
    }
    // A refused upgrade ends the connection after its answer.
    if (websocket::is_upgrade(req_)) keepAlive_ = false;
    send(std::move(res), keepAlive_, version_);
  }

  // A damaged answer, as a faulty proxy or service would give it.
  static void damage(const Fault& f, Response* res) {
    if (f.answerBody || f.answerBytes > 0) {
      res->status = 200;
      res->headers.clear();
      // answerBody takes precedence when both are set, even if it is an empty string.
      res->body = f.answerBody ? *f.answerBody : std::string(static_cast<size_t>(f.answerBytes), 'x');
      if (f.answerGzip) {
        res->body = gzipFast(res->body);
        res->headers.emplace_back("Content-Encoding", "gzip");
      }
    }
    // In fields of 8 KiB: the HTTP library holds no single larger one.
    for (int64_t left = f.headerBytes, i = 0; left > 0; left -= 8192, i++) {
      res->headers.emplace_back("X-Pad-" + std::to_string(i),
                                std::string(static_cast<size_t>(std::min<int64_t>(left, 8192)), 'p'));
    }
  }

  template <class Msg>
  void fill(Msg& m, const Response& res, bool keepAlive, unsigned version) {
    m.version(version);
    m.result(static_cast<http::status>(res.status));
    m.set(http::field::content_type, res.contentType);
    // set() replaces a field of the same name, so a handler's own Content-Type wins over
    // contentType, and of repeated names the last one stays.
    for (const auto& [k, v] : res.headers) m.set(k, v);
    m.keep_alive(keepAlive);
  }

  void send(Response res, bool keepAlive, unsigned version) {
    http::response<http::string_body> m;
    fill(m, res, keepAlive, version);
    // 1xx, 204 and 304 answers cannot carry a body; Beast refuses to write one.
    bool bodyless = res.status < 200 || res.status == 204 || res.status == 304;
    if (!bodyless) m.body() = std::move(res.body);
    m.prepare_payload();
    // The message must outlive the asynchronous write, so the handler shares its ownership.
    auto sp = std::make_shared<http::response<http::string_body>>(std::move(m));
    res_ = sp;
    http::async_write(stream_, *sp,
                      [self = shared_from_this(), keepAlive, sp](beast::error_code ec, size_t) {
                        // The body's memory goes back to the pool only here, when the write no
                        // longer reads from it.
                        answerBuffers().give(std::move(sp->body()));  // a piece's, mostly
                        self->onWrite(ec, !keepAlive);
                      });
  }

  void onWrite(beast::error_code ec, bool close) {
    res_.reset();
    if (ec) return;
    if (close) return doClose();
    doRead();
  }

  void doClose() {
    beast::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
  }

  beast::tcp_stream stream_;
  Ctx& ctx_;
  net::steady_timer timer_;
  beast::flat_buffer buf_;
  std::optional<http::request_parser<http::string_body>> parser_;
  std::string body_;  // a large body being read past the parser
  std::optional<sha256Stream> digest_;  // of body_ as it arrives, when it is one to store
  BeastRequest req_;
  std::shared_ptr<void> res_;
  bool loopback_ = false;
  bool keepAlive_ = true;
  unsigned version_ = 11;
};

class Listener : public std::enable_shared_from_this<Listener> {
 public:
  Listener(net::io_context& ioc, tcp::acceptor&& a, Ctx& ctx)
      : ioc_(ioc), acceptor_(std::move(a)), ctx_(ctx) {}
  void accept() {
    // The new socket is bound to its own strand, which its sessions rely on instead of locks for
    // their socket state.
    acceptor_.async_accept(net::make_strand(ioc_),
                           [self = shared_from_this()](beast::error_code ec, tcp::socket s) {
                             if (!ec) {
                               s.set_option(tcp::no_delay(true), ec);
                               std::make_shared<HttpSession>(std::move(s), self->ctx_)->run();
                             }
                             // A failed accept does not end the loop; only a closed acceptor does.
                             if (self->acceptor_.is_open()) self->accept();
                           });
  }

 private:
  net::io_context& ioc_;
  tcp::acceptor acceptor_;
  Ctx& ctx_;
};

}  // namespace

// Blocks until SIGINT or SIGTERM and then returns an empty Error; a bad address or a failed listen
// returns at once with a message. api, admin and hub must outlive the call.
Error serve(const ServerOptions& o, DriveApi& api, Admin* admin, FeedHub& hub) {
  net::io_context ioc(o.threads);
  Ctx ctx{api, o.admin ? admin : nullptr, hub};
  beast::error_code ec;
  auto addr = net::ip::make_address(o.host, ec);
  if (ec) return Error::msg("bad listen address " + o.host + ": " + ec.message());
  tcp::endpoint ep(addr, static_cast<unsigned short>(o.port));
  tcp::acceptor acc(ioc);
  acc.open(ep.protocol(), ec);
  // Each step runs only if the ones before succeeded, so ec keeps the first failure for the
  // message below.
  if (!ec) acc.set_option(net::socket_base::reuse_address(true), ec);
  if (!ec) acc.bind(ep, ec);
  if (!ec) acc.listen(net::socket_base::max_listen_connections, ec);
  if (ec) return Error::msg(strf("listen %s:%d: %s", o.host, o.port, ec.message()));
  // Asked from the socket, because with port 0 the system picks the port.
  int port = acc.local_endpoint().port();
  std::string host = addr.is_v6() ? "[" + o.host + "]" : o.host;
  std::make_shared<Listener>(ioc, std::move(acc), ctx)->accept();

  net::signal_set signals(ioc, SIGINT, SIGTERM);
  signals.async_wait([&](beast::error_code, int sig) {
    logf("signal %d: stopping", sig);
    // Makes every run() return without waiting for open requests or feeds.
    ioc.stop();
  });
  logf("listening on http://%s:%d", host, port);

  std::vector<std::thread> threads;
  // The calling thread serves too: with o.threads at 4, three are started here.
  for (int i = 1; i < o.threads; i++) threads.emplace_back([&] { ioc.run(); });
  ioc.run();
  for (auto& t : threads) t.join();
  return {};
}

}  // namespace lv::localdrive
