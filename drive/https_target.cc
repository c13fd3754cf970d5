/*
 * Cuts an https URL into views over the caller's string and copies the pieces into the result only
 * once they pass the checks. The scheme goes first, then the authority is parted from path and
 * query, host from port, and the port is checked and the host lowercased.
 */
#include "drive/https_target.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <strings.h>

#include <algorithm>
#include <string_view>

namespace lv {

Result<httpsTarget> parseHttpsUrl(const std::string& url) {
  if (url.size() < 8 || strncasecmp(url.data(), "https://", 8) != 0)
    return Error::msg("not an https URL");
  std::string_view rest(url);
  rest.remove_prefix(8);
  // Without any of these characters end is npos, so the authority is the whole rest and tail stays
  // empty.
  size_t end = rest.find_first_of("/?#");
  std::string_view auth = rest.substr(0, end);
  std::string_view tail = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  if (size_t h = tail.find('#'); h != std::string_view::npos) tail = tail.substr(0, h);
  if (auth.empty() || auth.find('@') != std::string_view::npos) return Error::msg("bad host in URL");
  std::string_view host = auth, port;
  if (auth.front() == '[') {
    // "[::1]:8443" gives host "::1" and port "8443"; the colons inside the brackets are not taken
    // for a port separator.
    size_t close = auth.find(']');
    if (close == std::string_view::npos) return Error::msg("bad host in URL");
    host = auth.substr(1, close - 1);
    std::string_view after = auth.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return Error::msg("bad host in URL");
      port = after.substr(1);
    }
  } else if (size_t c = auth.rfind(':'); c != std::string_view::npos) {
    host = auth.substr(0, c);
    port = auth.substr(c + 1);
  }
  if (host.empty()) return Error::msg("bad host in URL");
  httpsTarget t;
  if (!port.empty()) {
    // At most five digits get through, so stoi can neither throw nor overflow.
    if (port.size() > 5 || !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; }))
      return Error::msg("bad port in URL");
    int p = std::stoi(std::string(port));
    if (p < 1 || p > 65535) return Error::msg("bad port in URL");
    // Printing the number again drops leading zeros, so "0443" and "443" give the same origin.
    t.port = std::to_string(p);
  } else {
    t.port = "443";
  }
  t.host.resize(host.size());
  std::transform(host.begin(), host.end(), t.host.begin(), [](char c) {
    return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c;
  });
  unsigned char buf[sizeof(in6_addr)];
  t.ip = inet_pton(AF_INET, t.host.c_str(), buf) == 1 || inet_pton(AF_INET6, t.host.c_str(), buf) == 1;
  t.authority = std::string(auth);
  // A query directly after the host gets its slash here: "?a=1" becomes "/?a=1".
  t.path = tail.empty() ? "/" : tail.front() == '?' ? "/" + std::string(tail) : std::string(tail);
  t.origin = t.host + ":" + t.port;
  return t;
}

}  // namespace lv
