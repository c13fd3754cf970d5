/*
 * Turns a request target into a reply. serve splits off the query, picks the answer by exact path
 * and reads options with queryValue, which decodes keys and values through unescape. The router's
 * own members never change after construction; the figures come from the two sources, and jsonLine
 * makes them into the body.
 */
#include "app/control_router.h"

#include "app/flags.h"

namespace lv {

namespace {

int hexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::string> unescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); i++) {
    char c = s[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%') {
      // Two characters must follow the percent sign: %20 passes this test, %2 at the end of the
      // text does not.
      if (i + 2 >= s.size()) return std::nullopt;
      int hi = hexVal(s[i + 1]), lo = hexVal(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

controlReply notFound() { return {404, "text/plain; charset=utf-8", "404 page not found\n"}; }

}  // namespace

std::optional<std::string> queryValue(std::string_view query, std::string_view key) {
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    // A pair holding a semicolon is skipped whole, so a=1;b=2 yields neither a nor b.
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    size_t eq = pair.find('=');
    auto k = unescape(pair.substr(0, eq));
    // A key without an equals sign has an empty value, which differs from an absent key.
    auto v = unescape(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
    if (!k || !v) continue;
    if (*k == key) return v;
  }
  return std::nullopt;
}

std::string jsonLine(const nlohmann::json& j) {
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

controlRouter::controlRouter(statsSource* stats, statusSource* status,
                             std::chrono::nanoseconds drainTimeout)
    : stats_(stats), status_(status), drainTimeout_(drainTimeout) {}

controlReply controlRouter::serve(std::string_view target) const {
  size_t q = target.find('?');
  std::string_view path = target.substr(0, q);
  std::string_view query = q == std::string_view::npos ? std::string_view() : target.substr(q + 1);
  if (path == "/stats") {
    return {200, "application/json", jsonLine(stats_->stats(queryValue(query, "reset") == "1"))};
  }
  if (!status_) return notFound();
  if (path == "/status") return {200, "application/json", jsonLine(status_->status())};
  if (path == "/sync") {
    std::chrono::nanoseconds wait = drainTimeout_;
    // A timeout that is missing or cannot be parsed leaves drainTimeout_ in force, and a negative
    // one becomes zero. The status is read after the drain returns, not before.
    if (auto t = queryValue(query, "timeout")) {
      if (auto d = parseDuration(*t)) wait = *d;
    }
    status_->drain(std::max(wait, std::chrono::nanoseconds(0)));
    return {200, "application/json", jsonLine(status_->status())};
  }
  return notFound();
}

}  // namespace lv
