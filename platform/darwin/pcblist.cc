/*
 * Finds the owner of one TCP connection in a binary record list, and looks for a mount point in
 * the text of a mount listing. The record walk carries one piece of state: a connection record
 * sets match, and the next socket record consumes it, so a uid is taken only for the connection
 * just seen.
 */
#include "platform/darwin/pcblist.h"

#include <cstring>
#include <string>

namespace lv::platform::darwin {

namespace {

uint32_t word(std::span<const uint8_t> b, size_t at) {
  uint32_t v;
  std::memcpy(&v, b.data() + at, 4);  // host byte order
  return v;
}

uint16_t port(std::span<const uint8_t> b, size_t at) {
  return static_cast<uint16_t>(b[at] << 8 | b[at + 1]);  // network byte order
}

}  // namespace

pcbScan scanPCBList(std::span<const uint8_t> list, uint16_t client, uint16_t server) {
  pcbScan s;
  s.bytes = static_cast<int64_t>(list.size());
  if (list.size() < 4) {
    s.badFrame = true;
    return s;
  }
  const uint32_t hdr = word(list, 0);
  if (hdr < 8 || hdr > list.size()) {
    s.badFrame = true;
    return s;
  }
  bool match = false;
  // Records start at multiples of 8: a header of 20 bytes puts the first at 24, one of 24 leaves
  // it there.
  size_t at = (hdr + 7) & ~size_t(7);
  while (at + 8 <= list.size()) {
    const uint32_t len = word(list, at), kind = word(list, at + 4);
    // A length below 8 could stall the walk, and one beyond the remaining bytes would read past
    // the list.
    if (len < 8 || len > list.size() - at) {
      s.badFrame = true;
      s.state = peerUnknown;
      return s;
    }
    if (kind == kKindInpcb) {
      s.endpoints++;
      if (len >= 20) {
        const uint16_t fport = port(list, at + 16), lport = port(list, at + 18);
        // The client's end has the client port as its local port; the mirrored record is the
        // server's end and is only counted.
        match = lport == client && fport == server;
        if (lport == server && fport == client) s.serverSide++;
      } else {
        match = false;
      }
    } else if (kind == kKindSocket) {
      s.owners++;
      if (match && len >= 68) {
        s.state = peerListed;
        s.uid = word(list, at + 64);
        return s;
      }
      match = false;
    }
    at += (size_t(len) + 7) & ~size_t(7);
  }
  // Seeing the server's end shows that the list covers this connection, so a missing client owner
  // means unlisted; without it nothing can be concluded.
  s.state = s.serverSide > 0 ? peerUnlisted : peerUnknown;
  return s;
}

bool mountListShows(std::string_view out, std::string_view resolved) {
  while (!out.empty()) {
    size_t nl = out.find('\n');
    std::string_view line = out.substr(0, nl);
    out = nl == std::string_view::npos ? std::string_view() : out.substr(nl + 1);
    if (line.find(" on ") != std::string_view::npos &&
        line.find(resolved) != std::string_view::npos &&
        line.find(" (") != std::string_view::npos) {
      return true;
    }
  }
  return false;
}

}  // namespace lv::platform::darwin
