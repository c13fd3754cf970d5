/*
 * Keeps the table of live nodes and the links between parents and children, all under mu_. A node
 * enters through newInode with a pin, gets its place when learned() counts a lookup and links it,
 * and leaves once its lookups, opens, pins and children are all gone. Links are raw pointers,
 * turned back into owning ones by sharedLocked. Functions ending in Locked need mu_ held; nodes
 * they drop go into a Graveyard declared before the lock, so node destructors run after the unlock
 * and may call the tree. Notices use a separate mutex, nmu_.
 */
#include "fusebridge/tree.h"

#include <utility>

namespace lv::fusebridge {

namespace {
// Deeper than any real tree; a longer parent chain can only be a broken link, never walked on.
constexpr int kMaxDepth = 4096;
// Bounds the memory of a recording: later notices are still sent but no longer stored.
constexpr size_t kMaxNotices = 4096;
}  // namespace

// ---- InodeRef ----

InodeRef::InodeRef(const InodeRef& o) : n_(o.n_) {
  // o already pins the node, so it cannot be dropped before this second pin is taken.
  if (n_ && n_->tree()) n_->tree()->pin(n_.get());
}

// The pin moves with the pointer: o is left empty and its destructor unpins nothing, so no lock is
// needed.
InodeRef::InodeRef(InodeRef&& o) noexcept : n_(std::move(o.n_)) {}

InodeRef& InodeRef::operator=(InodeRef o) noexcept {
  // o was made by copy or move and brings its own pin. After the swap it carries the old node away
  // and unpins it, which also makes self-assignment harmless.
  std::swap(n_, o.n_);
  return *this;
}

InodeRef::~InodeRef() {
  if (n_ && n_->tree()) n_->tree()->unpin(n_.get());
}

// ---- Node accessors ----

std::string Node::path() const { return tree_ ? tree_->path(this) : std::string(); }

std::shared_ptr<Node> Node::child(std::string_view name) const {
  return tree_ ? tree_->child(this, name) : nullptr;
}

std::shared_ptr<Node> Node::parent() const { return tree_ ? tree_->parentOf(this) : nullptr; }

// ---- InodeTree ----

InodeTree::InodeTree(std::shared_ptr<Node> root) : root_(std::move(root)) {
  // The root is set up by hand and has no counts; maybeDropLocked exempts it instead.
  root_->ino_ = kRootIno;
  root_->type_ = S_IFDIR;
  root_->tree_ = this;
  root_->inTable_ = true;
  table_[kRootIno] = root_;
}

InodeTree::~InodeTree() {
  // Children point at parents by raw pointer; clear the links before the nodes go.
  Graveyard g;
  {
    // g takes a reference to each node, so clearing the table destroys none of them under the
    // lock. tree_ stays set in the nodes, so every InodeRef must be gone before the tree is.
    std::lock_guard<std::mutex> l(mu_);
    for (auto& [ino, n] : table_) {
      n->parent_ = nullptr;
      n->children_.clear();
      n->inTable_ = false;
      g.push_back(n);
    }
    table_.clear();
  }
}

InodeRef InodeTree::newInode(std::shared_ptr<Node> fresh, uint64_t ino, uint32_t type) {
  if (ino == 0) return InodeRef();
  std::lock_guard<std::mutex> l(mu_);
  auto it = table_.find(ino);
  // The number is already known: the existing node wins, and fresh and type are ignored. Callers
  // must go on with the node in the returned ref, not with the one they passed.
  if (it != table_.end()) {
    it->second->pins_++;
    return InodeRef(it->second);
  }
  if (!fresh || fresh->tree_) return InodeRef();  // a node belongs to one number of one tree
  fresh->ino_ = ino;
  // Drops the permission bits: S_IFREG | 0644 is stored as S_IFREG.
  fresh->type_ = type & S_IFMT;
  fresh->tree_ = this;
  fresh->inTable_ = true;
  // This is the pin the returned InodeRef adopts. Calling pin() here would lock mu_ a second time.
  fresh->pins_ = 1;
  table_[ino] = fresh;
  return InodeRef(std::move(fresh));
}

std::shared_ptr<Node> InodeTree::find(uint64_t ino) const {
  std::lock_guard<std::mutex> l(mu_);
  auto it = table_.find(ino);
  return it == table_.end() ? nullptr : it->second;
}

std::shared_ptr<Node> InodeTree::child(const Node* parent, std::string_view name) const {
  std::lock_guard<std::mutex> l(mu_);
  auto it = parent->children_.find(name);
  if (it == parent->children_.end()) return nullptr;
  return sharedLocked(it->second);
}

std::shared_ptr<Node> InodeTree::parentOf(const Node* n) const {
  std::lock_guard<std::mutex> l(mu_);
  return n->parent_ ? sharedLocked(n->parent_) : nullptr;
}

std::string InodeTree::path(const Node* n) const {
  std::lock_guard<std::mutex> l(mu_);
  return pathLocked(n);
}

std::string InodeTree::pathLocked(const Node* n) const {
  if (n == root_.get() || !n->inTable_) return "";
  // Names are gathered from the node upwards and joined in reverse: "c", "b", "a" becomes "a/b/c".
  // A chain that ends before the root means the node was unlinked, which gives "".
  std::vector<const std::string*> names;
  const Node* p = n;
  for (int depth = 0; p != root_.get(); depth++) {
    if (!p->parent_ || depth > kMaxDepth) return "";
    names.push_back(&p->name_);
    p = p->parent_;
  }
  std::string out;
  for (auto it = names.rbegin(); it != names.rend(); ++it) {
    if (!out.empty()) out += '/';
    out += **it;
  }
  return out;
}

std::shared_ptr<Node> InodeTree::walk(std::string_view path) const {
  std::lock_guard<std::mutex> l(mu_);
  const Node* n = root_.get();
  // Empty components are skipped, so "/a//b/" finds the same node as "a/b", and "" gives the root.
  // Only links already learned are followed; the node layer is not asked.
  size_t i = 0;
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view comp = path.substr(i, j - i);
    i = j + 1;
    if (comp.empty()) continue;
    auto it = n->children_.find(comp);
    if (it == n->children_.end()) return nullptr;
    n = it->second;
  }
  return sharedLocked(n);
}

