// One fuzz input fed to every decoder of what the drive sends back: entries, batch answers,
// refusal bodies, change-feed messages, and the answer translation of an encrypted drive. Each
// must answer with a value or an error, never crash.
#pragma once

#include <cstddef>
#include <cstdint>

namespace lv::fuzz {

void feedDriveAnswer(const uint8_t* data, size_t size);

}  // namespace lv::fuzz
