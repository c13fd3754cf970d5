// Test contents for the chunker: random bytes, and blocks that have no cut before 4 MiB, so that
// a file made of such blocks is cut exactly at every 4 MiB.
#pragma once

#include <string>

#include "base/rand.h"
#include "fsops/cdc.h"

namespace lv::fsopstest {

inline std::string randomBytes(size_t n) {
  std::string s(n, '\0');
  randFill(s.data(), n);
  return s;
}

// Random where the hash is not tested, elsewhere chosen so that no byte passes either test.
inline std::string noCutBytes(size_t n) {
  std::string s = randomBytes(n);
  const gearTable& g = defaultGear();
  uint32_t h = 0;
  for (size_t i = kCdcMin; i < std::min(n, kCdcMax); i++) {
    const uint32_t limit = i < kCdcStrictEnd ? kCdcStrict : kCdcLoose;
    auto b = static_cast<uint8_t>(s[i]);
    while (static_cast<uint32_t>((h << 1) + g[b]) < limit) b++;
    s[i] = static_cast<char>(b);
    h = (h << 1) + g[b];
  }
  return s;
}

// k pieces of exactly 4 MiB.
inline std::string fourMiBPieces(int k) {
  std::string s;
  for (int i = 0; i < k; i++) s += noCutBytes(kCdcMax);
  return s;
}

}  // namespace lv::fsopstest