std::shared_ptr<Node> InodeTree::sharedLocked(const Node* n) const {
  auto it = table_.find(n->ino_);
  // The pointer is compared as well as the number, because a number can be given to a new node
  // after the old one was dropped.
  return it != table_.end() && it->second.get() == n ? it->second : nullptr;
}

uint64_t InodeTree::lookups(uint64_t ino) const {
  std::lock_guard<std::mutex> l(mu_);
  auto it = table_.find(ino);
  return it == table_.end() ? 0 : it->second->nlookup_;
}

uint64_t InodeTree::opens(uint64_t ino) const {
  std::lock_guard<std::mutex> l(mu_);
  auto it = table_.find(ino);
  return it == table_.end() ? 0 : it->second->opens_;
}

size_t InodeTree::size() const {
  std::lock_guard<std::mutex> l(mu_);
  return table_.size();
}

bool InodeTree::isAncestorLocked(const Node* a, const Node* n) const {
  // A node counts as its own ancestor, so attachLocked also refuses to link a directory into
  // itself.
  for (int depth = 0; n && depth <= kMaxDepth; depth++, n = n->parent_) {
    if (n == a) return true;
  }
  return false;
}

void InodeTree::maybeDropLocked(Node* n, Graveyard* g) {
  // A node with children stays even when nothing else holds it, so their raw parent_ pointers
  // remain valid. Dropping a leaf can therefore release a whole chain: if a/b/c is held only
  // through c, then forgetting c drops c, b and a in turn.
  while (n && n != root_.get() && n->inTable_ && n->nlookup_ == 0 && n->opens_ == 0 &&
         n->pins_ == 0 && n->children_.empty()) {
    Node* parent = n->parent_;
    if (parent) {
      auto it = parent->children_.find(n->name_);
      if (it != parent->children_.end() && it->second == n) parent->children_.erase(it);
    }
    n->parent_ = nullptr;
    n->name_.clear();
    n->inTable_ = false;
    auto it = table_.find(n->ino_);
    if (it != table_.end() && it->second.get() == n) {
      // Moved, not released: the last reference may be this one, and the destructor must not run
      // under mu_.
      g->push_back(std::move(it->second));
      table_.erase(it);
    }
    n = parent;  // the parent may have been held only by this child
  }
}

