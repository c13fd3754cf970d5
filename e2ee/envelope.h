// Envelope: the drive key wrapped for one device. X-Wing encapsulation to the device's public
// key gives a shared secret; AES-256-GCM under it seals the 32-byte drive key, with additional
// data binding the drive name and the device fingerprint so an envelope can't be moved.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"
#include "e2ee/xwing.h"

namespace lv::e2ee {

inline constexpr std::string_view kEnvelopeAlg = "X-Wing(ML-KEM-768,X25519)+AES-256-GCM";
// Head of every envelope's additional data; the approving tools use the same constant.
inline constexpr std::string_view kEnvelopeLabel = "larkvault e2ee drive key v1";
static_assert(kEnvelopeLabel.size() == 27);

struct Envelope {
  int64_t V = 0;
  std::string Alg;
  std::string CT;  // URL-safe Base64 of the 1120-byte X-Wing ciphertext
  std::string N;   // of the 12-byte nonce
  std::string W;   // of the sealed drive key (32 bytes + 16-byte tag)
};

// Decodes the JSON form {"v", "alg", "ct", "n", "w"}; members of the wrong type fail,
// missing ones stay empty (openEnvelope then refuses the envelope).
Result<Envelope> parseEnvelope(const nlohmann::json& j);
Result<Envelope> parseEnvelopeText(std::string_view text);
nlohmann::json envelopeJson(const Envelope& e);

// The additional data: label, drive name, "|", fingerprint.
std::string envelopeAad(std::string_view drive, std::string_view fingerprint);

Result<std::array<uint8_t, 32>> openEnvelope(const xwingKey& key, const Envelope& env,
                                             std::string_view drive);
// For the approving tools: wraps driveKey for the device with public key pk on drive.
Result<Envelope> sealEnvelope(std::span<const uint8_t> pk, std::span<const uint8_t, 32> driveKey,
                              std::string_view drive);

}  // namespace lv::e2ee
