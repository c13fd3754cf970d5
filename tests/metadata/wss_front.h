// Test helper: nginx as a TLS front of the local drive service that passes WebSocket upgrades
// through (wss_front.sh), so the change feed can be tested over wss://.
#pragma once

#include <string>

#include "base/error.h"

namespace lv::testing {

class WssFront {
 public:
  WssFront() = default;
  ~WssFront();  // stops nginx, removes its directory
  WssFront(const WssFront&) = delete;
  WssFront& operator=(const WssFront&) = delete;

  // Starts nginx on a free loopback port in front of 127.0.0.1:upstreamPort.
  Error start(int upstreamPort);
  std::string baseUrl() const { return "https://127.0.0.1:" + std::to_string(port_); }
  std::string certFile() const { return dir_ + "/cert.pem"; }

 private:
  std::string dir_;
  int port_ = 0;
  int pid_ = -1;
};

}  // namespace lv::testing
