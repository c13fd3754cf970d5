// The byte format of a log segment: a plain concatenation of frames, no file header.
//   L (u32 BE, bytes after the checksum) | CRC-32 of those L bytes (u32 BE) |
//   J (u32 BE) | J bytes of record JSON | inline content (L - 4 - J bytes, when "mem")
// Pure functions, safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "journal/jrec.h"

namespace lv {

inline constexpr uint32_t kFrameMax = 2'097'151;  // largest L a reader accepts

// One frame. Fails when the record cannot be written as JSON or the frame would be longer than
// a reader accepts (it could never be read back).
Result<std::string> encodeRec(const jrec& r);

struct parsedLog {
  std::vector<jrec> recs;  // in file order
  int64_t skipped = 0;     // bytes that belong to no good frame
  int64_t tail = 0;        // of them, a cut frame at the end: what a crash during a write leaves
};
// Every frame of a segment that passes its checks. A bad frame costs its own bytes and the scan
// goes on, so a torn or damaged frame hides nothing after it; bytes inside a bad frame's inline
// content are never taken for frames while its header still says where it ends. Without such a
// header the scan goes on byte by byte.
parsedLog parseLog(std::string_view seg);

uint32_t crc32of(std::string_view b);

}  // namespace lv
