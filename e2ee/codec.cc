/*
 * Converts bytes to and from URL-safe Base64 and hexadecimal. Character ranges are tested with
 * masks of all ones or all zeros, made from the sign bit of a difference, so a character's value
 * picks no branch or table entry while it is converted. The decoders run through the whole input,
 * collect bad characters in the sign bit of one variable and judge it at the end. Only a failed
 * Base64 decode goes back to find the position to report.
 */
#include "e2ee/codec.h"

#include "base/format.h"

namespace lv::e2ee {
namespace {

// -1 when lo <= c <= hi, else 0.
inline int inRange(int c, int lo, int hi) { return ~(((c - lo) | (hi - c)) >> 31); }
// -1 when v > k, else 0 (v, k small non-negative).
inline int above(int v, int k) { return (k - v) >> 31; }

// Starts at 'A' + v and corrects once for each range boundary that v has passed: 62 gives 65 + 62
// + 6 - 75 - 13 = 45, which is '-'.
inline char b64Char(int v) {
  int c = v + 'A';
  c += above(v, 25) & 6;      // 'a' - 'A' - 26
  c -= above(v, 51) & 75;     // to '0'
  c -= above(v, 61) & 13;     // to '-'
  c += above(v, 62) & 49;  // to '_'
  return static_cast<char>(c);
}

// Value of c in 0..63, or -1.
inline int b64Value(int c) {
  int v = 0, ok = 0, m;
  m = inRange(c, 'A', 'Z'); v |= m & (c - 'A'); ok |= m;
  m = inRange(c, 'a', 'z'); v |= m & (c - 'a' + 26); ok |= m;
  m = inRange(c, '0', '9'); v |= m & (c - '0' + 52); ok |= m;
  m = inRange(c, '-', '-'); v |= m & 62; ok |= m;
  m = inRange(c, '_', '_'); v |= m & 63; ok |= m;
  // After a match ok is -1 and v stays; without one ok is 0 and the result is -1.
  return (v & ok) | ~ok;
}

inline char hexChar(int v) { return static_cast<char>(v + '0' + (above(v, 9) & ('a' - '0' - 10))); }

inline int hexValue(int c) {
  int v = 0, ok = 0, m;
  m = inRange(c, '0', '9'); v |= m & (c - '0'); ok |= m;
  m = inRange(c, 'a', 'f'); v |= m & (c - 'a' + 10); ok |= m;
  m = inRange(c, 'A', 'F'); v |= m & (c - 'A' + 10); ok |= m;
  return (v & ok) | ~ok;
}

}  // namespace

std::string b64urlEncode(std::span<const uint8_t> in) {
  std::string out;
  out.reserve((in.size() * 4 + 2) / 3);
  size_t i = 0;
  for (; i + 3 <= in.size(); i += 3) {
    uint32_t w = (uint32_t{in[i]} << 16) | (uint32_t{in[i + 1]} << 8) | in[i + 2];
    out += b64Char((w >> 18) & 63);
    out += b64Char((w >> 12) & 63);
    out += b64Char((w >> 6) & 63);
    out += b64Char(w & 63);
  }
  // One leftover byte becomes two characters, two become three. The unused low bits of the last
  // character are zero, as the decoder demands.
  size_t rest = in.size() - i;
  if (rest == 1) {
    uint32_t w = uint32_t{in[i]} << 16;
    out += b64Char((w >> 18) & 63);
    out += b64Char((w >> 12) & 63);
  } else if (rest == 2) {
    uint32_t w = (uint32_t{in[i]} << 16) | (uint32_t{in[i + 1]} << 8);
    out += b64Char((w >> 18) & 63);
    out += b64Char((w >> 12) & 63);
    out += b64Char((w >> 6) & 63);
  }
  return out;
}

Result<std::string> b64urlDecode(std::string_view text) {
  std::string out;
  out.reserve(text.size() * 3 / 4);
  int bad = 0;
  uint32_t acc = 0;
  int bits = 0;
  for (char ch : text) {
    int v = b64Value(static_cast<unsigned char>(ch));
    bad |= v;  // -1 has the sign bit
    // Old bits may fall off the top: at most 6 are still needed after each round.
    acc = (acc << 6) | static_cast<uint32_t>(v & 63);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xff);
    }
  }
  // Leftover bits must be zero, and a lone final character carries no whole byte.
  bool tailBad = text.size() % 4 == 1 || (acc & ((1u << bits) - 1)) != 0;
  if (bad < 0 || tailBad) {
    // The first illegal character is reported at its own index; a bad length or nonzero leftover
    // bits are reported at the last character.
    size_t at = text.size() % 4 == 1 ? text.size() - 1 : (text.empty() ? 0 : text.size() - 1);
    for (size_t i = 0; i < text.size(); i++) {
      if (b64Value(static_cast<unsigned char>(text[i])) < 0) {
        at = i;
        break;
      }
    }
    return Error::msg(strf("illegal base64 data at input byte %d", at));
  }
  return out;
}

std::string hexEncode(std::span<const uint8_t> in) {
  std::string out(in.size() * 2, '0');
  for (size_t i = 0; i < in.size(); i++) {
    out[2 * i] = hexChar(in[i] >> 4);
    out[2 * i + 1] = hexChar(in[i] & 15);
  }
  return out;
}

bool hexDecode(std::string_view text, std::string* out) {
  if (text.size() % 2 != 0) return false;
  // Overwritten before the digits are checked, so after a false result out may hold meaningless
  // bytes.
  out->assign(text.size() / 2, '\0');
  int bad = 0;
  for (size_t i = 0; i < out->size(); i++) {
    int hi = hexValue(static_cast<unsigned char>(text[2 * i]));
    int lo = hexValue(static_cast<unsigned char>(text[2 * i + 1]));
    bad |= hi | lo;
    (*out)[i] = static_cast<char>(((hi & 15) << 4) | (lo & 15));
  }
  return bad >= 0;
}

}  // namespace lv::e2ee
