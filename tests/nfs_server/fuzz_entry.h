// One fuzz input: the bytes a client sends on a connection (records of calls), served by a
// server over a scratch directory whose root handle is 00 00 00 00 00 00 00 01.
#pragma once

#include <cstddef>
#include <cstdint>

namespace lv::nfstest {
void fuzzRpcInput(const uint8_t* data, size_t size);
}
