// InodeTree: the bridge's inode bookkeeping over the node layer's numbers. It maps inode numbers to
// nodes, keeps each node's parent link and name and each directory's children by name as lookups,
// renames and removals go, counts the kernel's lookups (nlookup) and open handles, and drops a node
// once nothing references it: no lookups, no open handles, no pins (InodeRef) and no linked
// children. The root (number 1) is never dropped. It also routes kernel notifications.
//
// Thread-safe. Its mutex is a leaf: the tree never calls into the node layer while holding it, so
// the node layer may call it while holding its own locks. Nodes dropped are destroyed after the
// mutex is released.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "fusebridge/node.h"
#include "fusebridge/notify.h"

namespace lv::fusebridge {

class InodeTree {
 public:
  static constexpr uint64_t kRootIno = 1;

  explicit InodeTree(std::shared_ptr<Node> root);
  ~InodeTree();
  InodeTree(const InodeTree&) = delete;
  InodeTree& operator=(const InodeTree&) = delete;

  Node* root() const { return root_.get(); }
  const std::shared_ptr<Node>& rootShared() const { return root_; }

  // The node of inode number ino with file type `type` (S_IFDIR, ...): the one the tree already
  // holds under that number (fresh is then unused), else fresh, which gets the number and type.
  // The answer is pinned until the InodeRef goes; number 1 answers the root. Number 0, or a fresh
  // node already numbered, gives an empty ref. InodeRefs must not outlive the tree.
  InodeRef newInode(std::shared_ptr<Node> fresh, uint64_t ino, uint32_t type);

  std::shared_ptr<Node> find(uint64_t ino) const;
  std::shared_ptr<Node> child(const Node* parent, std::string_view name) const;
  std::shared_ptr<Node> parentOf(const Node* n) const;
  std::string path(const Node* n) const;
  // From the root, child by child ("" or "/" is the root; empty components are skipped); null
  // when a component is not in the tree.
  std::shared_ptr<Node> walk(std::string_view path) const;

  // ---- counts, mostly for tests and diagnostics ----
  uint64_t lookups(uint64_t ino) const;
  uint64_t opens(uint64_t ino) const;
  size_t size() const;  // nodes held, the root included

  // ---- bookkeeping done by the raw interface ----
  // `child` was handed to the caller under (parent, name): link it there and count one lookup.
  void learned(Node* parent, std::string_view name, Node* child);
  // Count one lookup of a node handed out without a name (none of the above apply).
  void counted(Node* n);
  void forget(uint64_t ino, uint64_t nlookup);
  void removed(Node* parent, std::string_view name);
  void renamed(Node* parent, std::string_view name, Node* newParent, std::string_view newName,
               bool exchange);
  void opened(Node* n);
  void closed(Node* n);

  // ---- notifications ----
  void setNotifier(std::shared_ptr<Notifier> n);
  bool hasKernel() const;
  int notifyEntry(uint64_t parent, std::string_view name);
  // off 0 and len 0 drop all cached content; a negative off drops only the attributes.
  int notifyInode(uint64_t ino, int64_t off = 0, int64_t len = 0);
  void recordNotices(bool on);
  std::vector<Notice> notices() const;

 private:
  friend class InodeRef;
  using Graveyard = std::vector<std::shared_ptr<Node>>;

  void pin(Node* n);
  void unpin(Node* n);
  void maybeDropLocked(Node* n, Graveyard* g);
  void detachLocked(Node* n, Graveyard* g);
  void attachLocked(Node* parent, std::string_view name, Node* n, Graveyard* g);
  bool isAncestorLocked(const Node* a, const Node* n) const;
  std::string pathLocked(const Node* n) const;
  std::shared_ptr<Node> sharedLocked(const Node* n) const;

  std::shared_ptr<Node> root_;

  mutable std::mutex mu_;  // guards table_ and every node's bookkeeping fields
  std::unordered_map<uint64_t, std::shared_ptr<Node>> table_;

  mutable std::mutex nmu_;  // guards notifier_, record_, notices_
  std::shared_ptr<Notifier> notifier_;
  bool record_ = false;
  std::vector<Notice> notices_;
};

}  // namespace lv::fusebridge
