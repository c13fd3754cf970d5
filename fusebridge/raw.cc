/*
 * Turns requests keyed by inode number and handle id into calls on Node objects, and keeps the
 * tree's counts in step with the answers. A request resolves its numbers to shared pointers,
 * checks any names it carries, and then calls the node operation. Changes of names are recorded in
 * the tree only after that operation has succeeded. Answers that carry an inode pass through
 * entry(), which fills in defaults and, except for readdirplus, counts the lookup. Handles live in
 * handles_ from open, create or opendir until release or releasedir, and each holds one open count
 * on its node.
 */
#include "fusebridge/raw.h"

#include <cerrno>
#include <utility>

#include "base/log.h"

namespace lv::fusebridge {

namespace {

// A name a request may carry: one path component.
bool validName(std::string_view name) {
  // "." and ".." are refused because listing() makes those two entries itself. A NUL is tested for
  // because a string_view can carry one in the middle.
  return !name.empty() && name != "." && name != ".." &&
         name.find('/') == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

}  // namespace

RawFS::RawFS(InodeTree& tree, RawOptions opts) : tree_(tree), opts_(opts) {}

// The shared pointer keeps the node's memory alive for the whole request, even when a concurrent
// forget drops it from the tree meanwhile.
int RawFS::node(uint64_t ino, std::shared_ptr<Node>* n) const {
  *n = tree_.find(ino);
  return *n ? 0 : ESTALE;
}

int RawFS::handle(uint64_t ino, uint64_t fh, std::shared_ptr<OpenFile>* f) const {
  *f = handles_.get(fh);
  // The id alone is not enough: handle 7 opened on inode 12 is refused when the request names
  // inode 15. The reset matters to getattr and setattr, which ignore the error and must then see
  // no file at all.
  if (!*f || (*f)->node->ino() != ino) {
    f->reset();
    return EBADF;
  }
  return 0;
}

void RawFS::fillAttr(const Node& n, Attr* a) const {
  // The tree's number replaces whatever the node layer wrote, so the attributes agree with the
  // number later requests will use.
  a->ino = n.ino();
  if (a->uid == kNoOwner) a->uid = opts_.uid;
  if (a->gid == kNoOwner) a->gid = opts_.gid;
}

int RawFS::entry(Node* parent, std::string_view name, EntryOut* e, EntryParam* out, bool count) {
  Node* child = e->node.get();
  // A node of another tree must not be counted here: its number would mean nothing, or another
  // node, to find().
  if (!child || child->tree() != &tree_) {
    logf("fusebridge: entry %q answered without a node of this tree", std::string(name));
    return EIO;
  }
  fillAttr(*child, &e->attr);
  out->ino = child->ino();
  out->generation = e->generation;
  out->attr = e->attr;
  // A negative timeout counts as unset and takes the option's value. 0 is kept, so a node can ask
  // for no caching.
  out->entryTimeout = e->entryTimeout < 0 ? opts_.entryTimeout : e->entryTimeout;
  out->attrTimeout = e->attrTimeout < 0 ? opts_.attrTimeout : e->attrTimeout;
  if (count) tree_.learned(parent, name, child);
  return 0;
}

int RawFS::lookup(const Context& c, uint64_t parent, std::string_view name, EntryParam* out) {
  std::shared_ptr<Node> p;
  if (int r = node(parent, &p)) return r;
  if (!validName(name)) return EINVAL;
  // e holds the pin taken by newInode until this function returns. That keeps a brand-new node,
  // which has no lookups yet, in the tree until entry() has counted it.
  EntryOut e;
  if (int r = p->Lookup(c, name, &e)) return r;
  return entry(p.get(), name, &e, out, true);
}

void RawFS::forget(uint64_t ino, uint64_t nlookup) { tree_.forget(ino, nlookup); }

int RawFS::getattr(const Context& c, uint64_t ino, uint64_t fh, AttrOut* out) {
  std::shared_ptr<Node> n;
  if (int r = node(ino, &n)) return r;
  std::shared_ptr<OpenFile> f;
  if (fh) handle(ino, fh, &f);  // a stale handle only loses its hint
  if (int r = n->Getattr(c, f ? f->h.get() : nullptr, out)) return r;
  fillAttr(*n, &out->attr);
  if (out->timeout < 0) out->timeout = opts_.attrTimeout;
  return 0;
}

int RawFS::setattr(const Context& c, uint64_t ino, const SetattrIn& in, AttrOut* out) {
  std::shared_ptr<Node> n;
  if (int r = node(ino, &n)) return r;
  std::shared_ptr<OpenFile> f;
  // As in getattr, a bad handle is no error here; the node just gets a null handle.
  if (in.fh) handle(ino, in.fh, &f);
  if (int r = n->Setattr(c, f ? f->h.get() : nullptr, in, out)) return r;
  fillAttr(*n, &out->attr);
  if (out->timeout < 0) out->timeout = opts_.attrTimeout;
  return 0;
}

int RawFS::open(const Context& c, uint64_t ino, int flags, OpenOut* out) {
  std::shared_ptr<Node> n;
  if (int r = node(ino, &n)) return r;
  if (int r = n->Open(c, flags, out)) return r;
  auto f = std::make_shared<OpenFile>();
  f->node = n;
  f->h = std::move(out->handle);
  // The open count keeps the node in the tree after its lookups are forgotten. release() gives it
  // back through closed().
  tree_.opened(n.get());
  out->fh = handles_.add(std::move(f));
  return 0;
}

int RawFS::create(const Context& c, uint64_t parent, std::string_view name, int flags,
                  uint32_t mode, EntryParam* entryOut, OpenOut* out) {
  std::shared_ptr<Node> p;
  if (int r = node(parent, &p)) return r;
  if (!validName(name)) return EINVAL;
  EntryOut e;
  if (int r = p->Create(c, name, flags, mode, &e, out)) return r;
  auto f = std::make_shared<OpenFile>();
  f->h = std::move(out->handle);
  if (int r = entry(p.get(), name, &e, entryOut, true)) {
    // The node layer opened something the kernel will never release: release it here.
    if (e.node) e.node->Release(c, f->h.get());
    return r;
  }
  // Set only once entry() has accepted the node, because handle() and release() dereference
  // f->node without a check.
  f->node = e.node.shared();
  tree_.opened(f->node.get());
  out->fh = handles_.add(std::move(f));
  return 0;
}

int RawFS::read(const Context& c, uint64_t ino, uint64_t fh, int64_t off, char* buf, size_t size,
                size_t* n) {
  *n = 0;
  if (off < 0) return EINVAL;
  std::shared_ptr<OpenFile> f;
  if (int r = handle(ino, fh, &f)) return r;
  // File and directory handles share one table, so a valid id can still be of the wrong kind.
  if (f->dir) return EISDIR;
  return f->node->Read(c, f->h.get(), buf, size, off, n);
}

int RawFS::write(const Context& c, uint64_t ino, uint64_t fh, int64_t off, const char* data,
                 size_t size, size_t* n) {
  *n = 0;
  if (off < 0) return EINVAL;
  std::shared_ptr<OpenFile> f;
  if (int r = handle(ino, fh, &f)) return r;
  if (f->dir) return EISDIR;
  return f->node->Write(c, f->h.get(), data, size, off, n);
}

// The kernel may flush one handle several times, once for each close of a duplicated descriptor,
// so this leaves the handle and the open count alone.
int RawFS::flush(const Context& c, uint64_t ino, uint64_t fh) {
  std::shared_ptr<OpenFile> f;
  if (int r = handle(ino, fh, &f)) return r;
  return f->node->Flush(c, f->h.get());
}

int RawFS::fsync(const Context& c, uint64_t ino, uint64_t fh, bool datasync) {
  std::shared_ptr<Node> n;
  if (int r = node(ino, &n)) return r;
  std::shared_ptr<OpenFile> f;
  // fh 0 means no handle and reaches the node as null. Unlike in getattr, a handle that is given
  // but does not match fails the request.
  if (fh) {
    if (int r = handle(ino, fh, &f)) return r;
  }
  return n->Fsync(c, f ? f->h.get() : nullptr, datasync);
}

int RawFS::release(const Context& c, uint64_t ino, uint64_t fh) {
  // Looks before taking, so a request with the wrong inode or a directory handle leaves the table
  // unchanged. After take() the handle is gone and the count is given back even when the node's
  // Release fails; that error is only passed on.
  std::shared_ptr<OpenFile> f = handles_.get(fh);
  if (!f || f->node->ino() != ino || f->dir) return EBADF;
  f = handles_.take(fh);
  if (!f) return EBADF;  // released twice at once: the other call does the work
  int r = f->node->Release(c, f->h.get());
  tree_.closed(f->node.get());
  return r;
}

// mkdir, mknod and symlink work like lookup: the parent creates the child and answers with it, and
// entry() counts one lookup that the caller must later forget.
int RawFS::mkdir(const Context& c, uint64_t parent, std::string_view name, uint32_t mode,
                 EntryParam* out) {
  std::shared_ptr<Node> p;
  if (int r = node(parent, &p)) return r;
  if (!validName(name)) return EINVAL;
  EntryOut e;
  if (int r = p->Mkdir(c, name, mode, &e)) return r;
  return entry(p.get(), name, &e, out, true);
}

int RawFS::mknod(const Context& c, uint64_t parent, std::string_view name, uint32_t mode,
                 uint64_t rdev, EntryParam* out) {
  std::shared_ptr<Node> p;
  if (int r = node(parent, &p)) return r;
  if (!validName(name)) return EINVAL;
  EntryOut e;
  if (int r = p->Mknod(c, name, mode, rdev, &e)) return r;
  return entry(p.get(), name, &e, out, true);
}

int RawFS::symlink(const Context& c, uint64_t parent, std::string_view target,
                   std::string_view name, EntryParam* out) {
  std::shared_ptr<Node> p;
  if (int r = node(parent, &p)) return r;
  if (!validName(name)) return EINVAL;
  EntryOut e;
  if (int r = p->Symlink(c, target, name, &e)) return r;
  return entry(p.get(), name, &e, out, true);
}

int RawFS::readlink(const Context& c, uint64_t ino, std::string* target) {
  std::shared_ptr<Node> n;
  if (int r = node(ino, &n)) return r;
  return n->Readlink(c, target);
}

int RawFS::unlink(const Context& c, uint64_t parent, std::string_view name) {
  std::shared_ptr<Node> p;
  if (int r = node(parent, &p)) return r;
  if (!validName(name)) return EINVAL;
  if (int r = p->Unlink(c, name)) return r;
  // This removes only the name. A node that still has lookups or open handles stays in the table
  // and keeps answering by number.
  tree_.removed(p.get(), name);
  return 0;
}

int RawFS::rmdir(const Context& c, uint64_t parent, std::string_view name) {
  std::shared_ptr<Node> p;
  if (int r = node(parent, &p)) return r;
  if (!validName(name)) return EINVAL;
  if (int r = p->Rmdir(c, name)) return r;
  tree_.removed(p.get(), name);
  return 0;
}

int RawFS::rename(const Context& c, uint64_t parent, std::string_view name, uint64_t newParent,
                  std::string_view newName, uint32_t flags) {
  std::shared_ptr<Node> p, np;
  if (int r = node(parent, &p)) return r;
  if (int r = node(newParent, &np)) return r;
  if (!validName(name) || !validName(newName)) return EINVAL;
  if (!np->isDir()) return ENOTDIR;
  if (int r = p->Rename(c, name, np.get(), newName, flags)) return r;
  // Only the exchange flag changes how the links are rewritten; kRenameNoReplace is for the node
  // layer to enforce before it reports success.
  tree_.renamed(p.get(), name, np.get(), newName, (flags & kRenameExchange) != 0);
  return 0;
}

int RawFS::opendir(const Context& c, uint64_t ino, int flags, OpenOut* out) {
  std::shared_ptr<Node> n;
  if (int r = node(ino, &n)) return r;
  if (!n->isDir()) return ENOTDIR;
  if (int r = n->Opendir(c, flags, out)) return r;
  auto f = std::make_shared<OpenFile>();
  f->node = n;
  f->h = std::move(out->handle);
  // Marks the handle for readdir and releasedir. The listing itself is not read until the first
  // readdir.
  f->dir = true;
  tree_.opened(n.get());
  out->fh = handles_.add(std::move(f));
  return 0;
}

int RawFS::listing(const Context& c, Node* n, FileHandle* h, std::vector<DirEntry>* all) {
  // Reads into a local list first, so a failed read leaves the listing kept in the handle as it
  // was.
  std::vector<DirEntry> got;
  if (int r = n->Readdir(c, h, &got)) return r;
  std::shared_ptr<Node> parent = n->parent();
  all->clear();
  all->reserve(got.size() + 2);
  all->push_back(DirEntry{".", n->ino(), S_IFDIR});
  // The root, and a node with no known parent, name themselves as "..".
  all->push_back(DirEntry{"..", parent ? parent->ino() : n->ino(), S_IFDIR});
  for (auto& e : got) all->push_back(std::move(e));
  return 0;
}

namespace {

// Runs `emit` over the listing from offset off, reading it first when needed: for a handle at
// offset 0 or never read, for no handle always.
template <class Load, class Emit>
int eachEntry(const std::shared_ptr<OpenFile>& f, uint64_t off, Load load, Emit emit) {
  std::vector<DirEntry> fresh;
  // Declared outside the if so that it stays locked through the emit loop: a sink therefore must
  // not list the same handle again, or it would block on itself.
  std::unique_lock<std::mutex> l;
  std::vector<DirEntry>* all = &fresh;
  if (f) {
    l = std::unique_lock<std::mutex>(f->mu);  // one reader of a handle's listing at a time
    all = &f->entries;
    // Offset 0 also covers a rewind, which has to show a fresh listing.
    if (off == 0 || !f->loaded) {
      if (int r = load(all)) return r;
      f->loaded = true;
    }
  } else if (int r = load(all)) {
    return r;
  }
  // An entry's resume offset is its index plus one. With ".", "..", "a", "b", a sink that takes
  // three entries and refuses "b" was last given 3, and the next call at offset 3 starts with "b".
  // An offset past the end emits nothing and returns 0, which is the end of the listing.
  for (uint64_t i = off; i < all->size(); i++) {
    if (!emit((*all)[i], i + 1)) break;
  }
  return 0;
}

}  // namespace

int RawFS::dirFor(uint64_t ino, uint64_t fh, std::shared_ptr<Node>* dir,
                  std::shared_ptr<OpenFile>* f) const {
  if (int r = node(ino, dir)) return r;
  if (!(*dir)->isDir()) return ENOTDIR;
  if (fh) {
    if (int r = handle(ino, fh, f)) return r;
    // A file handle on this inode number passes handle() but has no listing.
    if (!(*f)->dir) return EBADF;
  }
  return 0;
}

int RawFS::readdir(const Context& c, uint64_t ino, uint64_t fh, uint64_t off,
                   const DirSink& sink) {
  std::shared_ptr<Node> dir;
  std::shared_ptr<OpenFile> f;
  if (int r = dirFor(ino, fh, &dir, &f)) return r;
  return eachEntry(
      f, off, [&](std::vector<DirEntry>* all) {
        return listing(c, dir.get(), f ? f->h.get() : nullptr, all);
      },
      [&](const DirEntry& d, uint64_t next) { return sink(d, next); });
}

int RawFS::readdirplus(const Context& c, uint64_t ino, uint64_t fh, uint64_t off,
                       const DirPlusSink& sink) {
  std::shared_ptr<Node> dir;
  std::shared_ptr<OpenFile> f;
  if (int r = dirFor(ino, fh, &dir, &f)) return r;
  return eachEntry(
      f, off,
      [&](std::vector<DirEntry>* all) {
        return listing(c, dir.get(), f ? f->h.get() : nullptr, all);
      },
      [&](const DirEntry& d, uint64_t next) {
        // The dot entries go out without attributes and so without a counted lookup; a name that
        // could not be looked up later is treated the same way.
        if (d.name == "." || d.name == ".." || !validName(d.name)) return sink(d, nullptr, next);
        EntryOut e;
        EntryParam p;
        // One entry that fails does not end the listing: the name is still shown, only without
        // attributes.
        if (dir->Readdirplus(c, d, &e) != 0 || entry(dir.get(), d.name, &e, &p, false) != 0) {
          return sink(d, nullptr, next);
        }
        // Count before the kernel can see the entry, so its forget never comes first.
        tree_.learned(dir.get(), d.name, e.node.get());
        if (sink(d, &p, next)) return true;
        // The sink had no room, so the count just taken is given back; the same entry is looked up
        // and counted again on the next call. e still pins the node here, so it can go only when e
        // does.
        tree_.forget(p.ino, 1);
        return false;
      });
}

int RawFS::releasedir(const Context& c, uint64_t ino, uint64_t fh) {
  // Same order as release(), with the kind check turned round so that a file handle is refused.
  std::shared_ptr<OpenFile> f = handles_.get(fh);
  if (!f || f->node->ino() != ino || !f->dir) return EBADF;
  f = handles_.take(fh);
  if (!f) return EBADF;
  int r = f->node->Releasedir(c, f->h.get());
  tree_.closed(f->node.get());
  return r;
}

int RawFS::statfs(const Context& c, uint64_t ino, StatfsOut* out) {
  std::shared_ptr<Node> n;
  if (int r = node(ino, &n)) return r;
  return n->Statfs(c, out);
}

int RawFS::getxattr(const Context& c, uint64_t ino, std::string_view name, std::string* value) {
  std::shared_ptr<Node> n;
  if (int r = node(ino, &n)) return r;
  // The name is passed on unchecked by validName, since an attribute name is not a path component.
  return n->Getxattr(c, name, value);
}

}  // namespace lv::fusebridge
