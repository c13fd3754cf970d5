// Parsers of what macOS hands the NFS route: the kernel's TCP connection list (the system-control
// value "net.inet.tcp.pcblist_n": a generation header, then 8-byte aligned records of a length and
// a kind, an Internet connection record (kind 0x10) followed by its socket record (kind 0x1)
// carrying the owner's uid) and the lines of "/sbin/mount -t nfs". Pure functions over bytes,
// built and tested on every system.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "platform/platform.h"

namespace lv::platform::darwin {

inline constexpr uint32_t kKindInpcb = 0x10;
inline constexpr uint32_t kKindSocket = 0x1;

pcbScan scanPCBList(std::span<const uint8_t> list, uint16_t clientPort, uint16_t serverPort);
// Some line of the mount list names resolved as a mount point.
bool mountListShows(std::string_view output, std::string_view resolved);

}  // namespace lv::platform::darwin
