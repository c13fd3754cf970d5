// SHA-3 family and SHA-256 through OpenSSL, with the algorithms fetched once per process.
// Every function is thread-safe; inputs are gathered from several pieces so callers need not
// concatenate secrets into temporary buffers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>

namespace lv::e2ee {

using Bytes = std::span<const uint8_t>;

void sha3_256(std::initializer_list<Bytes> in, uint8_t out[32]);
void sha3_512(std::initializer_list<Bytes> in, uint8_t out[64]);
void sha256(std::initializer_list<Bytes> in, uint8_t out[32]);
// Extendable output: the first n bytes of SHAKE128/SHAKE256 over the input.
void shake128(std::initializer_list<Bytes> in, uint8_t* out, size_t n);
void shake256(std::initializer_list<Bytes> in, uint8_t* out, size_t n);

}  // namespace lv::e2ee
