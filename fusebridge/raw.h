// RawFS: the raw request interface over an InodeTree, keyed by inode numbers and file handle ids
// as the kernel's FUSE requests are. The kernel binding calls it for every request; the NFS
// adapter calls it directly, without any kernel. Every answer that hands out an inode counts one
// lookup of it (undone only by forget), every successful open/create/opendir gives a handle id
// that stays valid until its release/releasedir.
//
// Results are errno values (0 = success). An unknown inode number gives ESTALE; an unknown file
// handle, or one opened on another inode, EBADF. Attributes leave the bridge with the owner filled
// in where the node layer left none and the permission bits exactly as the node layer gave them.
// Thread-safe. No lock of the bridge is held while a node operation runs, except a directory
// handle's own lock while that handle's listing is read (requests on one handle take turns).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "fusebridge/handles.h"
#include "fusebridge/node.h"
#include "fusebridge/tree.h"
#include "fusebridge/types.h"

namespace lv::fusebridge {

struct RawOptions {
  double entryTimeout = 1;     // seconds, where the node layer sets none
  double attrTimeout = 1;      // seconds, where the node layer sets none
  double negativeTimeout = 1;  // seconds the kernel may remember a missing name
  uint32_t uid = 0;            // owner of entries that carry none
  uint32_t gid = 0;
};

// Receives the entries of a listing one by one with the offset that resumes after the entry;
// answers false when it has no room for this entry (it is then offered again on the next call).
using DirSink = std::function<bool(const DirEntry& d, uint64_t next)>;
// The same with attributes; e is null for "." and ".." and for names whose lookup failed.
// Each entry taken with e counts one lookup of e->ino.
using DirPlusSink = std::function<bool(const DirEntry& d, const EntryParam* e, uint64_t next)>;

class RawFS {
 public:
  RawFS(InodeTree& tree, RawOptions opts);
  RawFS(const RawFS&) = delete;
  RawFS& operator=(const RawFS&) = delete;

  InodeTree& tree() { return tree_; }
  const RawOptions& options() const { return opts_; }
  size_t openHandles() const { return handles_.size(); }

  int lookup(const Context& c, uint64_t parent, std::string_view name, EntryParam* out);
  void forget(uint64_t ino, uint64_t nlookup);
  int getattr(const Context& c, uint64_t ino, uint64_t fh, AttrOut* out);
  int setattr(const Context& c, uint64_t ino, const SetattrIn& in, AttrOut* out);
  // out->fh is the new handle id; out->handle is left empty.
  int open(const Context& c, uint64_t ino, int flags, OpenOut* out);
  int create(const Context& c, uint64_t parent, std::string_view name, int flags, uint32_t mode,
             EntryParam* entry, OpenOut* out);
  int read(const Context& c, uint64_t ino, uint64_t fh, int64_t off, char* buf, size_t size,
           size_t* n);
  int write(const Context& c, uint64_t ino, uint64_t fh, int64_t off, const char* data,
            size_t size, size_t* n);
  int flush(const Context& c, uint64_t ino, uint64_t fh);
  // fh may be a file or a directory handle, or 0.
  int fsync(const Context& c, uint64_t ino, uint64_t fh, bool datasync);
  int release(const Context& c, uint64_t ino, uint64_t fh);
  int mkdir(const Context& c, uint64_t parent, std::string_view name, uint32_t mode,
            EntryParam* out);
  int mknod(const Context& c, uint64_t parent, std::string_view name, uint32_t mode,
            uint64_t rdev, EntryParam* out);
  int symlink(const Context& c, uint64_t parent, std::string_view target, std::string_view name,
              EntryParam* out);
  int readlink(const Context& c, uint64_t ino, std::string* target);
  int unlink(const Context& c, uint64_t parent, std::string_view name);
  int rmdir(const Context& c, uint64_t parent, std::string_view name);
  int rename(const Context& c, uint64_t parent, std::string_view name, uint64_t newParent,
             std::string_view newName, uint32_t flags);
  int opendir(const Context& c, uint64_t ino, int flags, OpenOut* out);
  // Lists "." and ".." first, then the node's entries, from offset off (0 = the start; an offset
  // is the `next` of the last entry taken). With a directory handle the listing is read at offset
  // 0 and kept for the later offsets; with fh 0 every call reads it afresh.
  int readdir(const Context& c, uint64_t ino, uint64_t fh, uint64_t off, const DirSink& sink);
  int readdirplus(const Context& c, uint64_t ino, uint64_t fh, uint64_t off,
                  const DirPlusSink& sink);
  int releasedir(const Context& c, uint64_t ino, uint64_t fh);
  int statfs(const Context& c, uint64_t ino, StatfsOut* out);
  // The whole value; fitting it to the caller's buffer (length probe, ERANGE) is the caller's.
  int getxattr(const Context& c, uint64_t ino, std::string_view name, std::string* value);

 private:
  int node(uint64_t ino, std::shared_ptr<Node>* n) const;
  int handle(uint64_t ino, uint64_t fh, std::shared_ptr<OpenFile>* f) const;
  void fillAttr(const Node& n, Attr* a) const;
  // Checks and counts an entry answer; 0 or EIO for a malformed one.
  int entry(Node* parent, std::string_view name, EntryOut* e, EntryParam* out, bool count);
  int dirFor(uint64_t ino, uint64_t fh, std::shared_ptr<Node>* dir,
             std::shared_ptr<OpenFile>* f) const;
  int listing(const Context& c, Node* n, FileHandle* h, std::vector<DirEntry>* all);

  InodeTree& tree_;
  const RawOptions opts_;
  HandleTable handles_;
};

}  // namespace lv::fusebridge
