/*
 * Turns a raw request target into a decoded path and a query map, splitting on the delimiters
 * first so that an escaped one stays data.
 */
#include "tools/localdrive/exchange.h"

namespace lv::localdrive {
namespace {

int hexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

bool percentDecode(std::string_view in, bool plusIsSpace, std::string* out) {
  out->clear();
  out->reserve(in.size());
  for (size_t i = 0; i < in.size(); i++) {
    char c = in[i];
    if (c == '%') {
      // Both digits must lie inside the input: "%41" passes with i at 0, while "%4" fails.
      if (i + 2 >= in.size()) return false;
      int h = hexVal(in[i + 1]), l = hexVal(in[i + 2]);
      if (h < 0 || l < 0) return false;
      *out += static_cast<char>(h * 16 + l);
      i += 2;
    } else if (c == '+' && plusIsSpace) {
      *out += ' ';
    } else {
      *out += c;
    }
  }
  return true;
}

bool parseTarget(const std::string& target, std::string* path,
                 std::map<std::string, std::string>* query) {
  auto qm = target.find('?');
  std::string_view raw(target);
  // In the path "+" stays a plus sign; only query keys and values read it as a space.
  bool ok = percentDecode(raw.substr(0, qm), false, path);
  if (qm == std::string::npos) return ok;
  std::string_view qs = raw.substr(qm + 1);
  while (!qs.empty()) {
    auto amp = qs.find('&');
    std::string_view pair = qs.substr(0, amp);
    qs = amp == std::string_view::npos ? std::string_view() : qs.substr(amp + 1);
    if (pair.empty()) continue;
    auto eq = pair.find('=');
    std::string k, v;
    if (!percentDecode(pair.substr(0, eq), true, &k)) ok = false;
    if (eq != std::string_view::npos && !percentDecode(pair.substr(eq + 1), true, &v)) ok = false;
    // emplace leaves an existing key alone, so "x=1&x=2" keeps "1". A malformed pair clears ok,
    // yet parsing goes on and later pairs are still stored.
    query->emplace(std::move(k), std::move(v));
  }
  return ok;
}

}  // namespace lv::localdrive
