// stageFile: the local staging buffer of a file being written, owned by its node. This is the
// part the attribute code reads (size, modification time); writing and spilling to disk come with
// the open-file operations.
//
// Not thread-safe: every call is made with the owning node's mutex held.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace lv {

class stageFile {
 public:
  explicit stageFile(std::string dir) : dir(std::move(dir)) {}

  int64_t Size() const { return static_cast<int64_t>(mem.size()); }
  std::chrono::system_clock::time_point ModTime() const { return mtime; }

  const std::string dir;  // where a spill file goes
  std::string mem;        // the content while in memory
  std::chrono::system_clock::time_point mtime = std::chrono::system_clock::now();
};

}  // namespace lv