void InodeTree::detachLocked(Node* n, Graveyard* g) {
  Node* parent = n->parent_;
  if (!parent) return;
  auto it = parent->children_.find(n->name_);
  if (it != parent->children_.end() && it->second == n) parent->children_.erase(it);
  n->parent_ = nullptr;
  n->name_.clear();
  // n no longer has a parent, so this call cannot climb; the old parent needs a call of its own.
  maybeDropLocked(n, g);
  maybeDropLocked(parent, g);
}

void InodeTree::attachLocked(Node* parent, std::string_view name, Node* n, Graveyard* g) {
  if (n == root_.get() || !n->inTable_ || !parent->inTable_) return;
  auto it = parent->children_.find(name);
  // The common case of a repeated lookup; the link is already right.
  if (it != parent->children_.end() && it->second == n) return;
  // A directory never goes below itself: that would make its path endless.
  if (isAncestorLocked(n, parent)) return;
  if (it != parent->children_.end()) {
    Node* old = it->second;  // the name now belongs to another inode
    parent->children_.erase(it);
    // Cleared before the drop below, so that dropping old cannot climb to parent and drop it just
    // before n is linked there.
    old->parent_ = nullptr;
    old->name_.clear();
    maybeDropLocked(old, g);
  }
  // A node has one parent and one name. An inode seen under a second name moves there, and path()
  // then gives the latest one.
  Node* oldParent = n->parent_;
  if (oldParent) {
    auto ot = oldParent->children_.find(n->name_);
    if (ot != oldParent->children_.end() && ot->second == n) oldParent->children_.erase(ot);
  }
  n->parent_ = parent;
  n->name_ = std::string(name);
  parent->children_.emplace(n->name_, n);
  // Done last, because until n has left it, oldParent still had a child. If it is the same as
  // parent, it has n as a child again.
  if (oldParent && oldParent != parent) maybeDropLocked(oldParent, g);
}

void InodeTree::learned(Node* parent, std::string_view name, Node* child) {
  Graveyard g;
  std::lock_guard<std::mutex> l(mu_);
  // Counted before linking, so the child is already held while other nodes may be dropped.
  child->nlookup_++;
  attachLocked(parent, name, child, &g);
}

void InodeTree::counted(Node* n) {
  std::lock_guard<std::mutex> l(mu_);
  n->nlookup_++;
}

void InodeTree::forget(uint64_t ino, uint64_t nlookup) {
  Graveyard g;
  std::lock_guard<std::mutex> l(mu_);
  auto it = table_.find(ino);
  if (it == table_.end()) return;
  Node* n = it->second.get();
  // Stops at 0 instead of wrapping: with 3 lookups, forgetting 2 leaves 1 and forgetting 5 leaves
  // 0.
  n->nlookup_ = nlookup >= n->nlookup_ ? 0 : n->nlookup_ - nlookup;
  maybeDropLocked(n, &g);
}

void InodeTree::removed(Node* parent, std::string_view name) {
  Graveyard g;
  std::lock_guard<std::mutex> l(mu_);
  auto it = parent->children_.find(name);
  if (it == parent->children_.end()) return;
  detachLocked(it->second, &g);
}

