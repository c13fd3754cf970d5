// The write-back journal as the node layer sees it: the entry points of the name operations, the
// pending-change questions and the waits. Only the write-back mode (fsops/write_back.h) holds
// one; without write-back there is no journal at all.
//
// Errors are local error numbers. Implementations may block in the waits; they never call back
// into a node's operations.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "drive/meta.h"
#include "metadata/listing.h"

namespace lv {

class node;

struct nodeJournal {
  virtual ~nodeJournal() = default;

  // --- pending changes ---
  // The entry a pending record shows for path; found false when nothing is pending there.
  virtual entryAns pending(const std::string& path) = 0;
  // Changes are pending at or below dir.
  virtual bool hasUnder(const std::string& dir) = 0;
  // Drops changes to path not sent yet; *local: what it dropped was a file that existed only
  // locally. An error when the drop could not be recorded (nothing was dropped).
  virtual int cancel(const std::string& path, bool* local) = 0;
  // The sequence number of the journal record holding m's content (m.pr), 0 for none.
  virtual int64_t pendingSeq(const Meta& m) = 0;

  // --- waits (return at once when nothing is pending) ---
  // Each also makes the landings it waited for durable, for a caller that changes the drive
  // itself next.
  virtual void waitPath(const std::string& path) = 0;
  virtual void waitUnder(const std::string& dir) = 0;
  // As waitUnder, for a caller that only needs the changes on the drive.
  virtual void waitUnderLanded(const std::string& dir) = 0;
  virtual void waitDeps(const std::string& from, const std::string& to) = 0;
  // The version-control repository path lies in, or "" (lock-file barriers).
  virtual std::string gitRepo(const std::string& path) = 0;

  // --- entry points; each answers 0 or an error number ---
  virtual int mkdir(const std::string& path, uint32_t mode, uint32_t pid, MetaPtr* out) = 0;
  virtual int symlink(const std::string& path, const std::string& target, MetaPtr* out) = 0;
  // gone: the entry the delete removes, as the caller looked it up.
  virtual int unlink(const std::string& path, const Meta& gone, uint32_t pid) = 0;
  virtual int rename(const std::string& from, const std::string& to, const MetaPtr& entry,
                     bool barrier, uint32_t pid, MetaPtr* out) = 0;
  // Moves a queued write of a never-uploaded file to `to`, over the entry there (null for
  // none); *moved says whether it did.
  virtual int moveLocal(const std::string& from, const std::string& to, const MetaPtr& over,
                        bool* moved) = 0;
  virtual int rmdir(const std::string& dir, const Meta& gone) = 0;
  // Cancels the creation of dir while it has not left the journal; true when it did.
  virtual bool rmdirLocal(const std::string& dir) = 0;

  // --- files ---
  // Takes the staged content of n (its mu held by the caller) as the save of path; 0 or EIO.
  // durable: answers once the save is on stable storage (an fsync), not only in the log.
  virtual int write(node& n, const std::string& path, bool durable) = 0;
  // An attribute change of a file nobody writes: mode when set, mtime and atime when not 0
  // (milliseconds). *out is the entry with the new attributes.
  virtual int attr(const std::string& path, const MetaPtr& cur, std::optional<uint32_t> mode,
                   int64_t mtime, int64_t atime, MetaPtr* out) = 0;
  // Makes everything logged so far durable; 0 or an error number.
  virtual int sync() = 0;
};

}  // namespace lv
