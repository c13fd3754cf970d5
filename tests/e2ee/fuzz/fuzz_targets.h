// Bodies of the fuzz targets, shared by the libFuzzer programs and the plain gtest that replays
// the seed corpus and random inputs in the ordinary build.
#pragma once

#include <cstddef>
#include <cstdint>

namespace lv::e2ee::fuzz {

// The device seed and drive the envelope target opens envelopes with.
inline constexpr uint8_t kDeviceSeedByte = 0x11;
inline constexpr const char* kDrive = "main";

void keyFileInput(const uint8_t* data, size_t size);
// The input as an envelope on its own and as the drive's whole answer to the key request.
void envelopeInput(const uint8_t* data, size_t size);
// Drive answers and batch bodies through the request and answer translation.
void answerInput(const uint8_t* data, size_t size);

}  // namespace lv::e2ee::fuzz