void InodeTree::renamed(Node* parent, std::string_view name, Node* newParent,
                        std::string_view newName, bool exchange) {
  Graveyard g;
  std::lock_guard<std::mutex> l(mu_);
  auto si = parent->children_.find(name);
  Node* src = si == parent->children_.end() ? nullptr : si->second;
  auto ti = newParent->children_.find(newName);
  Node* dst = ti == newParent->children_.end() ? nullptr : ti->second;
  // Either neither name is known here or both are the same link; there is nothing to rewrite.
  if (src == dst) return;
  // Pins keep the nodes in the table while their links are rewritten.
  if (src) src->pins_++;
  if (dst) dst->pins_++;
  // The target gives up its name first. In a plain rename it stays unlinked, and goes at the end
  // unless something else holds it. This also holds when the source was never looked up: the old
  // target must not keep the name.
  if (dst) {
    newParent->children_.erase(ti);
    dst->parent_ = nullptr;
    dst->name_.clear();
  }
  if (src) attachLocked(newParent, newName, src, &g);
  // For an exchange of a/x (inode 5) and b/y (inode 7), 5 has just moved to b/y, which freed a/x
  // for 7.
  if (dst && exchange) attachLocked(parent, name, dst, &g);
  if (src) {
    src->pins_--;
    maybeDropLocked(src, &g);
  }
  if (dst) {
    dst->pins_--;
    maybeDropLocked(dst, &g);
  }
  maybeDropLocked(parent, &g);
}

void InodeTree::opened(Node* n) {
  std::lock_guard<std::mutex> l(mu_);
  n->opens_++;
}

void InodeTree::closed(Node* n) {
  Graveyard g;
  std::lock_guard<std::mutex> l(mu_);
  if (n->opens_ > 0) n->opens_--;
  // The last close is what drops a node whose lookups were forgotten while it was open.
  maybeDropLocked(n, &g);
}

void InodeTree::pin(Node* n) {
  std::lock_guard<std::mutex> l(mu_);
  n->pins_++;
}

void InodeTree::unpin(Node* n) {
  Graveyard g;
  std::lock_guard<std::mutex> l(mu_);
  if (n->pins_ > 0) n->pins_--;
  maybeDropLocked(n, &g);
}

// ---- notifications ----

void InodeTree::setNotifier(std::shared_ptr<Notifier> n) {
  std::lock_guard<std::mutex> l(nmu_);
  notifier_ = std::move(n);
}

bool InodeTree::hasKernel() const {
  std::lock_guard<std::mutex> l(nmu_);
  return notifier_ != nullptr;
}

int InodeTree::notifyEntry(uint64_t parent, std::string_view name) {
  std::shared_ptr<Notifier> n;
  {
    std::lock_guard<std::mutex> l(nmu_);
    if (record_ && notices_.size() < kMaxNotices) {
      notices_.push_back(Notice{Notice::kEntry, parent, std::string(name), 0, 0});
    }
    // The copy keeps the notifier alive if setNotifier replaces it meanwhile, and lets the call
    // below run without nmu_, so a slow kernel does not block other users of that mutex.
    n = notifier_;
  }
  return n ? n->invalEntry(parent, name) : 0;
}

int InodeTree::notifyInode(uint64_t ino, int64_t off, int64_t len) {
  std::shared_ptr<Notifier> n;
  {
    std::lock_guard<std::mutex> l(nmu_);
    if (record_ && notices_.size() < kMaxNotices) {
      notices_.push_back(Notice{Notice::kInode, ino, "", off, len});
    }
    n = notifier_;
  }
  return n ? n->invalInode(ino, off, len) : 0;
}

void InodeTree::recordNotices(bool on) {
  std::lock_guard<std::mutex> l(nmu_);
  record_ = on;
  // Switching off discards what was recorded, so notices() must be read first.
  if (!on) notices_.clear();
}

std::vector<Notice> InodeTree::notices() const {
  std::lock_guard<std::mutex> l(nmu_);
  return notices_;
}

}  // namespace lv::fusebridge
