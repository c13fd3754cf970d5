// Cryptographic randomness from OpenSSL. Aborts the process if the generator fails: there is no
// safe way to go on without it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace lv {

void randFill(void* buf, size_t n);
std::vector<uint8_t> randBytes(size_t n);
// n random bytes as 2n lowercase hexadecimal digits.
std::string randHex(size_t nbytes);
uint64_t randU64();

}  // namespace lv
