/*
 * Moves one connection through its states. afterTls() reads back the TLS phase after each step,
 * tlsUp() starts the session and hands it the calls held so far, and once Ready, bytes pass from
 * readFrom() into the session and from the session through flush() to TLS. Failures end in
 * close(), which settles the remaining calls and makes Closed final. Submitting a call or a ping
 * only queues output, so flush() has to follow.
 */
#include "drive/h2_conn.h"

#include <poll.h>

#include <algorithm>

#include "base/format.h"

namespace lv {

namespace {
constexpr size_t kWriteChunk = 64 << 10;
using std::chrono::milliseconds;
}  // namespace

h2Conn::h2Conn(const h2ConnEnv& env, const httpsTarget& t, std::shared_ptr<const AddrList> addrs)
    : env_(env), target_(t), tls_(*env.tls, t, std::move(addrs), env.opt->keepAliveSeconds),
      h2_(env.resend) {}

void h2Conn::connect() {
  // Without a limit the deadline stays at time_point::max(), which tick() never reaches.
  if (env_.opt->connectTimeoutMs > 0)
    connectDeadline_ = Clock::now() + milliseconds(env_.opt->connectTimeoutMs);
  tls_.connect();
  afterTls();
}

void h2Conn::add(const std::shared_ptr<h2Call>& call) {
  if (state_ == Ready) {
    h2_.submit(call);
  } else {
    waiting_.push_back(call);
  }
}

void h2Conn::onEvents(short revents) {
  switch (state_) {
    case Connecting:
      if (tls_.connected()) {
        env_.opened->fetch_add(1);
        // The handshake has a time limit of its own, counted from the TCP connection.
        connectDeadline_ = env_.opt->tlsTimeoutMs > 0
                               ? Clock::now() + milliseconds(env_.opt->tlsTimeoutMs)
                               : Clock::time_point::max();
      }
      afterTls();
      break;
    case Handshaking:
      tls_.handshake();
      afterTls();
      break;
    case Ready:
      if (revents & (POLLIN | POLLERR | POLLHUP)) readFrom();
      break;
    case Closed:
      break;
  }
}

void h2Conn::afterTls() {
  switch (tls_.phase()) {
    case tlsConn::Connecting: state_ = Connecting; break;
    case tlsConn::Handshaking: state_ = Handshaking; break;
    case tlsConn::Up: tlsUp(); break;
    case tlsConn::Failed: close(tls_.error(), false); break;
  }
}

void h2Conn::tlsUp() {
  if (!tls_.h2()) {
    env_.http1Only(target_.origin);
    for (auto& call : waiting_) {
      call->noH2 = true;
      call->finish(Error());
    }
    // Emptied before close(), which would otherwise finish these calls a second time.
    waiting_.clear();
    close("server does not speak HTTP/2", false);
    return;
  }
  // due() starts from this value, so a deadline left in place would keep waking the I/O thread
  // once it had passed.
  connectDeadline_ = Clock::time_point::max();
  if (Error e = h2_.start()) {
    close(e.text(), false);
    return;
  }
  state_ = Ready;
  auto waiting = std::move(waiting_);
  waiting_.clear();
  for (auto& call : waiting) h2_.submit(call);
}

void h2Conn::readFrom() {
  uint8_t buf[65536];
  // Reads until TLS has nothing more: it may hold decrypted bytes that polling the socket would
  // not report.
  for (;;) {
    auto n = tls_.read(buf, sizeof buf);
    if (!n) {
      close(n.err().text() + h2_.goawayNote(), true);
      return;
    }
    if (*n == 0) return;
    if (Error e = h2_.recv(buf, *n)) {
      close(e.text(), false);
      return;
    }
  }
}

void h2Conn::flush() {
  if (state_ != Ready) return;
  wantsWrite_ = false;
  for (;;) {
    // New output is pulled only when the old is fully written. If TLS takes 16384 of 65536 bytes,
    // outOff_ becomes 16384 and the next write, perhaps in a later flush(), goes on from there.
    if (outOff_ == out_.size()) {
      out_.clear();
      outOff_ = 0;
      if (Error e = h2_.pull(out_, kWriteChunk)) {
        close(e.text(), false);
        return;
      }
      if (out_.empty()) break;
    }
    auto w = tls_.write(std::string_view(out_).substr(outOff_), &wantsWrite_);
    if (!w) {
      close(w.err().text(), true);
      return;
    }
    if (*w == 0) return;
    outOff_ += *w;
  }
  // Reached only with all output written, so a closing GOAWAY is handed to TLS before the
  // connection is closed.
  if (auto why = h2_.ended()) close(*why, true);
}

h2Conn::Clock::time_point h2Conn::due() const {
  const HttpOptions& opt = *env_.opt;
  auto due = connectDeadline_;
  if (state_ == Ready) {
    // With no ping out, the next one is due an interval after the last bytes came; with one out,
    // its timeout counts from when it was sent.
    if (opt.pingIntervalMs > 0 && !h2_.pingOut()) {
      due = std::min(due, h2_.lastRecv() + milliseconds(opt.pingIntervalMs));
    } else if (opt.pingIntervalMs > 0 && opt.pingTimeoutMs > 0) {
      due = std::min(due, h2_.pingSent() + milliseconds(opt.pingTimeoutMs));
    }
    if (h2_.streams() == 0) due = std::min(due, h2_.idleSince() + std::chrono::seconds(opt.idleSeconds));
  }
  return due;
}

void h2Conn::tick(Clock::time_point now, bool deadlines) {
  const HttpOptions& opt = *env_.opt;
  if (state_ == Closed) return;
  if (deadlines) {
    auto late = [&](const h2Call& call) { return call.overdue(now, opt); };
    std::erase_if(waiting_, [&](const std::shared_ptr<h2Call>& call) {
      Error e = late(*call);
      if (!e) return false;
      call->finish(std::move(e));
      return true;
    });
    h2_.expire(late);
  }
  // Before Ready there is no session to ping or find idle, so only the connect or handshake
  // deadline applies.
  if (state_ != Ready) {
    if (now >= connectDeadline_) {
      close(state_ == Handshaking ? strf("TLS handshake timeout (%v)", milliseconds(opt.tlsTimeoutMs))
                                  : strf("connect timeout (%v)", milliseconds(opt.connectTimeoutMs)),
            false);
    }
    return;
  }
  if (opt.pingIntervalMs > 0) {
    if (h2_.pingOut() && opt.pingTimeoutMs > 0 && now - h2_.pingSent() >= milliseconds(opt.pingTimeoutMs)) {
      close(strf("HTTP/2 health ping unanswered for %v; connection closed", milliseconds(opt.pingTimeoutMs)),
            true);
      return;
    }
    if (!h2_.pingOut() && now - h2_.lastRecv() >= milliseconds(opt.pingIntervalMs)) h2_.ping(now);
  }
  // A draining connection closes as soon as its last stream is gone, without waiting out the idle
  // time.
  if (h2_.streams() == 0 && (h2_.draining() || now - h2_.idleSince() >= std::chrono::seconds(opt.idleSeconds)))
    close("idle", false);
}

void h2Conn::close(const std::string& why, bool resendUnsent) {
  if (state_ == Closed) return;
  for (auto& call : waiting_) call->finish(call->fail(why));
  waiting_.clear();
  h2_.end([&](const std::shared_ptr<h2Call>& call, bool sent) {
    if (resendUnsent && !sent) {
      env_.resend(call, why);
    } else {
      call->finish(call->fail(why));
    }
  });
  tls_.shut();
  state_ = Closed;
}

void h2Conn::shutdown() {
  // The calls are settled here first, so close() finds none left and cannot give them its longer
  // text with method and URL.
  for (auto& call : waiting_) call->finish(Error::msg("http client closed"));
  waiting_.clear();
  h2_.end([](const std::shared_ptr<h2Call>& call, bool) { call->finish(Error::msg("http client closed")); });
  close("http client closed", false);
}

}  // namespace lv
