/*
 * Turns the text of the kernel's TCP and mount tables into entries, and searches the TCP rows for
 * one loopback connection. Both parsers cut the text line by line, split each line on blanks and
 * read columns by position, so a line yields one whole entry or none. The search relies on the TCP
 * parser having turned addresses into plain numbers.
 */
#include "platform/linux/tables.h"

#include <charconv>
#include <string>

namespace lv::platform::linuxos {

namespace {

// The returned views point into line's text, which must outlive them. A run of blanks is one
// separator, so no field is empty.
std::vector<std::string_view> fields(std::string_view line) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) i++;
    size_t j = i;
    while (j < line.size() && line[j] != ' ' && line[j] != '\t') j++;
    if (j > i) out.push_back(line.substr(i, j - i));
    i = j;
  }
  return out;
}

template <class T>
bool hexNum(std::string_view s, T* v) {
  // Trailing characters fail the pointer check, and a value too big for T, such as 10000 for a
  // 16-bit port, fails with an error code.
  auto r = std::from_chars(s.data(), s.data() + s.size(), *v, 16);
  return !s.empty() && r.ec == std::errc() && r.ptr == s.data() + s.size();
}

// "0100007F:0801": the address as the kernel prints it (host order on this machine) and the port.
bool endpoint(std::string_view s, uint32_t* addr, uint16_t* port) {
  size_t c = s.find(':');
  if (c != 8) return false;
  // On a little-endian machine 0100007F is stored as bytes 7F 00 00 01, which read in order give
  // 0x7F000001.
  uint32_t raw = 0;
  if (!hexNum(s.substr(0, c), &raw) || !hexNum(s.substr(c + 1), port)) return false;
  // The kernel prints the network-order word in host order; turn it into a plain number.
  const uint8_t* b = reinterpret_cast<const uint8_t*>(&raw);
  *addr = uint32_t(b[0]) << 24 | uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8 | b[3];
  return true;
}

std::string unescapeOctal(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); i++) {
    auto oct = [&](size_t k) { return i + k < s.size() && s[i + k] >= '0' && s[i + k] <= '7'; };
    // \040 gives 0*64 + 4*8 + 0 = 32, a space; a backslash without three octal digits after it is
    // copied unchanged.
    if (s[i] == '\\' && oct(1) && oct(2) && oct(3)) {
      out += static_cast<char>((s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0'));
      i += 3;
      continue;
    }
    out += s[i];
  }
  return out;
}

}  // namespace

std::vector<tcpRow> parseProcTcp(std::string_view text, bool* anomaly) {
  std::vector<tcpRow> rows;
  *anomaly = false;
  bool header = true;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    if (header) {
      header = false;
      continue;
    }
    auto f = fields(line);
    if (f.empty()) continue;
    tcpRow r;
    if (f.size() < 8 || !endpoint(f[1], &r.localAddr, &r.localPort) ||
        !endpoint(f[2], &r.remoteAddr, &r.remotePort)) {
      *anomaly = true;
      continue;
    }
    auto u = std::from_chars(f[7].data(), f[7].data() + f[7].size(), r.uid);
    if (u.ec != std::errc() || u.ptr != f[7].data() + f[7].size()) {
      *anomaly = true;
      continue;
    }
    rows.push_back(r);
  }
  return rows;
}

pcbScan scanRows(const std::vector<tcpRow>& rows, uint16_t clientPort, uint16_t serverPort) {
  constexpr uint32_t loopback = 0x7F000001;
  pcbScan s;
  s.endpoints = static_cast<int>(rows.size());
  s.owners = s.endpoints;
  for (auto& r : rows) {
    if (r.localAddr != loopback || r.remoteAddr != loopback) continue;
    // The client's row settles the answer at once, so serverSide then counts just the rows before
    // it.
    if (r.localPort == clientPort && r.remotePort == serverPort) {
      s.state = peerListed;
      s.uid = r.uid;
      return s;
    }
    if (r.localPort == serverPort && r.remotePort == clientPort) s.serverSide++;
  }
  s.state = s.serverSide > 0 ? peerUnlisted : peerUnknown;
  return s;
}

std::vector<mountEntry> parseMountinfo(std::string_view text) {
  std::vector<mountEntry> out;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    auto f = fields(line);
    // id parent major:minor root mount-point options [optional...] - type source super
    size_t dash = 0;
    // Optional fields vary in number, so the type is located from the dash. Starting past the six
    // fixed fields lets 0 mean not found.
    for (size_t i = 6; i < f.size(); i++) {
      if (f[i] == "-") {
        dash = i;
        break;
      }
    }
    if (f.size() < 5 || dash == 0 || dash + 1 >= f.size()) continue;
    // Unescaping must follow the split, or a space in a mount point would break it into two
    // fields.
    out.push_back({unescapeOctal(f[4]), std::string(f[dash + 1])});
  }
  return out;
}

}  // namespace lv::platform::linuxos
