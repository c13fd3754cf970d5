// Chunk bytes on disk: one file per (drive, hash) under <data>/chunks/<drive id>/<hh>/<hash>,
// written to a ".tmp" sibling and renamed into place, so a reader never sees half a chunk.
// The drive id (not its name) names the directory, so no outside text reaches a file path.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace lv::localdrive {

// 64 lowercase hexadecimal digits.
bool isHex64(std::string_view s);

class ChunkFiles {
 public:
  Error init(const std::string& dataDir);
  std::string path(int64_t drive, std::string_view hex) const;
  // The error carries the errno (ENOSPC when the disk is full).
  Error write(int64_t drive, std::string_view hex, std::string_view bytes) const;
  // Size of the stored chunk, -1 when absent.
  int64_t size(int64_t drive, std::string_view hex) const;
  Error read(int64_t drive, std::string_view hex, uint64_t off, uint64_t len,
             std::string* out) const;

 private:
  std::string root_;
};

}  // namespace lv::localdrive
