// A WebSocket client connection for the change feed: text messages both ways, custom handshake
// headers, a message size limit, and close() from any thread, which ends a blocked dial or read.
// One thread dials and reads; one other thread may write at the same time.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace lv {

using headerList = std::vector<std::pair<std::string, std::string>>;

// Carried by a dial failure that never reached the service (name lookup, TCP, TLS).
struct unreachable : ErrorDetail {
  std::string what;
  std::string text() const override { return what; }
};
bool isUnreachable(const Error& e);

struct wsTarget {
  bool tls = false;
  std::string host;  // without brackets for an IPv6 literal
  std::string port;
  std::string hostHeader;  // host[:port] as the URL gave it
  std::string target;      // path and query
};
// "ws://host[:port]/path?query" or "wss://...".
Result<wsTarget> parseWsURL(std::string_view url);

class wsConn {
 public:
  virtual ~wsConn() = default;
  // Connects and performs the handshake. The dial has no time limit of its own.
  virtual Error dial() = 0;
  // Next text or binary message; an error once the connection failed or was closed.
  virtual Result<std::string> read() = 0;
  // Sends one text message; fails when it is not sent within limit.
  virtual Error write(std::string text, std::chrono::nanoseconds limit) = 0;
  // Ends the connection at once (no closing handshake). Safe from any thread, any time.
  virtual void close() = 0;
};

// Nothing happens on the network before dial(). wss uses the system's trust store (OpenSSL's
// default paths, so SSL_CERT_FILE and SSL_CERT_DIR apply) and checks the host name.
std::unique_ptr<wsConn> newWsConn(std::string url, headerList headers, size_t maxMessage);

}  // namespace lv
