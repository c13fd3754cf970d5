/*
 * Builds the text of a request query from a map of keys to values, escaping keys and values alike,
 * and reads single values back out of such a map.
 */
#include "drive/query.h"

namespace lv {

std::string queryEscape(std::string_view s) {
  static const char hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  // Unsigned, so a byte above 127 still gives table indexes of 0 to 15: 0xC3 becomes "%C3".
  for (unsigned char c : s) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

std::string encodeQuery(const Query& q) {
  std::string out;
  for (auto& [k, vals] : q) {
    std::string ek = queryEscape(k);
    for (auto& v : vals) {
      // A key with an empty list adds neither text nor separator.
      if (!out.empty()) out += '&';
      out += ek;
      out += '=';
      out += queryEscape(v);
    }
  }
  return out;
}

std::string firstValue(const Query& q, std::string_view key) {
  auto it = q.find(key);
  if (it == q.end() || it->second.empty()) return "";
  return it->second.front();
}

}  // namespace lv
