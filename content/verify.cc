/*
 * Recomputes the SHA-256 of fetched bytes with OpenSSL and compares it, as lowercase hex text,
 * with the digest that names them; a mismatch becomes an EIO error.
 */
#include "content/verify.h"

#include <openssl/evp.h>

#include <string>

#include "base/format.h"

namespace lv {

namespace {

std::string sha256Of(std::string_view data) {
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), d, &n, EVP_sha256(), nullptr);
  static const char kHex[] = "0123456789abcdef";
  std::string out(2 * n, '0');
  for (unsigned int i = 0; i < n; i++) {
    // The high half of each byte comes first, so 0xa7 is written as "a7".
    out[2 * i] = kHex[d[i] >> 4];
    out[2 * i + 1] = kHex[d[i] & 15];
  }
  return out;
}

}  // namespace

bool isSha256Hex(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

Error checkHash(std::string_view what, std::string_view want, std::string_view data) {
  if (!isSha256Hex(want) || sha256Of(data) == want) return {};
  return Error::withErrno(EIO, strf("content of %s does not match its hash %s", what, want));
}

std::string_view promisedHash(std::string_view cacheName) {
  // Both prefixes are two characters long. The result is a view into cacheName and must not
  // outlive its storage.
  if (cacheName.starts_with("c_") || cacheName.starts_with("i_")) return cacheName.substr(2);
  return {};
}

}  // namespace lv
