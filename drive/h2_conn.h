// One pooled connection of the HTTP/2 transport: TLS (tls_conn.h), then an HTTP/2 session
// (h2_session.h) once the server chose "h2"; the calls waiting until then; the connect and
// handshake limits, the health ping and the idle time; the output TLS has not taken yet.
// Driven by one I/O thread (h2_transport.cc): each round it polls fd() for pollEvents(), calls
// onEvents() with what came, and flush() and tick().
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "drive/h2_call.h"
#include "drive/h2_session.h"
#include "drive/tls_conn.h"

namespace lv {

// What the connections of one I/O thread share; it outlives them.
struct h2ConnEnv {
  const HttpOptions* opt = nullptr;
  const tlsContext* tls = nullptr;
  std::atomic<int64_t>* opened = nullptr;  // counts TCP connections made
  // The server chose HTTP/1.1: told before the calls waiting for the connection learn it.
  std::function<void(const std::string& origin)> http1Only;
  // A call whose request never reached the peer, to be sent again.
  h2Session::Resend resend;
};

class h2Conn {
 public:
  using Clock = std::chrono::steady_clock;
  enum State { Connecting, Handshaking, Ready, Closed };

  h2Conn(const h2ConnEnv& env, const httpsTarget& t, std::shared_ptr<const AddrList> addrs);
  h2Conn(const h2Conn&) = delete;
  h2Conn& operator=(const h2Conn&) = delete;

  // Starts TCP. When no address even takes a connect, it is Closed at once, failing what waits.
  void connect();
  // Sent at once when Ready, else when the handshake is done.
  void add(const std::shared_ptr<h2Call>& call);

  State state() const { return state_; }
  const std::string& origin() const { return target_.origin; }
  bool draining() const { return h2_.draining(); }  // takes no new calls
  size_t load() const { return state_ == Ready ? h2_.streams() : waiting_.size(); }
  // Calls it can carry at once.
  size_t room() const { return state_ == Ready ? h2_.room() : 100; }
  bool idle() const { return state_ == Ready && h2_.streams() == 0; }
  Clock::time_point idleSince() const { return h2_.idleSince(); }
  bool busy() const { return !waiting_.empty() || h2_.streams() > 0; }

  int fd() const { return tls_.fd(); }
  short pollEvents() const { return tls_.pollEvents(wantsWrite_); }
  // When tick() next has a connect, ping or idle limit to apply; call deadlines aside.
  Clock::time_point due() const;
  void onEvents(short revents);
  // Hands TLS what the session has to send, until TLS takes no more.
  void flush();
  // The limits at `now`: of the calls (when `deadlines`), of connect and handshake, the
  // health ping, the idle time.
  void tick(Clock::time_point now, bool deadlines);
  // Calls waiting or in flight fail with `why` after their URL; with `resendUnsent`, those whose
  // request never reached the peer go to the resend instead.
  void close(const std::string& why, bool resendUnsent);
  // Fails every call with the plain "http client closed" callers expect, and closes.
  void shutdown();

 private:
  void afterTls();
  void tlsUp();
  void readFrom();

  const h2ConnEnv& env_;
  httpsTarget target_;
  tlsConn tls_;
  h2Session h2_;
  State state_ = Connecting;
  std::vector<std::shared_ptr<h2Call>> waiting_;  // until the connection is ready
  Clock::time_point connectDeadline_ = Clock::time_point::max();
  bool wantsWrite_ = false;  // TLS could not take all output: poll for writability
  std::string out_;
  size_t outOff_ = 0;
};

}  // namespace lv
