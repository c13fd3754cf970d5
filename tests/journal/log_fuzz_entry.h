// The log reader under arbitrary bytes: shared by the libFuzzer target and the test that replays
// its corpus.
#pragma once

#include <cstddef>
#include <cstdint>

namespace lv::fuzz {

// Parses data as a segment, checks that every record it yields encodes and reads back the same,
// and replays it (with a data file for each save) on a simulated file system.
void feedLog(const uint8_t* data, size_t size);

}  // namespace lv::fuzz
