// HTTP/2 over TLS for the normal client, on nghttp2 and OpenSSL. libcurl's multi interface can
// neither ping its multiplexed connections on a schedule nor drop one whose ping goes unanswered,
// and a silently dead connection would otherwise hold every request on it until its own limits
// run out. Each I/O thread runs one poll() loop over its connections; send() blocks the caller
// until the exchange ends. Origins whose server does not select "h2" are remembered, and send()
// leaves their requests to the caller's HTTP/1.1 path.
//
// The transport is the pool: per I/O thread, the connections of each origin, the poll loop and
// the policy for sending again what a server never processed. A connection (h2_conn.h) is TLS
// (tls_conn.h) carrying an HTTP/2 session (h2_session.h); each exchange is an h2Call
// (h2_call.h). URLs are split by https_target.h, addresses cached by dns_cache.h.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>

#include "base/error.h"
#include "drive/http_client.h"

namespace lv {

class H2Transport {
 public:
  // `opened` counts every connection made; it must outlive the transport.
  H2Transport(const HttpOptions& opt, std::atomic<int64_t>* opened);
  ~H2Transport();  // fails what is queued or in flight with "http client closed", joins
  H2Transport(const H2Transport&) = delete;
  H2Transport& operator=(const H2Transport&) = delete;

  // One exchange of an https:// request. Nothing when the origin does not speak HTTP/2: the
  // request has not been sent, and the caller sends it another way.
  std::optional<Result<HttpResponse>> send(const HttpRequest& req);

  struct Impl;  // internal

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace lv
