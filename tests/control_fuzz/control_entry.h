// One control request, as raw bytes, through the endpoint's parsing, checks and routes; shared
// by the libFuzzer target and the corpus replay test.
#pragma once

#include <cstddef>
#include <cstdint>

namespace lv::fuzz {

void feedControlRequest(const uint8_t* data, size_t size);

}  // namespace lv::fuzz
