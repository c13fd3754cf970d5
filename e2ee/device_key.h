// The device key file (a JSON object {"v": 1, "seed": <32 bytes, URL-safe Base64>}), the device
// fingerprint and the link code a person reads out when approving a device.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "e2ee/xwing.h"

namespace lv::e2ee {

// White space around the object is ignored. A decode failure or "v" other than 1:
// "e2ee: not a larkVault key file"; a bad seed encoding returns the decoder's error.
Result<xwingKey> parseKeyFile(std::string_view bytes);

// The bytes of a key file for seed, as parseKeyFile reads them.
std::string makeKeyFile(std::span<const uint8_t, 32> seed);

// First 16 bytes of SHA-256 of the public key, 32 lowercase hexadecimal digits.
std::string fingerprint(std::span<const uint8_t> pk);
// First 20 digits upper-cased, in five groups of 4 joined by "-".
std::string linkCode(std::string_view fingerprint);

}  // namespace lv::e2ee
