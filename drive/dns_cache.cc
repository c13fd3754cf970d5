/*
 * Answers from the cache while an entry is fresh, otherwise asks getaddrinfo and stores what it
 * returns. A failed lookup returns before the store, so it is not cached and the next call asks
 * again.
 */
#include "drive/dns_cache.h"

#include <netdb.h>

#include <cstring>

#include "base/format.h"

namespace lv {

Result<std::shared_ptr<const AddrList>> dnsCache::resolve(const std::string& host,
                                                         const std::string& port) {
  std::string origin = host + ":" + port;
  auto now = Clock::now();
  {
    std::lock_guard<std::mutex> g(mu_);
    auto it = byOrigin_.find(origin);
    if (it != byOrigin_.end() && it->second.second > now) return it->second.first;
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_ADDRCONFIG;
  addrinfo* res = nullptr;
  int rc = getaddrinfo(host.c_str(), port.c_str(), &hints, &res);
  if (rc != 0) return Error::msg(strf("resolve %s: %s", host, gai_strerror(rc)));
  auto list = std::make_shared<AddrList>();
  for (addrinfo* a = res; a; a = a->ai_next) {
    // The copy goes into a sockaddr_storage, so a longer address would overrun it.
    if (a->ai_addrlen > sizeof(sockaddr_storage)) continue;
    sockAddr ad{};
    std::memcpy(&ad.sa, a->ai_addr, a->ai_addrlen);
    ad.len = a->ai_addrlen;
    list->push_back(ad);
  }
  freeaddrinfo(res);
  if (list->empty()) return Error::msg(strf("resolve %s: no address", host));
  std::lock_guard<std::mutex> g(mu_);
  // Replaces an expired entry or one another thread just stored; holders of the old list keep it
  // through their shared_ptr.
  byOrigin_[origin] = {list, now + ttl_};
  return std::shared_ptr<const AddrList>(list);
}

}  // namespace lv
