// One fuzz input for the parsers of what the NFS route reads from outside: the first byte picks
// the parser (the macOS connection list, /proc/net/tcp, mountinfo, an id file line, a quoted
// name, the mount list), the rest is its input. Crashes and broken invariants abort.
#pragma once

#include <cstddef>
#include <cstdint>

namespace lv::nfsfetest {

void fuzzParsers(const uint8_t* data, size_t size);

}  // namespace lv::nfsfetest
