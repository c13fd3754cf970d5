// Node: one inode of the mounted tree. The node layer derives from it and implements the
// operations; the bridge keeps the bookkeeping embedded in it (stable number and file type, the
// parent link and name, children by name, lookup and open counts).
//
// A node gets its number only through InodeTree::newInode (the root is 1). Operations run
// concurrently, on many threads, and the bridge holds none of its locks while calling them; a
// node may call the bookkeeping accessors (path, child, ...) while holding its own mutex.
//
// Error results are errno values (0 = success). Beware: the kernel remembers ENOSYS from open,
// opendir, create, flush and fsync as "not implemented" for the whole mount.
#pragma once

#include <sys/stat.h>

#include <cerrno>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "fusebridge/types.h"

namespace lv::fusebridge {

class InodeTree;
class Node;

// Pins a node in the tree while held (a node nobody references is dropped). newInode answers one;
// an EntryOut carries it back to the bridge, which turns it into a counted lookup.
class InodeRef {
 public:
  InodeRef() = default;
  InodeRef(const InodeRef& o);
  InodeRef(InodeRef&& o) noexcept;
  InodeRef& operator=(InodeRef o) noexcept;
  ~InodeRef();

  Node* get() const { return n_.get(); }
  Node* operator->() const { return n_.get(); }
  explicit operator bool() const { return n_ != nullptr; }
  const std::shared_ptr<Node>& shared() const { return n_; }
  // The node as the node layer's own type (the caller knows which type it made).
  template <class T>
  T* as() const {
    return static_cast<T*>(n_.get());
  }

 private:
  friend class InodeTree;
  explicit InodeRef(std::shared_ptr<Node> n) : n_(std::move(n)) {}  // pin already taken
  std::shared_ptr<Node> n_;
};

// Answer of every node operation that hands the kernel an inode.
struct EntryOut {
  InodeRef node;                             // from InodeTree::newInode
  Attr attr;                                 // attr.ino is set to node's number by the bridge
  uint64_t generation = 0;
  double entryTimeout = kDefaultTimeout;     // seconds; unset means the bridge's ttl
  double attrTimeout = kDefaultTimeout;
};

class Node {
 public:
  Node() = default;
  virtual ~Node() = default;
  Node(const Node&) = delete;
  Node& operator=(const Node&) = delete;

  // ---- bookkeeping, answered by the tree ----
  uint64_t ino() const { return ino_; }
  uint32_t type() const { return type_; }  // file type bits (S_IFDIR, S_IFREG, ...)
  bool isDir() const { return S_ISDIR(type_); }
  bool isRoot() const { return ino_ == 1; }
  InodeTree* tree() const { return tree_; }
  // Names from the mount root joined by "/": "" for the root and for a node no longer reachable.
  std::string path() const;
  std::shared_ptr<Node> child(std::string_view name) const;
  std::shared_ptr<Node> parent() const;

  // ---- operations the node layer implements ----
  virtual int Lookup(const Context& c, std::string_view name, EntryOut* out) { return ENOTDIR; }
  virtual int Getattr(const Context& c, FileHandle* h, AttrOut* out) = 0;
  virtual int Setattr(const Context& c, FileHandle* h, const SetattrIn& in, AttrOut* out) {
    return EROFS;
  }
  virtual int Open(const Context& c, int flags, OpenOut* out) { return 0; }
  virtual int Create(const Context& c, std::string_view name, int flags, uint32_t mode,
                     EntryOut* entry, OpenOut* out) {
    return EROFS;
  }
  // *n is the number of bytes placed in buf (fewer than size at the end of the file).
  virtual int Read(const Context& c, FileHandle* h, char* buf, size_t size, int64_t off,
                   size_t* n) {
    return EINVAL;
  }
  virtual int Write(const Context& c, FileHandle* h, const char* data, size_t size, int64_t off,
                    size_t* n) {
    return EROFS;
  }
  virtual int Flush(const Context& c, FileHandle* h) { return 0; }
  // Also called for directories (the kernel's fsyncdir), with the directory's handle.
  virtual int Fsync(const Context& c, FileHandle* h, bool datasync) { return 0; }
  virtual int Release(const Context& c, FileHandle* h) { return 0; }
  virtual int Mkdir(const Context& c, std::string_view name, uint32_t mode, EntryOut* out) {
    return EROFS;
  }
  virtual int Mknod(const Context& c, std::string_view name, uint32_t mode, uint64_t rdev,
                    EntryOut* out) {
    return EROFS;
  }
  virtual int Symlink(const Context& c, std::string_view target, std::string_view name,
                      EntryOut* out) {
    return EROFS;
  }
  virtual int Readlink(const Context& c, std::string* target) { return EINVAL; }
  virtual int Unlink(const Context& c, std::string_view name) { return EROFS; }
  virtual int Rmdir(const Context& c, std::string_view name) { return EROFS; }
  // newParent is a directory node of the same tree; flags are kRenameNoReplace/kRenameExchange.
  virtual int Rename(const Context& c, std::string_view name, Node* newParent,
                     std::string_view newName, uint32_t flags) {
    return EROFS;
  }
  virtual int Opendir(const Context& c, int flags, OpenOut* out) { return 0; }
  // The whole listing, without "." and "..", in the order it is to be shown.
  virtual int Readdir(const Context& c, FileHandle* h, std::vector<DirEntry>* out) {
    return ENOTDIR;
  }
  // Attributes of one listed name for a listing with attributes; the default looks the name up.
  virtual int Readdirplus(const Context& c, const DirEntry& e, EntryOut* out) {
    return Lookup(c, e.name, out);
  }
  virtual int Releasedir(const Context& c, FileHandle* h) { return 0; }
  virtual int Statfs(const Context& c, StatfsOut* out) { return 0; }
  // The attribute's value in *value; the bridge handles the size probing of the caller.
  virtual int Getxattr(const Context& c, std::string_view name, std::string* value) {
    return ENODATA;
  }

 private:
  friend class InodeTree;
  // Set once by the tree before the node becomes visible to others; immutable afterwards.
  uint64_t ino_ = 0;
  uint32_t type_ = 0;
  InodeTree* tree_ = nullptr;

  // Guarded by the tree's mutex.
  Node* parent_ = nullptr;
  std::string name_;
  std::map<std::string, Node*, std::less<>> children_;
  uint64_t nlookup_ = 0;
  uint64_t opens_ = 0;
  uint64_t pins_ = 0;
  bool inTable_ = false;
};

}  // namespace lv::fusebridge
