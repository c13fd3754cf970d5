// What a holder of the drive key (a careless or hostile other device) can put on the drive and
// this client cannot: names that decrypt to "..", "" or something with "/" in it. Built here from
// the key derivation itself, since driveCrypt never encrypts such names.
#pragma once

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>

#include <array>
#include <string>
#include <vector>

#include "e2ee/codec.h"
#include "e2ee/drive_crypt.h"

namespace lv::e2eetest {

inline std::array<uint8_t, 32> subkey(const std::vector<uint8_t>& driveKey, const std::string& label) {
  std::array<uint8_t, 32> out{};
  EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  EVP_KDF_CTX* ctx = EVP_KDF_CTX_new(kdf);
  std::string salt = "pqjunhcwa-b7fz-k2";
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, const_cast<char*>("SHA256"), 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<uint8_t*>(driveKey.data()), driveKey.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, salt.data(), salt.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<char*>(label.data()), label.size()),
      OSSL_PARAM_construct_end()};
  EVP_KDF_derive(ctx, out.data(), out.size(), params);
  EVP_KDF_CTX_free(ctx);
  EVP_KDF_free(kdf);
  return out;
}

// The encrypted form of any byte string as a single name, valid under driveKey.
inline std::string forgeName(const std::vector<uint8_t>& driveKey, const driveCrypt& c, const std::string& clear) {
  auto ivKey = subkey(driveKey, "name-iv");
  unsigned char mac[32];
  unsigned int n = 0;
  HMAC(EVP_sha256(), ivKey.data(), static_cast<int>(ivKey.size()),
       reinterpret_cast<const unsigned char*>(clear.data()), clear.size(), mac, &n);
  std::string raw(reinterpret_cast<char*>(mac), 16);
  raw += c.ctr(mac, clear);
  return e2ee::b64urlEncode(raw);
}

}  // namespace lv::e2eetest
