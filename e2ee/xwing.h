// X-Wing hybrid KEM (ML-KEM-768 with X25519): the device key pair derived from its 32-byte
// seed, decapsulation and the combiner; encapsulation is here for the approving tools.
// An xwingKey holds secrets and wipes them when destroyed; it is immutable once built, so
// one key may decapsulate from several threads at once.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>

#include "base/error.h"
#include "e2ee/mlkem.h"

namespace lv::e2ee {

inline constexpr size_t kXWingSeedSize = 32;
inline constexpr size_t kXWingPublicKeySize = mlkem768::kEncapsKeySize + 32;   // 1216
inline constexpr size_t kXWingCiphertextSize = mlkem768::kCiphertextSize + 32; // 1120

using Secret32 = std::array<uint8_t, 32>;

struct xwingKey {
  mlkem768::DecapsKey dk;
  Secret32 skX{};
  std::array<uint8_t, kXWingPublicKeySize> pk{};

  xwingKey() = default;
  xwingKey(const xwingKey&) = default;
  xwingKey& operator=(const xwingKey&) = default;
  ~xwingKey();

  // X-Wing decapsulation of a 1120-byte ciphertext.
  Result<Secret32> decaps(std::span<const uint8_t> ct) const;
};

Result<xwingKey> xwingFromSeed(std::span<const uint8_t> seed);

// SHA3-256(ss_M || ss_X || ct_X || pk_X || label).
Secret32 xwingCombine(std::span<const uint8_t, 32> ssM, std::span<const uint8_t, 32> ssX,
                      std::span<const uint8_t, 32> ctX, std::span<const uint8_t, 32> pkX);

struct XWingEncapsulation {
  std::array<uint8_t, kXWingCiphertextSize> ct{};
  Secret32 ss{};
};
// Deterministic encapsulation: eseed is the ML-KEM coins m followed by the ephemeral X25519
// private key. The random form draws eseed from the system generator.
Result<XWingEncapsulation> xwingEncaps(std::span<const uint8_t> pk, std::span<const uint8_t, 64> eseed);
Result<XWingEncapsulation> xwingEncaps(std::span<const uint8_t> pk);

}  // namespace lv::e2ee
