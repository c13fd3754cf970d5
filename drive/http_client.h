// A blocking HTTP client shared by many threads. Requests are handed to I/O threads, so concurrent
// callers share connections (multiplexed streams on HTTP/2, a bounded pool on HTTP/1.1) instead
// of each opening its own. https:// requests of a client with http2 set go over our own HTTP/2
// transport (h2_transport.h), which pings its connections; everything else, and origins that do
// not offer HTTP/2, goes through libcurl's multi interface. send() blocks the caller until the
// exchange ends; it never holds a lock of the caller's.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/error.h"

namespace lv {

class H2Transport;
class bufferPool;

// Header fields in arrival order; names compare case-insensitively.
class HttpHeaders {
 public:
  // First value of name, or "" when absent.
  std::string get(std::string_view name) const;
  bool has(std::string_view name) const;
  // Replaces every field called name by one with value.
  void set(std::string_view name, std::string value);
  void add(std::string name, std::string value);
  void clear() { fields_.clear(); }
  const std::vector<std::pair<std::string, std::string>>& fields() const { return fields_; }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

// Sees an answer's body as it arrives: bytes is the body from offset at on, and at is 0 again
// when an attempt starts over. The bytes are valid only during the call.
using BodyWatch = std::function<void(size_t at, std::string_view bytes)>;

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  HttpHeaders headers;
  // Not copied: the bytes must stay valid until send() returns. Absent means no body at all.
  std::optional<std::string_view> body;
  // Most answer body bytes (after decoding) this request can need; 0: the client's bound.
  size_t maxBody = 0;
  // Called on the caller's thread, inside send(), with a 200 answer's body in order while it
  // arrives, so that work on it runs alongside the transfer. When send() returns a 200 answer,
  // it has seen all of its body.
  BodyWatch onBody;
};

// The detail of a transport error when the service took the request but sent no answer headers
// within the header limit: it is hung, or too overloaded to count on.
struct answerSilence : ErrorDetail {
  std::string msg;
  explicit answerSilence(std::string m) : msg(std::move(m)) {}
  std::string text() const override { return msg; }
};
Error silenceError(std::string text);

struct HttpResponse {
  int status = 0;
  HttpHeaders headers;
  std::string body;  // content-coding already removed
  int httpVersion = 0;  // 11 or 20
  // When the final answer's headers were complete.
  std::chrono::steady_clock::time_point headersAt;
};

struct HttpOptions {
  bool http2 = true;              // offer HTTP/2 on TLS connections; false: HTTP/1.1 only
  long maxIdle = 64;              // connections kept open for reuse, per I/O thread
  long maxPerHost = 0;            // for the whole client; 0: unlimited
  long idleSeconds = 90;          // a connection idle this long is closed instead of reused
  long connectTimeoutMs = 10000;  // TCP connect (with libcurl: TCP and TLS together); 0: no own limit
  long tlsTimeoutMs = 10000;      // TLS handshake, on the HTTP/2 transport; 0: no own limit
  long headerTimeoutMs = 20000;   // answer headers must arrive this soon after sending; 0: none
  long totalTimeoutMs = 120000;   // the whole exchange, body included
  long keepAliveSeconds = 15;     // TCP keep-alive probes
  // HTTP/2 health check: a ping after this long without any frame received; 0: none.
  long pingIntervalMs = 10000;
  // The connection is closed, and its streams fail, when the ping is not answered this soon.
  long pingTimeoutMs = 5000;
  // I/O threads, each with its own connections; requests are spread over them in turn. One
  // libcurl thread saturates near 10,000 small requests a second, mostly in libcurl's own
  // bookkeeping; the HTTP/2 transport has as many threads of its own.
  int ioThreads = 1;
  // Bounds of every answer: a larger one fails its request instead of growing without end.
  size_t maxBody = size_t(256) << 20;     // body bytes after content decoding
  size_t maxHeaders = size_t(64) << 10;   // bytes of all header fields together
  // Where answers of announced length take their body buffer; null: fresh ones.
  bufferPool* answers = nullptr;

  // The normal client: metadata requests multiplexed over few HTTP/2 connections.
  static HttpOptions normal();
  // The bulk client: content transfer over a pool of HTTP/1.1 connections.
  static HttpOptions bulk();
};

class HttpClient {
 public:
  explicit HttpClient(HttpOptions opt);
  ~HttpClient();  // fails requests still queued, stops the I/O thread
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // A transport failure (connect, TLS, time limits, reading the answer, an answer over its
  // bounds) is an error; any status that arrived is a response.
  Result<HttpResponse> send(const HttpRequest& req);

  const HttpOptions& options() const { return opt_; }
  // The body bound of req with this client.
  size_t bodyLimit(const HttpRequest& req) const { return req.maxBody ? req.maxBody : opt_.maxBody; }
  // Connections opened so far (for tests and benchmarks: multiplexing keeps this small).
  int64_t connectionsOpened() const { return opened_.load(); }

  struct Transfer;  // one exchange in flight; internal

 private:
  struct ioLoop {
    void* multi = nullptr;  // CURLM*; used only by the loop's thread after construction
    std::mutex mu;          // guards pending, stop, polling
    std::deque<std::shared_ptr<Transfer>> pending;
    bool stop = false;
    bool polling = false;  // the thread is (about to be) blocked in poll and needs a wakeup
    std::thread thread;
  };
  void run(ioLoop& l);

  HttpOptions opt_;
  std::vector<std::unique_ptr<ioLoop>> loops_;
  std::atomic<uint64_t> next_{0};
  std::atomic<int64_t> opened_{0};
  std::unique_ptr<H2Transport> h2_;  // https:// when http2 is set; shares opened_
};

}  // namespace lv
