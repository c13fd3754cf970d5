// Parsers of the Linux kernel's text tables the NFS route reads: /proc/net/tcp (the fallback
// source of connection owners) and /proc/self/mountinfo. Pure functions over the bytes, so they
// are tested with fixtures anywhere.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "platform/platform.h"

namespace lv::platform::linuxos {

// One socket of the IPv4 TCP table.
struct tcpRow {
  uint32_t localAddr = 0;  // host byte order
  uint16_t localPort = 0;
  uint32_t remoteAddr = 0;
  uint16_t remotePort = 0;
  uint32_t uid = 0;
};

// The rows of /proc/net/tcp; malformed lines are skipped and counted as a framing anomaly.
std::vector<tcpRow> parseProcTcp(std::string_view text, bool* anomaly);
// The connection's client end (local = client port, remote = server port) among the rows.
pcbScan scanRows(const std::vector<tcpRow>& rows, uint16_t clientPort, uint16_t serverPort);
// The mount points and types of /proc/self/mountinfo, with its octal escapes undone.
std::vector<mountEntry> parseMountinfo(std::string_view text);

}  // namespace lv::platform::linuxos
