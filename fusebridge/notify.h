// Kernel notifications: tell the kernel to forget a directory entry or an inode's cached
// attributes and content. The kernel binding installs a Notifier while mounted; without one the
// tree answers 0 and, when asked to, records each notice (tests).
//
// Never send a notification from inside a request handler: the kernel may wait for that very
// request before it takes the notice. Send it from a task of its own.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace lv::fusebridge {

class Notifier {
 public:
  virtual ~Notifier() = default;
  // errno results; an entry or inode the kernel does not hold is not an error (0).
  virtual int invalEntry(uint64_t parent, std::string_view name) = 0;
  virtual int invalInode(uint64_t ino, int64_t off, int64_t len) = 0;
};

// One recorded notice: an entry (parent, name) or an inode (ino, off, len).
struct Notice {
  enum Kind { kEntry, kInode } kind = kEntry;
  uint64_t ino = 0;  // the parent for an entry
  std::string name;
  int64_t off = 0;
  int64_t len = 0;
  bool operator==(const Notice&) const = default;
};

}  // namespace lv::fusebridge
