// Content-defined chunking: a gear-hash cut-point search with a strict test up to 1 MiB into a
// piece and a loose one up to 4 MiB, so that an edit moves only the cuts near it, and the
// splitter that cuts a whole content into pieces named by their SHA-256.
//
// Pure functions; the splitter hashes finished pieces on helper threads of its own, which end
// before it returns. The reader must allow concurrent reads at offsets.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/sha256.h"  // sha256Hex, the form of a piece's Hash

namespace lv {

using gearTable = std::array<uint32_t, 256>;

inline constexpr size_t kCdcMin = 256 << 10;      // bytes before it are never tested
inline constexpr size_t kCdcStrictEnd = 1 << 20;  // strict test below, loose test above
inline constexpr size_t kCdcMax = 4 << 20;        // largest piece
inline constexpr uint32_t kCdcStrict = 1024;      // cut when the hash is below
inline constexpr uint32_t kCdcLoose = 16384;
inline constexpr size_t kCdcBuffer = 8 << 20;     // the splitter's read buffer
inline constexpr int64_t kInlineMax = 65536;      // larger content is chunked

// The table of plain drives, built once when the program starts.
const gearTable& defaultGear();

struct cdcPiece {
  int64_t Off = 0;
  int64_t Len = 0;
  std::string Hash;  // SHA-256 of the piece's bytes, 64 lowercase hex digits
  bool operator==(const cdcPiece&) const = default;
};

// What a read at an offset gave: fewer bytes than asked come with an error, an end-of-file error
// (isEof) when the content ends first.
struct ioN {
  size_t n = 0;
  Error err;
};

Error eofError();
bool isEof(const Error& e);

// Content read at offsets. ReadAt may be called from several threads at once.
class readerAt {
 public:
  virtual ~readerAt() = default;
  virtual ioN ReadAt(std::span<char> buf, int64_t off) = 0;
};

// r from a fixed offset on (r must outlive it).
class offsetReader final : public readerAt {
 public:
  offsetReader(readerAt& r, int64_t base) : r_(r), base_(base) {}
  ioN ReadAt(std::span<char> buf, int64_t off) override { return r_.ReadAt(buf, base_ + off); }

 private:
  readerAt& r_;
  int64_t base_;
};

// A reader over bytes held in memory (they must outlive it).
class bytesReader final : public readerAt {
 public:
  explicit bytesReader(std::string_view b) : b_(b) {}
  ioN ReadAt(std::span<char> buf, int64_t off) override;

 private:
  std::string_view b_;
};

// Length of the first piece of b.
size_t cdcCutG(std::span<const uint8_t> b, const gearTable& g);
inline size_t cdcCutG(std::string_view b, const gearTable& g) {
  return cdcCutG(std::span(reinterpret_cast<const uint8_t*>(b.data()), b.size()), g);
}

// The pieces covering bytes 0 to size of r, in order, or the reader's error.
Result<std::vector<cdcPiece>> cdcSplitG(readerAt& r, int64_t size, const gearTable& g);
// The same with at most maxHelpers helper threads (0: all on the caller's thread).
Result<std::vector<cdcPiece>> cdcSplitG(readerAt& r, int64_t size, const gearTable& g,
                                        int maxHelpers);

}  // namespace lv
