/*
 * Serves a tree of shared objects through nodes that answer file system calls with 0 or a positive
 * errno. A node holds no state of its own beyond its object and a pointer to the file system, so
 * two nodes over one object see the same content. Calls that find or make a child finish in entry,
 * which wraps the object in a fresh node and hands it to the inode tree. The counters and the
 * lookup gate let a test observe node lifetimes and stall a request midway.
 */
#include "tests/fusebridge/memfs.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>

namespace lv::fusebridge::testing {

MemFS::MemFS() : root(std::make_shared<MemObj>()) {
  root->ino = 1;
  root->mode = S_IFDIR | 0755;
}

// Each call makes another node over the same root object, and nodesAlive counts each one.
std::shared_ptr<MemNode> MemFS::rootNode() { return std::make_shared<MemNode>(this, root); }

// An ino of 0 takes the next free number. The mode is stored as given, type bits included, and a
// name already present is replaced.
std::shared_ptr<MemObj> MemFS::add(MemObj* dir, const std::string& name, uint32_t mode,
                                   std::string data, uint64_t ino) {
  std::lock_guard<std::mutex> l(mu);
  auto o = std::make_shared<MemObj>();
  o->ino = ino ? ino : nextIno++;
  o->mode = mode;
  o->data = std::move(data);
  (dir ? dir : root.get())->kids[name] = o;
  return o;
}

void MemFS::gate::hold(const std::string& n) {
  std::lock_guard<std::mutex> l(mu);
  name = n;
}

void MemFS::gate::awaitHeld() {
  std::unique_lock<std::mutex> l(mu);
  cv.wait(l, [&] { return held; });
}

// Opening is for good: nothing resets opened, so later lookups of the held name go straight
// through.
void MemFS::gate::open() {
  std::lock_guard<std::mutex> l(mu);
  opened = true;
  cv.notify_all();
}

// Names other than the held one return at once. The wait tests opened, so an open that came before
// the lookup is not lost.
void MemFS::gate::pass(std::string_view n) {
  std::unique_lock<std::mutex> l(mu);
  if (name.empty() || n != name) return;
  held = true;
  cv.notify_all();
  cv.wait(l, [&] { return opened; });
}

// The file system pointer is not owned: the MemFS must outlive its nodes, whose destructor still
// counts down there.
MemNode::MemNode(MemFS* fs, std::shared_ptr<MemObj> o) : obj(std::move(o)), fs_(fs) {
  fs_->nodesAlive++;
}

MemNode::~MemNode() { fs_->nodesAlive--; }

namespace {
Attr attrOf(const MemObj& o) {
  Attr a;
  a.ino = o.ino;
  a.mode = o.mode;
  a.size = S_ISDIR(o.mode) ? 4096 : o.data.size();
  a.nlink = S_ISDIR(o.mode) ? 2 : 1;
  a.rdev = o.rdev;
  a.mtime = o.mtime;
  return a;
}
}  // namespace

// With answerWithoutNode set, success is returned and out stays untouched. Create, Mkdir, Mknod
// and Symlink come through here too, so the switch affects them as well as Lookup.
int MemNode::entry(const std::shared_ptr<MemObj>& o, EntryOut* out) {
  if (fs_->answerWithoutNode) return 0;
  out->node = tree()->newInode(std::make_shared<MemNode>(fs_, o), o->ino, o->mode & S_IFMT);
  out->attr = attrOf(*o);
  return 0;
}

int MemNode::Lookup(const Context&, std::string_view name, EntryOut* out) {
  // Passed before the file system's mutex is taken, so a lookup stuck at the gate does not block
  // calls on other names.
  fs_->lookupGate.pass(name);
  std::shared_ptr<MemObj> kid;
  {
    std::lock_guard<std::mutex> l(fs_->mu);
    if (!S_ISDIR(obj->mode)) return ENOTDIR;
    auto it = obj->kids.find(std::string(name));
    if (it == obj->kids.end()) return ENOENT;
    kid = it->second;
  }
  return entry(kid, out);
}

int MemNode::Getattr(const Context&, FileHandle*, AttrOut* out) {
  std::lock_guard<std::mutex> l(fs_->mu);
  out->attr = attrOf(*obj);
  return 0;
}

int MemNode::Setattr(const Context&, FileHandle*, const SetattrIn& in, AttrOut* out) {
  std::lock_guard<std::mutex> l(fs_->mu);
  // The type bits survive a mode change: a regular file set to 0600 stays a regular file.
  if (in.valid & kSetMode) obj->mode = (obj->mode & S_IFMT) | (in.mode & 07777);
  // Growing pads with zero bytes and shrinking cuts the tail.
  if (in.valid & kSetSize) obj->data.resize(in.size);
  if (in.valid & kSetMtime) obj->mtime = in.mtime;
  out->attr = attrOf(*obj);
  return 0;
}

int MemNode::Open(const Context&, int flags, OpenOut* out) {
  std::lock_guard<std::mutex> l(fs_->mu);
  if (S_ISDIR(obj->mode)) return EISDIR;
  bool write = (flags & O_ACCMODE) != O_RDONLY;
  // O_TRUNC counts only together with write access; a read-only open leaves the content alone.
  if (write && (flags & O_TRUNC)) obj->data.clear();
  out->handle = std::make_shared<MemHandle>(write);
  out->keepCache = !write;
  return 0;
}

int MemNode::Create(const Context& c, std::string_view name, int flags, uint32_t mode,
                    EntryOut* entryOut, OpenOut* out) {
  std::shared_ptr<MemObj> o;
  {
    std::lock_guard<std::mutex> l(fs_->mu);
    auto it = obj->kids.find(std::string(name));
    if (it != obj->kids.end()) {
      // Without O_EXCL an existing object is opened as it is and keeps its mode and inode number.
      if (flags & O_EXCL) return EEXIST;
      o = it->second;
      if (flags & O_TRUNC) o->data.clear();
    } else {
      o = std::make_shared<MemObj>();
      o->ino = fs_->nextIno++;
      o->mode = S_IFREG | (mode & 07777);
      obj->kids[std::string(name)] = o;
    }
  }
  entry(o, entryOut);
  out->handle = std::make_shared<MemHandle>(true);
  return 0;
}

int MemNode::Read(const Context&, FileHandle* h, char* buf, size_t size, int64_t off,
                  size_t* n) {
  if (!h) return EBADF;
  std::lock_guard<std::mutex> l(fs_->mu);
  size_t o = static_cast<size_t>(off);
  *n = o >= obj->data.size() ? 0 : std::min(size, obj->data.size() - o);
  if (*n) std::memcpy(buf, obj->data.data() + o, *n);
  return 0;
}

int MemNode::Write(const Context&, FileHandle* h, const char* data, size_t size, int64_t off,
                   size_t* n) {
  // The cast gives null for a null handle or one of another type, so both end in EBADF like a
  // read-only handle.
  auto* mh = dynamic_cast<MemHandle*>(h);
  if (!mh || !mh->write) return EBADF;
  std::lock_guard<std::mutex> l(fs_->mu);
  size_t o = static_cast<size_t>(off);
  // A write past the end leaves a gap of zeros: 3 bytes at offset 8 of a 5-byte file make it 11
  // long, with bytes 5 to 7 zero.
  if (obj->data.size() < o + size) obj->data.resize(o + size);
  std::memcpy(obj->data.data() + o, data, size);
  *n = size;
  return 0;
}

int MemNode::Release(const Context&, FileHandle*) {
  fs_->releases++;
  return 0;
}

int MemNode::make(std::string_view name, uint32_t mode, std::string data, uint64_t rdev,
                  EntryOut* out) {
  std::shared_ptr<MemObj> o;
  {
    std::lock_guard<std::mutex> l(fs_->mu);
    // The check and the insertion share one lock, so of two calls racing for a name only one
    // succeeds.
    if (obj->kids.count(std::string(name))) return EEXIST;
    o = std::make_shared<MemObj>();
    o->ino = fs_->nextIno++;
    o->mode = mode;
    o->data = std::move(data);
    o->rdev = rdev;
    obj->kids[std::string(name)] = o;
  }
  return entry(o, out);
}

int MemNode::Mkdir(const Context&, std::string_view name, uint32_t mode, EntryOut* out) {
  return make(name, S_IFDIR | (mode & 07777), "", 0, out);
}

int MemNode::Mknod(const Context&, std::string_view name, uint32_t mode, uint64_t rdev,
                   EntryOut* out) {
  // Regular files are made by Create and directories by Mkdir; this is for the special types.
  if (S_ISREG(mode) || S_ISDIR(mode)) return EINVAL;
  return make(name, mode, "", rdev, out);
}

int MemNode::Symlink(const Context&, std::string_view target, std::string_view name,
                     EntryOut* out) {
  return make(name, S_IFLNK | 0777, std::string(target), 0, out);
}

int MemNode::Readlink(const Context&, std::string* target) {
  std::lock_guard<std::mutex> l(fs_->mu);
  if (!S_ISLNK(obj->mode)) return EINVAL;
  *target = obj->data;
  return 0;
}

int MemNode::Unlink(const Context&, std::string_view name) {
  std::lock_guard<std::mutex> l(fs_->mu);
  auto it = obj->kids.find(std::string(name));
  if (it == obj->kids.end()) return ENOENT;
  if (S_ISDIR(it->second->mode)) return EISDIR;
  // Only the name goes. A node still holding the object keeps its content readable and writable.
  obj->kids.erase(it);
  return 0;
}

int MemNode::Rmdir(const Context&, std::string_view name) {
  std::lock_guard<std::mutex> l(fs_->mu);
  auto it = obj->kids.find(std::string(name));
  if (it == obj->kids.end()) return ENOENT;
  if (!S_ISDIR(it->second->mode)) return ENOTDIR;
  if (!it->second->kids.empty()) return ENOTEMPTY;
  obj->kids.erase(it);
  return 0;
}

int MemNode::Rename(const Context&, std::string_view name, Node* newParent,
                    std::string_view newName, uint32_t flags) {
  // The new parent must be a node of the same file system, since only this one's mutex is taken.
  auto* np = static_cast<MemNode*>(newParent);
  std::lock_guard<std::mutex> l(fs_->mu);
  auto& from = obj->kids;
  auto& to = np->obj->kids;
  auto it = from.find(std::string(name));
  if (it == from.end()) return ENOENT;
  auto jt = to.find(std::string(newName));
  if (flags & kRenameExchange) {
    if (jt == to.end()) return ENOENT;
    // The names stay and the objects change places, so neither map gains or loses an entry.
    std::swap(it->second, jt->second);
    return 0;
  }
  if ((flags & kRenameNoReplace) && jt != to.end()) return EEXIST;
  // This copy keeps the object alive across the erase. Erasing before inserting also makes a
  // rename onto its own name keep the entry.
  auto o = it->second;
  from.erase(it);
  to[std::string(newName)] = o;
  return 0;
}

int MemNode::Readdir(const Context&, FileHandle*, std::vector<DirEntry>* out) {
  std::lock_guard<std::mutex> l(fs_->mu);
  if (!S_ISDIR(obj->mode)) return ENOTDIR;
  // Entries come in name order from the map, without "." and "..".
  for (const auto& [name, o] : obj->kids) out->push_back(DirEntry{name, o->ino, o->mode & S_IFMT});
  return 0;
}

int MemNode::Statfs(const Context&, StatfsOut* out) {
  // Fixed figures; the mount test expects the 1000 blocks to come back through statvfs.
  out->blocks = 1000;
  out->bfree = 400;
  out->bavail = 400;
  out->files = 100;
  out->ffree = 50;
  return 0;
}

}  // namespace lv::fusebridge::testing
