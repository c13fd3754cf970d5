// Byte-string encodings used by keys, envelopes and encrypted names: URL-safe Base64 without
// padding and lowercase hexadecimal. Both work without secret-dependent branches or table
// lookups, since seeds and drive keys pass through them.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"

namespace lv::e2ee {

std::string b64urlEncode(std::span<const uint8_t> bytes);
inline std::string b64urlEncode(std::string_view s) {
  return b64urlEncode(std::span(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
}
// Strict: only the URL-safe alphabet, no padding, no unused nonzero bits.
// Fails with "illegal base64 data at input byte N".
Result<std::string> b64urlDecode(std::string_view text);

std::string hexEncode(std::span<const uint8_t> bytes);
inline std::string hexEncode(std::string_view s) {
  return hexEncode(std::span(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
}
// Accepts upper and lower case digits; false on odd length or any other character.
bool hexDecode(std::string_view text, std::string* out);

inline std::span<const uint8_t> bytesOf(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

}  // namespace lv::e2ee
