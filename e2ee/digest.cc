/*
 * Computes digests by passing an algorithm, fetched on first use, and the calling thread's own
 * context to one shared routine. The algorithms are shared between threads and kept until the
 * process ends, while contexts are not shared. An OpenSSL failure ends the process, since the
 * functions have no way to return an error.
 */
#include "e2ee/digest.h"

#include <openssl/evp.h>

#include <cstdio>
#include <cstdlib>

namespace lv::e2ee {
namespace {

// Implicit fetching by name costs more than the hash of a short input; fetch once.
const EVP_MD* md(const char* name) {
  EVP_MD* m = EVP_MD_fetch(nullptr, name, nullptr);
  if (!m) {
    std::fprintf(stderr, "openssl: digest %s unavailable\n", name);
    std::abort();
  }
  return m;
}

const EVP_MD* mdSHA3_256() { static const EVP_MD* m = md("SHA3-256"); return m; }
const EVP_MD* mdSHA3_512() { static const EVP_MD* m = md("SHA3-512"); return m; }
const EVP_MD* mdSHA256() { static const EVP_MD* m = md("SHA256"); return m; }
const EVP_MD* mdSHAKE128() { static const EVP_MD* m = md("SHAKE128"); return m; }
const EVP_MD* mdSHAKE256() { static const EVP_MD* m = md("SHAKE256"); return m; }

// One reusable context per thread: the digests here run many times per key operation.
EVP_MD_CTX* threadCtx() {
  struct Holder {
    EVP_MD_CTX* c = EVP_MD_CTX_new();
    ~Holder() { EVP_MD_CTX_free(c); }
  };
  thread_local Holder h;
  if (!h.c) std::abort();
  return h.c;
}

// The pieces are hashed as one run of bytes, so where one ends and the next begins does not affect
// the result. n counts only for extendable output; a fixed digest writes its own full length.
void run(const EVP_MD* m, std::initializer_list<Bytes> in, uint8_t* out, size_t n, bool xof) {
  EVP_MD_CTX* c = threadCtx();
  // Starting again discards the state that the thread's previous digest left in the context.
  bool ok = EVP_DigestInit_ex2(c, m, nullptr) == 1;
  for (const Bytes& b : in) ok = ok && EVP_DigestUpdate(c, b.data(), b.size()) == 1;
  if (xof) {
    ok = ok && EVP_DigestFinalXOF(c, out, n) == 1;
  } else {
    ok = ok && EVP_DigestFinal_ex(c, out, nullptr) == 1;
  }
  if (!ok) {
    std::fputs("openssl: digest failed\n", stderr);
    std::abort();
  }
}

}  // namespace

void sha3_256(std::initializer_list<Bytes> in, uint8_t out[32]) { run(mdSHA3_256(), in, out, 32, false); }
void sha3_512(std::initializer_list<Bytes> in, uint8_t out[64]) { run(mdSHA3_512(), in, out, 64, false); }
void sha256(std::initializer_list<Bytes> in, uint8_t out[32]) { run(mdSHA256(), in, out, 32, false); }
void shake128(std::initializer_list<Bytes> in, uint8_t* out, size_t n) { run(mdSHAKE128(), in, out, n, true); }
void shake256(std::initializer_list<Bytes> in, uint8_t* out, size_t n) { run(mdSHAKE256(), in, out, n, true); }

}  // namespace lv::e2ee
