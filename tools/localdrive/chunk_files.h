// Chunk bytes on disk: one file per (drive, hash) under <data>/chunks/<drive id>/<hh>/<hash>,
// written to a ".tmp" file and renamed into place, so a reader never sees half a chunk.
// The drive id (not its name) names the directory, so no outside text reaches a file path.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <openssl/types.h>

#include "base/error.h"

namespace lv::localdrive {

// 64 lowercase hexadecimal digits.
bool isHex64(std::string_view s);

class ChunkFiles {
 public:
  ChunkFiles();
  ~ChunkFiles();  // removes the spare files not taken
  ChunkFiles(const ChunkFiles&) = delete;
  ChunkFiles& operator=(const ChunkFiles&) = delete;

  Error init(const std::string& dataDir);
  std::string path(int64_t drive, std::string_view hex) const;
  // A chunk written under a temporary name: nothing is stored until commit renames it into
  // place. The errors carry the errno (ENOSPC when the disk is full).
  struct Staged {
    std::string tmp;  // empty when the write failed
    std::string hex;  // the chunk's name
  };
  // Bytes named by the caller (sealed pieces; pieces already hashed).
  Result<Staged> stage(int64_t drive, std::string_view hex, std::string_view bytes) const;
  // Hashed on the way (block by block, while each block is still in the processor's cache).
  Result<Staged> stageHashing(int64_t drive, std::string_view bytes) const;
  Error commit(int64_t drive, const Staged& s) const;
  void discard(const Staged& s) const;
  // Removes a stored chunk; an absent one is no error.
  Error remove(int64_t drive, std::string_view hex) const;
  // Removes temporary files and every chunk file that `recorded` disowns; answers how many
  // went. Only for start-up: it would race with uploads in flight.
  int sweep(const std::function<bool(int64_t drive, std::string_view hex)>& recorded) const;
  // Size of the stored chunk, -1 when absent.
  int64_t size(int64_t drive, std::string_view hex) const;
  Error read(int64_t drive, std::string_view hex, uint64_t off, uint64_t len,
             std::string* out) const;

 private:
  Result<Staged> stageWith(int64_t drive, std::string_view bytes, EVP_MD_CTX* md) const;

  std::string root_;
  // Empty temporary files made ahead in <data>/spare by a thread of their own, once pieces are
  // stored: making a file costs far more than opening one on a file system with much churn
  // (0.7 ms against a few microseconds here), and need not be on an upload's way.
  struct spares;
  std::unique_ptr<spares> spares_;
};

}  // namespace lv::localdrive
