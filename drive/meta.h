// The drive's records: Meta describes one file, directory or link; Chunk one piece of a chunked
// file. A Meta is shared by pointer (MetaPtr) between the directory cache, nodes and journal
// records; once a cache holds it, it is replaced by a fresh copy, never changed in place.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"

namespace lv {

struct jrec;  // a journal record; owned by the journal

struct Chunk {
  std::string Key;  // chunkPrefix + "/c/" + SHA-256 hex of the piece
  int64_t Size = 0;
  bool operator==(const Chunk&) const = default;
};

struct Meta {
  int64_t ID = 0;  // 0: exists only locally
  std::string Path;
  std::string Kind;  // "f", "d", "l", "p", "s", "c", "b"; anything else reads as "f"
  uint32_t Mode = 0;  // permission bits only
  int64_t Size = 0;   // device number for "c" and "b"
  int64_t Version = 0;
  std::vector<Chunk> Chunks;
  std::string Hash;
  bool Inline = false;
  int64_t Mtime = 0;  // ms since the epoch
  int64_t Ctime = 0;
  int64_t Atime = 0;  // 0: not recorded
  std::string Data;   // inline content or link target (bytes)
  std::string Errno;
  std::string Parent;
  bool Own = false;

  // In memory only; never encoded.
  uint64_t tmpIno = 0;
  bool gone = false;
  std::shared_ptr<jrec> pr;
  bool linkFile = false;

  bool Merged = false;
  int64_t Saved = 0;
  int64_t Overwrote = 0;

  bool isDir() const { return Kind == "d"; }
  bool isLink() const { return Kind == "l"; }
  // Empty and unknown kinds are regular files.
  bool isFile() const {
    return Kind != "d" && Kind != "l" && Kind != "p" && Kind != "s" && Kind != "c" && Kind != "b";
  }
};

using MetaPtr = std::shared_ptr<const Meta>;

nlohmann::json encodeChunk(const Chunk& c);
Result<Chunk> decodeChunk(const nlohmann::json& j);

nlohmann::json encodeMeta(const Meta& m);
// Members absent or null keep their zero value; unknown members are ignored; a member of the wrong
// type is an error naming it.
Result<Meta> decodeMeta(const nlohmann::json& j);
Result<Meta> parseMeta(std::string_view text);
Result<std::vector<Meta>> decodeMetaList(const nlohmann::json& j);

}  // namespace lv
