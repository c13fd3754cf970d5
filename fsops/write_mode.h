// writeMode: how the node layer's name and file operations reach the drive, chosen once per
// mount by nodeFS. writeThrough sends each change and returns the drive's answer; writeBack
// records the change in the journal and returns, and takes writeThrough's flows for lock files
// (lockFile) once the changes they depend on have landed, since programs use those as locks.
//
// A node operation makes the checks both modes share before it calls in, and brings the
// directory cache up to date after, unless a method says it does so itself. No method is called
// with FS::mu held; the file methods are called with the node's mu held, unless said otherwise.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/strings.h"
#include "drive/meta.h"
#include "metadata/listing.h"

namespace lv {

class node;

// A name handled synchronously in either mode: one that ends in ".lock".
inline bool lockFile(std::string_view path) { return endsWith(path, ".lock"); }

// A rename after the checks both modes share.
struct renameArgs {
  std::string from, to;        // drive paths
  std::string fromDir, toDir;  // their parents
  entryAns src;                // from, looked up; found
  entryAns tgt;                // to, looked up; ENOENT when nothing is there
  bool isDir = false;          // src is a directory
  uint32_t pid = 0;            // the caller's process
};

// An attribute change of a file nobody writes; an unset field stays as it is.
struct attrChange {
  std::optional<uint32_t> mode;
  std::optional<int64_t> mtime;  // milliseconds
  std::optional<int64_t> atime;
};

class writeMode {
 public:
  virtual ~writeMode() = default;

  // --- names; each answers 0 or an error number ---
  // Makes the directory p; *out is its entry.
  virtual int mkdir(const std::string& p, uint32_t mode, uint32_t pid, MetaPtr* out) = 0;
  // Removes the directory d.
  virtual int rmdir(const std::string& d) = 0;
  // Removes p, the child called name of the directory node dir, and marks its node unlinked.
  virtual int unlink(node& dir, std::string_view name, const std::string& p, uint32_t pid) = 0;
  // Renames, the directory cache included.
  virtual int rename(renameArgs r) = 0;
  // Makes the symbolic link p; *out is its entry.
  virtual int symlink(const std::string& p, const std::string& target, MetaPtr* out) = 0;
  // Returns once the changes recorded at p and at the directories above it have reached the
  // drive: a name made there on the drive at once (a device node, a lock file) must not
  // overtake them.
  virtual void settle(const std::string& p) = 0;

  // --- files ---
  // An exclusive create, other than a lock file, is saved to the drive at close, not recorded.
  virtual bool exclusiveDirect() const = 0;
  // Saves n's dirty stage as the content of p (not a name that is never saved); durable: on
  // stable storage before the answer (an fsync), not only recorded.
  virtual int save(node& n, const std::string& p, bool durable) = 0;
  // The kernel's fsync of n, file or directory; called without n's mu.
  virtual int fsync(node& n) = 0;
  // Changes the attributes of p, a file nobody writes (not the root); *out is the new entry.
  virtual int attr(const std::string& p, const attrChange& a, MetaPtr* out) = 0;
  // The sequence number of the journal record holding m's content, 0 for none.
  virtual int64_t pendingSeq(const Meta& m) = 0;
};

}  // namespace lv
