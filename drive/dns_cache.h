// The addresses of each host the HTTP/2 transport connects to, kept for a while so that a new
// connection does not wait for the resolver each time. Safe from any thread; the resolver runs
// without the lock, so two threads may both ask for a host not yet cached.
#pragma once

#include <sys/socket.h>

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"

namespace lv {

struct sockAddr {
  sockaddr_storage sa;
  socklen_t len;
};
using AddrList = std::vector<sockAddr>;  // in the resolver's order, never empty

class dnsCache {
 public:
  explicit dnsCache(std::chrono::seconds ttl = std::chrono::seconds(60)) : ttl_(ttl) {}

  // Errors read "resolve HOST: why".
  Result<std::shared_ptr<const AddrList>> resolve(const std::string& host, const std::string& port);

 private:
  using Clock = std::chrono::steady_clock;
  const std::chrono::seconds ttl_;
  std::mutex mu_;  // guards byOrigin_
  // host:port -> addresses, good until
  std::map<std::string, std::pair<std::shared_ptr<const AddrList>, Clock::time_point>> byOrigin_;
};

}  // namespace lv
