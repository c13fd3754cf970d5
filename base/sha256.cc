/*
 * Computes SHA-256 through OpenSSL's EVP interface, either in one call or as a stream: the
 * constructor starts a context, add feeds it and hex finishes it. Both ways render the raw digest
 * with hexOf.
 */
#include "base/sha256.h"

#include <openssl/evp.h>

#include "base/format.h"

namespace lv {

std::string sha256Hex(std::string_view b) {
  // Sized for the largest EVP digest; n receives the length actually written, 32 here.
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned n = 0;
  EVP_Digest(b.data(), b.size(), d, &n, EVP_sha256(), nullptr);
  return hexOf(std::string_view(reinterpret_cast<const char*>(d), n));
}

sha256Stream::sha256Stream() : c_(EVP_MD_CTX_new()) {
  EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(c_), EVP_sha256(), nullptr);
}

sha256Stream::~sha256Stream() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(c_)); }

void sha256Stream::add(std::string_view b) {
  EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(c_), b.data(), b.size());
}

std::string sha256Stream::hex() {
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned n = 0;
  EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(c_), d, &n);
  return hexOf(std::string_view(reinterpret_cast<const char*>(d), n));
}

}  // namespace lv
