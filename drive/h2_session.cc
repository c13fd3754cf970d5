/*
 * Carries calls as streams of one nghttp2 client session. submit() turns a request into header
 * fields and a body source, pull() collects the bytes to send, and recv() feeds in what arrived,
 * which runs the callbacks that fill the call's answer. A stream's end leads through
 * streamClosed() to finishStream() or the resend. A Stream may outlive its call: once the call is
 * settled its pointer is empty, and the callbacks ignore what still arrives. start() must succeed
 * before requests are submitted.
 */
#include "drive/h2_session.h"

#include <strings.h>

#include <algorithm>
#include <cstring>
#include <string_view>
#include <utility>
#include <vector>

#include "base/format.h"
#include "drive/gzip_body.h"

namespace lv {

namespace {

// Bytes a server may send before we grant more: 8 MiB on one stream, 64 MiB on the connection, so
// eight streams can fill their windows before the shared one holds them back.
constexpr int32_t kStreamWindow = 8 << 20;
constexpr int32_t kConnWindow = 64 << 20;

bool sameName(std::string_view a, std::string_view b) {
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// Fields that describe one HTTP/1.1 hop and are forbidden on HTTP/2 (RFC 9113, 8.2.2), and
// those the transport sets itself.
bool dropped(std::string_view n) {
  for (const char* d : {"connection", "keep-alive", "proxy-connection", "transfer-encoding",
                        "upgrade", "te", "host", "content-length", "expect"}) {
    if (sameName(n, d)) return true;
  }
  return false;
}

// HTTP/2 does not allow CR, LF or NUL in a field; submit() fails the call rather than send one.
bool fieldOk(std::string_view s) {
  for (char c : s) {
    if (c == '\r' || c == '\n' || c == '\0') return false;
  }
  return true;
}

// Only a single coding counts: " GZIP " matches after trimming, while "gzip, br" does not and
// leaves the body as it came.
bool isGzip(const HttpHeaders& h) {
  std::string ce = h.get("content-encoding");
  auto b = ce.find_first_not_of(" \t"), e = ce.find_last_not_of(" \t");
  if (b == std::string::npos) return false;
  std::string_view v(ce.data() + b, e - b + 1);
  return sameName(v, "gzip") || sameName(v, "x-gzip");
}

}  // namespace

// The callbacks and options every session shares; made on first use, never changed after.
struct h2Session::Setup {
  nghttp2_session_callbacks* cbs = nullptr;
  nghttp2_option* opt = nullptr;
};

const h2Session::Setup& h2Session::setup() {
  static const Setup s = [] {
    Setup s;
    nghttp2_session_callbacks_new(&s.cbs);
    nghttp2_session_callbacks_set_on_begin_headers_callback(s.cbs, onBeginHeaders);
    nghttp2_session_callbacks_set_on_header_callback(s.cbs, onHeader);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(s.cbs, onData);
    nghttp2_session_callbacks_set_on_frame_recv_callback(s.cbs, onFrameRecv);
    nghttp2_session_callbacks_set_on_frame_send_callback(s.cbs, onFrameSend);
    nghttp2_session_callbacks_set_on_stream_close_callback(s.cbs, onStreamClose);
    // One stream until the server's SETTINGS name its limit: requests beyond a low limit would
    // be refused, and a new connection with many callers waiting would overshoot it every time.
    // nghttp2 holds the others and sends them the moment the SETTINGS arrive.
    nghttp2_option_new(&s.opt);
    nghttp2_option_set_peer_max_concurrent_streams(s.opt, 1);
    return s;
  }();
  return s;
}

h2Session::~h2Session() {
  // Set before the delete so that a stream close reported during it would not reach
  // streamClosed().
  ending_ = true;
  if (h2_) nghttp2_session_del(h2_);
}

Error h2Session::start() {
  if (nghttp2_session_client_new2(&h2_, setup().cbs, this, setup().opt) != 0) {
    // Null tells end() and the destructor that there is no session to delete.
    h2_ = nullptr;
    return Error::msg("HTTP/2 session could not be made");
  }
  nghttp2_settings_entry iv[] = {{NGHTTP2_SETTINGS_ENABLE_PUSH, 0},
                                 {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, kStreamWindow}};
  nghttp2_submit_settings(h2_, NGHTTP2_FLAG_NONE, iv, sizeof iv / sizeof iv[0]);
  // Stream 0 means the connection itself. The window size in SETTINGS covers streams only, so the
  // connection's window has to be raised separately.
  nghttp2_session_set_local_window_size(h2_, NGHTTP2_FLAG_NONE, 0, kConnWindow);
  // Both clocks start now, so a new connection is neither pinged nor found idle before a full
  // interval has passed.
  lastRecv_ = idleSince_ = Clock::now();
  return Error();
}

void h2Session::submit(const std::shared_ptr<h2Call>& call) {
  const HttpRequest& r = *call->req;
  std::vector<std::pair<std::string, std::string>> f;
  f.reserve(r.headers.fields().size() + 7);
  // The pseudo-header fields must come before all ordinary ones, so they are added first.
  f.emplace_back(":method", r.method);
  f.emplace_back(":scheme", "https");
  f.emplace_back(":authority", call->target.authority);
  f.emplace_back(":path", call->target.path);
  bool enc = false;
  for (auto& [k, v] : r.headers.fields()) {
    if (dropped(k)) continue;
    // A name starting with a colon would pass as a pseudo-header field. The call fails before
    // anything is queued, so the session and its other streams are not affected.
    if (k.empty() || k.front() == ':' || !fieldOk(k) || !fieldOk(v)) {
      call->finish(call->fail(strf("invalid request header %q", k)));
      return;
    }
    std::string n(k);
    // HTTP/2 requires field names in lower case; only ASCII letters are changed.
    for (char& ch : n) ch = ch >= 'A' && ch <= 'Z' ? char(ch - 'A' + 'a') : ch;
    if (n == "accept-encoding") enc = true;
    f.emplace_back(std::move(n), v);
  }
  if (!enc) f.emplace_back("accept-encoding", "gzip");
  size_t bodySize = r.body ? r.body->size() : 0;
  // A POST without a body still sends "content-length: 0", but gets no data provider below, so its
  // HEADERS frame ends the stream.
  bool withBody = r.body || r.method == "POST" || r.method == "PUT" || r.method == "PATCH";
  if (withBody) f.emplace_back("content-length", std::to_string(bodySize));
  std::vector<nghttp2_nv> nv;
  nv.reserve(f.size());
  // nv only points into f, so f must not change until the request is submitted; nghttp2 then makes
  // its own copies.
  for (auto& [k, v] : f) {
    nv.push_back({reinterpret_cast<uint8_t*>(k.data()), reinterpret_cast<uint8_t*>(v.data()),
                  k.size(), v.size(), NGHTTP2_NV_FLAG_NONE});
  }
  auto st = std::make_unique<Stream>();
  st->call = call;
  nghttp2_data_provider prd{};
  // The Stream stays at this address when its unique_ptr moves into streams_, so the pointers
  // nghttp2 keeps remain valid until the entry is erased.
  prd.source.ptr = st.get();
  prd.read_callback = readBody;
  int32_t id = nghttp2_submit_request(h2_, nullptr, nv.data(), nv.size(),
                                      bodySize > 0 ? &prd : nullptr, st.get());
  if (id < 0) {
    call->finish(call->fail(strf("HTTP/2: %s", nghttp2_strerror(id))));
    return;
  }
  st->id = id;
  streams_.emplace(id, std::move(st));
}

Error h2Session::recv(const uint8_t* d, size_t n) {
  // Any frame (even part of one) shows the peer alive: the silence clock starts again.
  lastRecv_ = Clock::now();
  // The callbacks run inside this call, so calls may be finished and streams erased by the time it
  // returns.
  ssize_t rv = nghttp2_session_mem_recv(h2_, d, n);
  if (rv < 0) return Error::msg(strf("HTTP/2: %s", nghttp2_strerror(static_cast<int>(rv))));
  return Error();
}

Error h2Session::pull(std::string& out, size_t upTo) {
  // upTo is a threshold, not a cap: the last piece is added whole. The bytes at d last only until
  // the next nghttp2 call that sends, so they are copied at once.
  while (out.size() < upTo) {
    const uint8_t* d = nullptr;
    ssize_t n = nghttp2_session_mem_send(h2_, &d);
    if (n < 0) return Error::msg(strf("HTTP/2: %s", nghttp2_strerror(static_cast<int>(n))));
    if (n == 0) break;
    out.append(reinterpret_cast<const char*>(d), static_cast<size_t>(n));
  }
  return Error();
}

std::optional<std::string> h2Session::ended() const {
  // While nghttp2 still wants to read or write, the session is alive, even after a GOAWAY.
  if (nghttp2_session_want_read(h2_) || nghttp2_session_want_write(h2_)) return std::nullopt;
  // A GOAWAY we sent with an error code comes first, as it names the protocol error that ended the
  // session.
  if (goawaySent_ && goawaySentCode_ != NGHTTP2_NO_ERROR)
    return strf("HTTP/2 protocol error from the server (%s)", nghttp2_http2_strerror(goawaySentCode_));
  if (goawayRecv_)
    return strf("server ended the connection (GOAWAY %s)", nghttp2_http2_strerror(goawayRecvCode_));
  return std::string("HTTP/2 connection ended");
}

std::string h2Session::goawayNote() const {
  if (!goawayRecv_ || goawayRecvCode_ == NGHTTP2_NO_ERROR) return "";
  return strf(" (GOAWAY %s)", nghttp2_http2_strerror(goawayRecvCode_));
}

void h2Session::expire(const std::function<Error(const h2Call&)>& late) {
  for (auto& [id, st] : streams_) {
    if (!st->call) continue;
    if (Error e = late(*st->call)) {
      // The caller is released at once, while the entry stays until nghttp2 reports the stream
      // closed. The reset is only queued here, so streams_ does not change under this loop.
      finishStream(*st, std::move(e));
      nghttp2_submit_rst_stream(h2_, NGHTTP2_FLAG_NONE, id, NGHTTP2_CANCEL);
    }
  }
}

void h2Session::end(const std::function<void(const std::shared_ptr<h2Call>&, bool sent)>& left) {
  ending_ = true;
  for (auto& [id, st] : streams_) {
    if (!st->call) continue;
    left(st->call, st->sent);
    st->call.reset();
  }
  // nghttp2 holds pointers to the Streams, so the session is deleted before they are freed.
  if (h2_) nghttp2_session_del(h2_);
  h2_ = nullptr;
  streams_.clear();
}

size_t h2Session::room() const {
  // Until the server's limit is known, a guess of 100 is used. Afterwards a limit of 128 gives 128
  // and one of 5000 gives 1000.
  if (!settingsSeen_) return 100;
  uint32_t m = nghttp2_session_get_remote_settings(h2_, NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS);
  return std::min<uint32_t>(m, 1000);
}

void h2Session::ping(Clock::time_point now) {
  nghttp2_submit_ping(h2_, NGHTTP2_FLAG_NONE, nullptr);
  pingOut_ = true;
  pingSent_ = now;
}

void h2Session::finishStream(Stream& s, Error e) {
  // Taking the call out of the stream first means it cannot be finished twice: a later close finds
  // no call.
  std::shared_ptr<h2Call> call = std::move(s.call);
  s.call.reset();
  if (!call) return;
  if (!e && !call->over.empty()) e = call->fail(call->over);
  if (!e) {
    call->resp.httpVersion = 20;
    if (isGzip(call->resp.headers) && !call->resp.body.empty()) {
      // maxBody applies to the decoded size here, so a small compressed answer cannot unpack
      // beyond what the caller accepts.
      auto plain = gunzip(call->resp.body, call->maxBody);
      if (!plain) {
        e = call->fail(strf("answer body: bad gzip data or more than %d bytes", call->maxBody));
      } else {
        call->resp.body = std::move(*plain);
      }
    }
  }
  call->finish(std::move(e));
}

void h2Session::streamClosed(Stream& s, uint32_t code) {
  // Copied because the erase below destroys s.
  int32_t id = s.id;
  if (s.call) {
    std::shared_ptr<h2Call> call = s.call;
    if (code == NGHTTP2_NO_ERROR && call->headersDone) {
      finishStream(s, Error());
    } else if (code == NGHTTP2_REFUSED_STREAM && !call->headersDone) {
      // Refused, or above a GOAWAY's last stream: the peer never processed it.
      s.call.reset();
      resend_(call, "stream refused by the server");
    } else if (code == NGHTTP2_NO_ERROR) {
      finishStream(s, call->fail("stream ended before the answer headers"));
    } else if (!call->over.empty()) {
      finishStream(s, call->fail(call->over));
    } else {
      finishStream(s, call->fail(strf("stream reset (%s)", nghttp2_http2_strerror(code))));
    }
  }
  streams_.erase(id);
  if (streams_.empty()) idleSince_ = Clock::now();
}

h2Session::Stream* h2Session::streamOf(nghttp2_session* s, int32_t id) {
  return static_cast<Stream*>(nghttp2_session_get_stream_user_data(s, id));
}

ssize_t h2Session::readBody(nghttp2_session*, int32_t, uint8_t* buf, size_t len, uint32_t* flags,
                            nghttp2_data_source* src, void*) {
  auto* st = static_cast<Stream*>(src->ptr);
  // The call was settled while its body was still going out, and the request may be gone with it;
  // this error makes nghttp2 reset the stream alone.
  if (!st->call) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
  const std::optional<std::string_view>& b = st->call->req->body;
  size_t size = b ? b->size() : 0;
  // A body of 40000 bytes asked for 16384 at a time goes out as 16384, 16384 and 7232, and the
  // last piece carries the EOF flag.
  size_t n = std::min(len, size - st->bodyOff);
  if (n > 0) std::memcpy(buf, b->data() + st->bodyOff, n);
  st->bodyOff += n;
  if (st->bodyOff == size) *flags |= NGHTTP2_DATA_FLAG_EOF;
  return static_cast<ssize_t>(n);
}

int h2Session::onBeginHeaders(nghttp2_session* s, const nghttp2_frame* f, void*) {
  if (f->hd.type != NGHTTP2_HEADERS) return 0;
  Stream* st = streamOf(s, f->hd.stream_id);
  // A new answer block (an interim 1xx answer may come first): forget the earlier fields.
  if (st && st->call && !st->call->headersDone) st->call->resp.headers.clear();
  return 0;
}

int h2Session::onHeader(nghttp2_session* s, const nghttp2_frame* f, const uint8_t* name,
                        size_t namelen, const uint8_t* value, size_t valuelen, uint8_t, void*) {
  if (f->hd.type != NGHTTP2_HEADERS) return 0;
  Stream* st = streamOf(s, f->hd.stream_id);
  if (!st || !st->call || st->call->headersDone) return 0;  // trailers are not kept
  std::string_view n(reinterpret_cast<const char*>(name), namelen);
  std::string_view v(reinterpret_cast<const char*>(value), valuelen);
  // Interim answers count too: onBeginHeaders() drops their fields but leaves this sum, so a run
  // of them cannot get round the limit.
  st->call->headerBytes += namelen + valuelen;
  if (st->call->headerBytes > st->call->maxHeaders) {
    st->call->over = strf("answer headers larger than %d bytes", st->call->maxHeaders);
    return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;  // the stream is reset
  }
  if (n == ":status") {
    int code = 0;
    // Builds the number digit by digit, "204" giving 2, 20, 204; other characters are skipped.
    for (char c : v) code = c >= '0' && c <= '9' ? code * 10 + (c - '0') : code;
    st->call->resp.status = code;
  } else if (!n.starts_with(':')) {
    st->call->resp.headers.add(std::string(n), std::string(v));
  }
  return 0;
}

int h2Session::onData(nghttp2_session* s, uint8_t, int32_t id, const uint8_t* data, size_t len, void*) {
  Stream* st = streamOf(s, id);
  if (!st || !st->call) return 0;
  h2Call& c = *st->call;
  // A compressed body is bounded again once decoded.
  if (c.resp.body.size() + len > c.maxBody) {
    c.over = strf("answer body larger than %d bytes", c.maxBody);
    // Resets this stream only; returning 0 keeps the session and its other streams going.
    nghttp2_submit_rst_stream(s, NGHTTP2_FLAG_NONE, id, NGHTTP2_CANCEL);
    return 0;
  }
  c.resp.body.append(reinterpret_cast<const char*>(data), len);
  return 0;
}

int h2Session::onFrameRecv(nghttp2_session* s, const nghttp2_frame* f, void* self) {
  auto* me = static_cast<h2Session*>(self);
  switch (f->hd.type) {
    case NGHTTP2_HEADERS: {
      Stream* st = streamOf(s, f->hd.stream_id);
      // An interim status such as 103 leaves headersDone false, so the next header block replaces
      // its fields.
      if (st && st->call && !st->call->headersDone && st->call->resp.status >= 200) {
        st->call->headersDone = true;
        st->call->resp.headersAt = Clock::now();
      }
      break;
    }
    case NGHTTP2_PING:
      // Only the answer to our own ping clears the flag; nghttp2 answers the server's pings
      // itself.
      if (f->hd.flags & NGHTTP2_FLAG_ACK) me->pingOut_ = false;
      break;
    case NGHTTP2_SETTINGS:
      // An ACK merely confirms our settings and says nothing of the server's limits.
      if (!(f->hd.flags & NGHTTP2_FLAG_ACK)) me->settingsSeen_ = true;
      break;
    case NGHTTP2_GOAWAY:
      // Streams already accepted may still complete; draining only keeps new calls away.
      me->draining_ = true;
      me->goawayRecv_ = true;
      me->goawayRecvCode_ = f->goaway.error_code;
      break;
    default:
      break;
  }
  return 0;
}

int h2Session::onFrameSend(nghttp2_session* s, const nghttp2_frame* f, void* self) {
  auto* me = static_cast<h2Session*>(self);
  if (f->hd.type == NGHTTP2_HEADERS) {
    // Lets end() tell requests that nghttp2 still held back from those already handed to the
    // output, which may have reached the server.
    if (Stream* st = streamOf(s, f->hd.stream_id)) st->sent = true;
  } else if (f->hd.type == NGHTTP2_GOAWAY) {
    me->goawaySent_ = true;
    me->goawaySentCode_ = f->goaway.error_code;
  }
  return 0;
}

int h2Session::onStreamClose(nghttp2_session* s, int32_t id, uint32_t code, void* self) {
  auto* me = static_cast<h2Session*>(self);
  Stream* st = streamOf(s, id);
  if (st && !me->ending_) me->streamClosed(*st, code);
  return 0;
}

}  // namespace lv
