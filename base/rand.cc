/*
 * Draws randomness from OpenSSL in raw, hex and integer form. Everything goes through randFill, so
 * its abort on failure covers the other helpers and none of them needs to report an error.
 */
#include "base/rand.h"

#include <openssl/rand.h>

#include <climits>
#include <cstdio>
#include <cstdlib>

namespace lv {

void randFill(void* buf, size_t n) {
  auto* p = static_cast<unsigned char*>(buf);
  while (n > 0) {
    // RAND_bytes takes its count as an int, so larger requests are split into steps of at most
    // INT_MAX. A size of zero makes no call.
    int step = n > INT_MAX ? INT_MAX : static_cast<int>(n);
    if (RAND_bytes(p, step) != 1) {
      std::fputs("random source failed\n", stderr);
      std::abort();
    }
    p += step;
    n -= static_cast<size_t>(step);
  }
}

std::vector<uint8_t> randBytes(size_t n) {
  std::vector<uint8_t> v(n);
  randFill(v.data(), n);
  return v;
}

std::string randHex(size_t nbytes) {
  static const char digits[] = "0123456789abcdef";
  auto b = randBytes(nbytes);
  std::string s;
  s.reserve(nbytes * 2);
  for (uint8_t c : b) {
    s += digits[c >> 4];
    s += digits[c & 15];
  }
  return s;
}

uint64_t randU64() {
  uint64_t v;
  randFill(&v, sizeof v);
  return v;
}

}  // namespace lv
