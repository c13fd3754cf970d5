// What the file-system core calls in layers built on top of it. Each is optional: a null pointer
// in FS means the layer is absent and the core behaves as described at each method.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "metadata/event.h"
#include "metadata/listing.h"

namespace lv {

class doneSignal;  // metadata/fs.h

// The write-back journal's view of pending changes. Absent: nothing is pending.
struct journalView {
  virtual ~journalView() = default;
  // A landing generation to hand back to overlay for a listing fetched after this call.
  virtual int64_t mark() = 0;
  // Applies pending and recently landed changes to a listing fetched from the drive.
  // Called with FS::mu held; takes the journal's own lock inside.
  virtual void overlay(const std::string& dir, Listing& entries, int64_t gen) = 0;
  // The directory exists only in the journal so far.
  virtual bool localDir(const std::string& dir) = 0;
  // The directory's own creation waits in the journal: the drive has not answered for it, so
  // it holds exactly what the journal shows in it, and its listing needs no request.
  virtual bool madeHere(const std::string& /*dir*/) { return false; }
  // What the journal says about one path; found false when it has nothing to say.
  virtual entryAns pending(const std::string& path) = 0;
};

// The content layer: listed small-file contents and tree read-ahead. Absent: listed contents
// are dropped and no tree read-ahead starts.
struct readAhead {
  virtual ~readAhead() = default;
  // Keeps the content a listing carried for a regular file (m.Data) in the content cache.
  virtual void keepListed(const Meta& m) = 0;
  // dir or one of its ancestors is the root of a tree read-ahead already started.
  // Called with FS::mu held.
  virtual bool coveredLocked(const std::string& dir) = 0;
  // The tree read-ahead at root; runs in a background task started by the core.
  virtual void fetchTree(const std::string& root) = 0;
  // A tree read-ahead running now may still bring dir's listing: the signal closes when its
  // next page is in the cache or it ends. Null when none will. Called with FS::mu held, for a
  // dir without a cache record.
  virtual std::shared_ptr<doneSignal> treeComingLocked(const std::string& dir) = 0;
};

// The content cache's side of listed entries changing: the content a file no longer has is the
// first to go when room is needed. Absent: eviction goes by use alone.
struct contentUse {
  virtual ~contentUse() = default;
  // A listed entry was replaced by now, or removed (now null). Called with FS::mu held; takes
  // only the cache's own leaf lock.
  virtual void replaced(const Meta& was, const Meta* now) = 0;
};

// The mounted tree as the kernel sees it, for notify. The mount implements it over the FUSE
// library's inode tree and kernel channel. Absent (nothing mounted): notify does nothing.
struct notifyTarget {
  virtual ~notifyTarget() = default;
  static constexpr uint64_t kRoot = 1;
  // Inode of the child `name` of directory inode parent in the library's tree; 0 when unknown.
  virtual uint64_t child(uint64_t parent, const std::string& name) = 0;
  // Notes that a drive node's content may have changed (its changedAt becomes now); does
  // nothing for an inode that is not a drive node. Takes only the node's own lock.
  virtual void markChanged(uint64_t ino) = 0;
  // The library has a kernel channel (the FUSE route); the NFS route has none.
  virtual bool hasChannel() = 0;
  // Kernel: forget the directory entry (parent, name).
  virtual void invalEntry(uint64_t parent, const std::string& name) = 0;
  // Kernel: forget the inode's attributes and all of its cached content.
  virtual void invalInode(uint64_t ino) = 0;
};

// The encrypted drive's side of the change feed. Used only while API::crypt is set.
struct feedCrypt {
  virtual ~feedCrypt() = default;
  // Starts a reload of the drive key with the cipher state in use; returns at once.
  virtual void rekey() = 0;
  // Turns an event into clear paths in place; false drops it (a "rekey" event, the re-key
  // marker, a path that does not decrypt).
  virtual bool decEvent(event& ev) = 0;
};

}  // namespace lv
