// One fuzz input taken as a directory and a name, or as a link target: whatever the checks of
// names accept must travel to the drive and back unchanged, and no bytes may make a request body
// throw.
#pragma once

#include <cstddef>
#include <cstdint>

namespace lv::fuzz {

void feedName(const uint8_t* data, size_t size);

}  // namespace lv::fuzz
