#include "nfs/frontend/name_quote.h"

#include <cstdint>

#include "base/utf8.h"

namespace lv::nfsfe {

namespace {

const char kHex[] = "0123456789abcdef";

// Characters written as they are. Controls, format characters, separators other than the space,
// private use and noncharacters are escaped.
bool printable(uint32_t c) {
  if (c < 0x20 || c == 0x7F || (c >= 0x80 && c <= 0xA0) || c == 0xAD) return false;
  if ((c >= 0x2000 && c <= 0x200F) || (c >= 0x2028 && c <= 0x202F) ||
      (c >= 0x205F && c <= 0x206F) || c == 0x3000 || c == 0xFEFF || c == 0x1680)
    return false;
  if ((c >= 0xE000 && c <= 0xF8FF) || c >= 0xF0000) return false;
  // The mask drops the plane and the lowest bit, so the last two code points of every plane match,
  // such as 0xFFFE, 0xFFFF, 0x1FFFE and 0x1FFFF.
  if ((c & 0xFFFE) == 0xFFFE || (c >= 0xFDD0 && c <= 0xFDEF)) return false;
  if (c >= 0xFFF9 && c <= 0xFFFB) return false;
  if (c >= 0xE0000 && c <= 0xE007F) return false;
  return true;
}

// Writes the highest digit first and keeps leading zeros, as unquoteName relies on fixed widths:
// 0x1b in 4 digits is "001b".
void hexDigits(std::string& out, uint32_t v, int digits) {
  for (int k = digits - 1; k >= 0; k--) out += kHex[(v >> (4 * k)) & 15];
}

// The caller has already ruled out surrogates and values above 0x10FFFF. Example: 0xE9 takes the
// second branch and becomes the bytes C3 A9.
void appendUtf8(std::string& out, uint32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

int hexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string quoteName(std::string_view s) {
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    uint32_t c = 0;
    size_t n = utf8CharAt(s, i, &c);
    // No valid character starts here. Just this byte is escaped, and decoding is tried again at
    // the next one.
    if (n == 0) {
      out += "\\x";
      hexDigits(out, static_cast<unsigned char>(s[i]), 2);
      i++;
      continue;
    }
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      default:
        if (printable(c)) {
          out.append(s.substr(i, n));
        } else if (c < 0x80) {
          out += "\\x";
          hexDigits(out, c, 2);
        } else if (c < 0x10000) {
          out += "\\u";
          hexDigits(out, c, 4);
        } else {
          out += "\\U";
          hexDigits(out, c, 8);
        }
    }
    i += n;
  }
  out += '"';
  return out;
}

std::optional<std::string> unquoteName(std::string_view q) {
  // The size test keeps a lone quote from counting as both the opening and the closing one.
  if (q.size() < 2 || q.front() != '"' || q.back() != '"') return std::nullopt;
  q = q.substr(1, q.size() - 2);
  std::string out;
  for (size_t i = 0; i < q.size();) {
    char c = q[i];
    // quoteName escapes both of these, so a bare one inside the quotes cannot be its output.
    if (c == '"' || c == '\n') return std::nullopt;
    if (c != '\\') {
      out += c;
      i++;
      continue;
    }
    if (i + 1 >= q.size()) return std::nullopt;
    char e = q[i + 1];
    i += 2;
    switch (e) {
      case '"': out += '"'; break;
      case '\\': out += '\\'; break;
      case 'a': out += '\a'; break;
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'v': out += '\v'; break;
      case 'x':
      case 'u':
      case 'U': {
        size_t digits = e == 'x' ? 2 : e == 'u' ? 4 : 8;
        // i is already past the letter; the loop below indexes q without further checks and
        // depends on this one.
        if (i + digits > q.size()) return std::nullopt;
        uint32_t v = 0;
        for (size_t k = 0; k < digits; k++) {
          int h = hexVal(q[i + k]);
          if (h < 0) return std::nullopt;
          v = (v << 4) | static_cast<uint32_t>(h);
        }
        i += digits;
        if (e == 'x') {
          out += static_cast<char>(v);
        } else {
          if (v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return std::nullopt;
          appendUtf8(out, v);
        }
        break;
      }
      default:
        return std::nullopt;
    }
  }
  return out;
}

}  // namespace lv::nfsfe
