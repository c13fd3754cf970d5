#include "content/verify.h"

#include <openssl/evp.h>

#include <string>

#include "base/format.h"

namespace lv {

namespace {

std::string hexOf(const unsigned char* d, unsigned int n) {
  static const char kHex[] = "0123456789abcdef";
  std::string out(2 * n, '0');
  for (unsigned int i = 0; i < n; i++) {
    out[2 * i] = kHex[d[i] >> 4];
    out[2 * i + 1] = kHex[d[i] & 15];
  }
  return out;
}

std::string sha256Of(std::string_view data) {
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), d, &n, EVP_sha256(), nullptr);
  return hexOf(d, n);
}

Error mismatch(std::string_view what, std::string_view want) {
  return Error::withErrno(EIO, strf("content of %s does not match its hash %s", what, want));
}

}  // namespace

hashCheck::hashCheck(std::string_view want) {
  if (!isSha256Hex(want)) return;
  want_ = std::string(want);
  EVP_MD_CTX* c = EVP_MD_CTX_new();
  EVP_DigestInit_ex(c, EVP_sha256(), nullptr);
  ctx_ = c;
}

hashCheck::~hashCheck() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_)); }

void hashCheck::update(std::string_view slice) {
  if (ctx_) EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), slice.data(), slice.size());
}

Error hashCheck::check(std::string_view what) {
  if (!ctx_) return {};
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(ctx_), d, &n);
  EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_));
  ctx_ = nullptr;
  if (hexOf(d, n) == want_) return {};
  return mismatch(what, want_);
}

bool isSha256Hex(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

Error checkHash(std::string_view what, std::string_view want, std::string_view data) {
  if (!isSha256Hex(want) || sha256Of(data) == want) return {};
  return mismatch(what, want);
}

std::string_view promisedHash(std::string_view cacheName) {
  if (cacheName.starts_with("c_") || cacheName.starts_with("i_")) return cacheName.substr(2);
  return {};
}

}  // namespace lv
