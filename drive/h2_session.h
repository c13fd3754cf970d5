// One HTTP/2 client session (nghttp2) with its streams, over bytes its connection carries: the
// connection feeds it what TLS read (recv) and writes what it has to send (pull). Each stream
// carries one h2Call, which ends through h2Call::finish with the answer or an error, or goes to
// `resend` when the server refused the stream without processing it. The session also keeps
// what the connection's health check and the pool need: when a frame last arrived, the ping
// out, the server's stream limit, GOAWAY either way. Used by one I/O thread.
#pragma once

#include <nghttp2/nghttp2.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

#include "base/error.h"
#include "drive/h2_call.h"

namespace lv {

class h2Session {
 public:
  using Clock = std::chrono::steady_clock;
  using Resend = std::function<void(const std::shared_ptr<h2Call>& call, const std::string& why)>;

  explicit h2Session(Resend resend) : resend_(std::move(resend)) {}
  ~h2Session();
  h2Session(const h2Session&) = delete;
  h2Session& operator=(const h2Session&) = delete;

  // Makes the session and queues our SETTINGS.
  Error start();
  // Opens a stream for the call; a request that cannot be sent fails the call.
  void submit(const std::shared_ptr<h2Call>& call);
  // Bytes read from the peer.
  Error recv(const uint8_t* d, size_t n);
  // Appends frames to `out` while it holds less than `upTo` bytes and frames are due.
  Error pull(std::string& out, size_t upTo);
  // Neither side has more to say: why the connection ended.
  std::optional<std::string> ended() const;
  // For a connection lost while reading: the error of the server's GOAWAY, if it gave one.
  std::string goawayNote() const;

  // Fails each call that `late` gives an error for and resets its stream.
  void expire(const std::function<Error(const h2Call&)>& late);
  // Ends the session; each call still on a stream goes to left(call, its headers were sent).
  void end(const std::function<void(const std::shared_ptr<h2Call>&, bool sent)>& left);

  size_t streams() const { return streams_.size(); }  // also those awaiting only their close
  // Streams the server allows at once; until its SETTINGS name a limit, a usual one.
  size_t room() const;
  bool draining() const { return draining_; }  // GOAWAY received: no new streams here
  Clock::time_point lastRecv() const { return lastRecv_; }
  Clock::time_point idleSince() const { return idleSince_; }  // the last stream closed
  bool pingOut() const { return pingOut_; }
  Clock::time_point pingSent() const { return pingSent_; }
  void ping(Clock::time_point now);

 private:
  struct Stream {
    std::shared_ptr<h2Call> call;  // empty once the call ended early and only the close is awaited
    int32_t id = -1;
    size_t bodyOff = 0;
    bool sent = false;  // its request headers went to the peer
  };
  static Stream* streamOf(nghttp2_session* s, int32_t id);
  static ssize_t readBody(nghttp2_session*, int32_t, uint8_t* buf, size_t len, uint32_t* flags,
                          nghttp2_data_source* src, void*);
  static int onBeginHeaders(nghttp2_session* s, const nghttp2_frame* f, void*);
  static int onHeader(nghttp2_session* s, const nghttp2_frame* f, const uint8_t* name,
                      size_t namelen, const uint8_t* value, size_t valuelen, uint8_t, void*);
  static int onData(nghttp2_session* s, uint8_t, int32_t id, const uint8_t* data, size_t len, void*);
  static int onFrameRecv(nghttp2_session* s, const nghttp2_frame* f, void* self);
  static int onFrameSend(nghttp2_session* s, const nghttp2_frame* f, void* self);
  static int onStreamClose(nghttp2_session* s, int32_t id, uint32_t code, void* self);
  struct Setup;
  static const Setup& setup();

  void streamClosed(Stream& s, uint32_t code);
  void finishStream(Stream& s, Error e);

  Resend resend_;
  nghttp2_session* h2_ = nullptr;
  std::unordered_map<int32_t, std::unique_ptr<Stream>> streams_;
  bool ending_ = false;  // being torn down: callbacks change nothing
  Clock::time_point lastRecv_, pingSent_, idleSince_;
  bool pingOut_ = false;
  bool settingsSeen_ = false;  // the server's first SETTINGS arrived
  bool draining_ = false;
  uint32_t goawayRecvCode_ = 0, goawaySentCode_ = 0;
  bool goawayRecv_ = false, goawaySent_ = false;
};

}  // namespace lv
