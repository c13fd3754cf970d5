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
  // A chunk written under a temporary name, hashed on the way (block by block, while each block
  // is still in the processor's cache): nothing is stored until commit renames it into place.
  struct Staged {
    std::string tmp;  // empty when the write failed
    std::string hex;  // SHA-256 of the bytes
  };
  // The error carries the errno (ENOSPC when the disk is full).
  Result<Staged> stageHashing(int64_t drive, std::string_view bytes) const;
  Error commit(int64_t drive, const Staged& s) const;
  void discard(const Staged& s) const;
  // Size of the stored chunk, -1 when absent.
  int64_t size(int64_t drive, std::string_view hex) const;
  Error read(int64_t drive, std::string_view hex, uint64_t off, uint64_t len,
             std::string* out) const;

 private:
  std::string root_;
};

}  // namespace lv::localdrive
