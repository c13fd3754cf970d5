/*
 * Reads and writes the device key file, and turns a public key into a fingerprint and that into a
 * link code. While parsing, the seed's text and raw bytes are held in strings that are wiped on
 * every return path.
 */
#include "e2ee/device_key.h"

#include <openssl/crypto.h>

#include <nlohmann/json.hpp>

#include "base/strings.h"
#include "e2ee/codec.h"
#include "e2ee/digest.h"

namespace lv::e2ee {

namespace {

// Wipes a string's bytes before it goes away; the seed passes through several.
struct wiped {
  std::string s;
  ~wiped() { OPENSSL_cleanse(s.data(), s.size()); }
};

}  // namespace

Result<xwingKey> parseKeyFile(std::string_view bytes) {
  static const Error notKeyFile = Error::msg("e2ee: not a larkVault key file");
  auto j = nlohmann::json::parse(trimSpace(bytes), nullptr, /*allow_exceptions=*/false);
  if (!j.is_object()) return notKeyFile;
  auto v = j.find("v");
  if (v == j.end() || !v->is_number_integer() || v->get<int64_t>() != 1) return notKeyFile;
  wiped text;
  // A missing or null seed leaves the text empty, and its length is not checked here.
  if (auto s = j.find("seed"); s != j.end() && !s->is_null()) {
    if (!s->is_string()) return notKeyFile;
    text.s = s->get<std::string>();
    // The JSON tree holds its own copy of the seed text, which must be wiped separately.
    OPENSSL_cleanse(s->get_ptr<std::string*>()->data(), s->get_ptr<std::string*>()->size());
  }
  auto seed = b64urlDecode(text.s);
  if (!seed.ok()) return seed.err();
  wiped raw{std::move(*seed)};
  return xwingFromSeed(bytesOf(raw.s));
}

std::string makeKeyFile(std::span<const uint8_t, 32> seed) {
  return "{\"v\":1,\"seed\":\"" + b64urlEncode(seed) + "\"}\n";
}

std::string fingerprint(std::span<const uint8_t> pk) {
  uint8_t d[32];
  sha256({pk}, d);
  return hexEncode(std::span<const uint8_t>(d, 16));
}

std::string linkCode(std::string_view fp) {
  std::string out;
  for (size_t i = 0; i < fp.size() && i < 20; i++) {
    // "0a1b2c3d4e5f60718293" becomes "0A1B-2C3D-4E5F-6071-8293"; shorter input gives fewer groups.
    if (i > 0 && i % 4 == 0) out += '-';
    char c = fp[i];
    out += (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
  }
  return out;
}

}  // namespace lv::e2ee
