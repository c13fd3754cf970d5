/*
 * Feeds one input to one of six parsers and aborts when a result contradicts itself. The
 * connection scan, the id line and the name quoting have their results checked; the other three
 * are only run, so that a crash or a sanitizer report shows the error.
 */
#include "tests/nfs_frontend/fuzz_entry.h"

#include <cstdlib>
#include <string>
#include <string_view>

#include "nfs/frontend/name_quote.h"
#include "nfs/frontend/nfs_ids.h"
#include "platform/darwin/pcblist.h"
#include "platform/linux/tables.h"

namespace lv::nfsfetest {

void fuzzParsers(const uint8_t* data, size_t size) {
  if (size == 0) return;
  const uint8_t which = data[0];
  std::string_view s(reinterpret_cast<const char*>(data + 1), size - 1);
  // The modulo gives each first byte a parser: 9 % 6 = 3 picks the id line.
  switch (which % 6) {
    case 0: {
      auto r = platform::darwin::scanPCBList({data + 1, size - 1}, 40000, 2049);
      // However malformed the list, the scan must account for all of its bytes and never count
      // below zero.
      if (r.bytes != int64_t(size - 1) || r.endpoints < 0 || r.owners < 0) std::abort();
      // A peer may be called unlisted only if the server's side of the connection was seen.
      if (r.state == platform::peerUnlisted && r.serverSide == 0) std::abort();
      break;
    }
    case 1: {
      bool anomaly = false;
      auto rows = platform::linuxos::parseProcTcp(s, &anomaly);
      platform::linuxos::scanRows(rows, 40000, 2049);
      break;
    }
    case 2:
      platform::linuxos::parseMountinfo(s);
      break;
    case 3:
      if (auto r = nfsfe::parseIdLine(s)) {
        // What parses is written back the same way it reads.
        std::string line = nfsfe::idLine(r->ino, r->parent, r->name);
        if (line.back() != '\n') std::abort();
        // The written line ends in a newline, which is taken off before it is parsed again.
        line.pop_back();
        auto again = nfsfe::parseIdLine(line);
        if (!again || again->name != r->name || again->ino != r->ino) std::abort();
      }
      break;
    case 4: {
      auto back = nfsfe::unquoteName(nfsfe::quoteName(s));
      if (!back || *back != s) std::abort();
      // The raw input is unquoted too, since quoteName's output never contains broken quoting.
      nfsfe::unquoteName(s);
      break;
    }
    default:
      platform::darwin::mountListShows(s, "/Users/me/Drive");
  }
}

}  // namespace lv::nfsfetest
