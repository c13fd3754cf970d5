// Test helper: nginx as a TLS front of the local drive service (tls_front.sh): HTTP/2 for clients
// that offer it, HTTP/1.1 and WebSocket upgrades for the others.
#pragma once

#include <string>

#include "base/error.h"

namespace lv::testing {

class TlsFront {
 public:
  TlsFront() = default;
  ~TlsFront();  // stops nginx, removes its directory
  TlsFront(const TlsFront&) = delete;
  TlsFront& operator=(const TlsFront&) = delete;

  // Starts nginx on a free loopback port in front of 127.0.0.1:upstreamPort and waits until
  // it accepts connections.
  Error start(int upstreamPort);
  std::string baseUrl() const { return "https://127.0.0.1:" + std::to_string(port_); }
  std::string wsUrl() const { return "wss://127.0.0.1:" + std::to_string(port_); }
  std::string certFile() const { return dir_ + "/cert.pem"; }

 private:
  std::string dir_;
  int port_ = 0;
  int pid_ = -1;
};

}  // namespace lv::testing
