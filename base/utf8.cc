/*
 * Decodes one UTF-8 character from its lead and continuation bytes; validation steps through a
 * string by the lengths returned.
 */
#include "base/utf8.h"

namespace lv {

size_t utf8CharAt(std::string_view s, size_t i, uint32_t* cp) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[i + k]); };
  const unsigned char c = b(0);
  size_t n;
  uint32_t v, least;
  if (c < 0x80) {
    n = 1, v = c, least = 0;
  } else if ((c & 0xE0) == 0xC0) {
    n = 2, v = c & 0x1F, least = 0x80;
  } else if ((c & 0xF0) == 0xE0) {
    n = 3, v = c & 0x0F, least = 0x800;
  } else if ((c & 0xF8) == 0xF0) {
    n = 4, v = c & 0x07, least = 0x10000;
  } else {
    return 0;
  }
  // Must come before the continuation bytes are read, or a character cut off at the end would be
  // read out of bounds.
  if (s.size() - i < n) return 0;
  for (size_t k = 1; k < n; k++) {
    if ((b(k) & 0xC0) != 0x80) return 0;
    v = (v << 6) | (b(k) & 0x3F);
  }
  // The lower bound rejects overlong forms: C0 80 decodes to 0, below the 0x80 that two bytes
  // require.
  if (v < least || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return 0;
  if (cp) *cp = v;
  return n;
}

bool validUtf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    const size_t n = utf8CharAt(s, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

}  // namespace lv
