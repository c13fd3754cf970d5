// ML-KEM-768 key encapsulation (FIPS 203): deterministic KeyGen from (d, z), Encaps from m,
// Decaps with implicit rejection, and the standard's input checks.
// Secret values never choose a branch or a table index; callers pass the randomness in, so
// these functions never draw any themselves.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "base/error.h"

namespace lv::e2ee::mlkem768 {

inline constexpr size_t kSeedSize = 32;            // d, z and m
inline constexpr size_t kEncapsKeySize = 1184;
inline constexpr size_t kDecapsKeySize = 2400;
inline constexpr size_t kCiphertextSize = 1088;
inline constexpr size_t kSharedSize = 32;

using Poly = std::array<uint16_t, 256>;  // coefficients in [0, q)
using PolyVec = std::array<Poly, 3>;

// A decapsulation key in parsed form, so repeated decapsulations skip the parsing and the
// sampling of the public matrix. Holds secrets: its destructor wipes them.
struct DecapsKey {
  PolyVec sHat{};                      // secret vector, NTT domain
  PolyVec tHat{};                      // public vector, NTT domain
  std::array<std::array<Poly, 3>, 3> aHat{};  // public matrix, aHat[i][j]
  std::array<uint8_t, kEncapsKeySize> ek{};
  std::array<uint8_t, 32> h{};         // H(ek)
  std::array<uint8_t, 32> z{};         // implicit-rejection seed

  DecapsKey() = default;
  DecapsKey(const DecapsKey&) = default;
  DecapsKey& operator=(const DecapsKey&) = default;
  ~DecapsKey();
};

// KeyGen_internal(d, z). Writes the 1184-byte encapsulation key and 2400-byte decapsulation key
// when the output pointers are given, and the parsed key when key is given.
void keyGen(const uint8_t d[32], const uint8_t z[32], uint8_t* ek, uint8_t* dk, DecapsKey* key);

// Encaps_internal(ek, m) after the encapsulation-key checks (length, every coefficient below q).
Error encaps(std::span<const uint8_t> ek, const uint8_t m[32], uint8_t ct[kCiphertextSize],
             uint8_t ss[kSharedSize]);

// Decaps with the decapsulation-key checks (lengths, the embedded hash of ek).
Error decaps(std::span<const uint8_t> dk, std::span<const uint8_t> ct, uint8_t ss[kSharedSize]);
// Decaps with an already parsed key; only the ciphertext length is checked.
Error decaps(const DecapsKey& key, std::span<const uint8_t> ct, uint8_t ss[kSharedSize]);

// Parses and checks a 2400-byte decapsulation key.
Error parseDecapsKey(std::span<const uint8_t> dk, DecapsKey* key);

}  // namespace lv::e2ee::mlkem768
