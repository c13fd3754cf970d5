// A small blocking WebSocket client (RFC 6455) for tests of the change feed: plain ws:// only,
// text messages, custom handshake headers, receive with a time limit. One thread at a time.
#pragma once

#include <map>
#include <string>

#include "base/error.h"

namespace lv::testing {

class WsClient {
 public:
  WsClient() = default;
  ~WsClient();
  WsClient(const WsClient&) = delete;
  WsClient& operator=(const WsClient&) = delete;

  // url: "ws://HOST:PORT/path?query". On a refused handshake the error text holds the HTTP
  // status line and status() the status.
  Error connect(const std::string& url, const std::map<std::string, std::string>& headers);
  int status() const { return status_; }
  Error sendText(const std::string& msg);
  // Next text message; error "timeout" after timeoutMs, "closed" when the peer closed.
  Result<std::string> recv(int timeoutMs);
  void close();
  bool open() const { return fd_ >= 0; }

 private:
  Error sendFrame(int opcode, const std::string& payload);
  Error readExact(size_t n, std::string* out, int timeoutMs);

  int fd_ = -1;
  int status_ = 0;
  std::string buf_;  // bytes read past the last frame
};

}  // namespace lv::testing
