/*
 * Turns the path-based calls of an NFS server into raw requests on the node tree. A path is
 * cleaned, then walk() finds its node id and attributes, either through nodes already in the tree
 * or by one lookup per component. Changes to directory entries go to the parent's id and a name;
 * reads and writes go through handles kept in two tables keyed by clean path. A background thread
 * ends idle handles and gives back idle lookups. Wherever handles or lookups leave a table, they
 * are collected under the lock and their requests sent after it is dropped.
 */
#include "nfs/frontend/nfs_fs.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "base/log.h"
#include "drive/counters.h"
#include "fsops/fuse_route.h"
#include "fsops/node.h"
#include "fsops/nodefs.h"
#include "fusebridge/node.h"
#include "nfs/frontend/paths.h"

namespace lv::nfsfe {

using fusebridge::Attr;
using fusebridge::EntryParam;
using clk = std::chrono::steady_clock;

Error errnoError(int e) { return Error::withErrno(e, std::strerror(e)); }

namespace {

Error alreadyExists() { return Error::withErrno(EEXIST, "file already exists"); }

nfs::Time timeOf(const timespec& t) {
  return nfs::Time(std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec));
}

// Splits a nanosecond count so that tv_nsec lies in 0..999999999 for times before 1970 too.
// Division truncates toward zero, so -1500000000 first gives -1 s and -500000000 ns; the
// correction makes it -2 s and 500000000 ns.
timespec specOf(nfs::Time t) {
  auto ns = t.time_since_epoch().count();
  timespec s{};
  s.tv_sec = static_cast<time_t>(ns / 1000000000);
  s.tv_nsec = static_cast<long>(ns % 1000000000);
  if (s.tv_nsec < 0) {
    s.tv_sec--;
    s.tv_nsec += 1000000000;
  }
  return s;
}

// A snapshot of one node's attributes in the server's terms. Nothing is fetched later, so it keeps
// showing the state at the time of the lookup or GETATTR it was built from.
class nfsInfo : public nfs::StatInfo {
 public:
  nfsInfo(std::string name, const Attr& a, uint32_t mask) : name_(std::move(name)), a_(a) {
    // The mask hides permission bits from the client and changes nothing on the node: mode 0755
    // under kPermMaskOwner is shown as 0700. Set-id and sticky bits are cut by the 0777 whatever
    // the mask.
    uint32_t m = a.mode & mask & 0777;
    switch (a.mode & S_IFMT) {
      case S_IFIFO: m |= nfs::ModeNamedPipe; break;
      case S_IFCHR: m |= nfs::ModeDevice | nfs::ModeCharDevice; break;
      case S_IFDIR: m |= nfs::ModeDir; break;
      case S_IFBLK: m |= nfs::ModeDevice; break;
      case S_IFLNK: m |= nfs::ModeSymlink; break;
      case S_IFSOCK: m |= nfs::ModeSocket; break;
      default: break;
    }
    mode_ = m;
    info_.Nlink = a.nlink;
    info_.UID = a.uid;
    info_.GID = a.gid;
    // A node without an inode number is reported as 1, so the file id is never 0.
    info_.Fileid = a.ino == 0 ? 1 : a.ino;
    info_.Atime = timeOf(a.atime);
    info_.Ctime = timeOf(a.ctime);
  }
  std::string Name() const override { return name_; }
  int64_t Size() const override { return static_cast<int64_t>(a_.size); }
  uint32_t Mode() const override { return mode_; }
  nfs::Time ModTime() const override { return timeOf(a_.mtime); }
  bool IsDir() const override { return S_ISDIR(a_.mode); }
  const nfs::FileInfo* Sys() const override { return &info_; }

 private:
  std::string name_;
  Attr a_;
  uint32_t mode_ = 0;
  nfs::FileInfo info_;
};

// An open file as the server sees it. It holds the adapter by shared_ptr, so the adapter outlives
// its files, but it holds the node handle only as numbers: the adapter's tables decide how long
// that handle lives.
class nfsFile : public nfs::File {
 public:
  nfsFile(std::shared_ptr<nfsFS> x, std::string name, uint64_t id, uint64_t fh, bool kept)
      : x_(std::move(x)), name_(std::move(name)), id_(id), fh_(fh), kept_(kept) {}
  std::string Name() const override { return name_; }
  // Reads at the given offset and leaves off_ alone. The path goes along only for the read trace;
  // id and handle select the content.
  nfs::IOResult ReadAt(std::span<uint8_t> buf, int64_t off) override {
    return x_->readAt(name_, id_, fh_, buf, off);
  }
  nfs::IOResult Read(std::span<uint8_t> buf) {
    auto r = ReadAt(buf, off_);
    off_ += static_cast<int64_t>(r.n);
    return r;
  }
  nfs::IOResult Write(std::span<const uint8_t> data) {
    auto r = x_->writeAt(id_, fh_, data, off_);
    off_ += static_cast<int64_t>(r.n);
    return r;
  }
  Result<int64_t> Seek(int64_t off, int whence) {
    if (whence == SEEK_SET) {
      off_ = off;
    } else if (whence == SEEK_CUR) {
      off_ += off;
    } else {
      return Error::withErrno(ENOTSUP, "feature not supported");
    }
    return off_;
  }
  // Goes by path, not by this file's own handle: setattr() resolves the path again and looks up
  // the write handle kept for it.
  Error Truncate(int64_t size) override {
    fusebridge::SetattrIn in;
    in.valid = fusebridge::kSetSize;
    in.size = static_cast<uint64_t>(size);
    return x_->setattr(name_, in);
  }
  Error Close() override {
    // A kept handle stays in its table for the next call on the path, and the reaper releases it
    // once idle. Releasing it here as well would end a handle other files may be using.
    if (!kept_) x_->sendRelease(id_, fh_);
    return {};
  }

 private:
  std::shared_ptr<nfsFS> x_;
  std::string name_;
  uint64_t id_, fh_;
  bool kept_;
  // Moved by Read, Write and Seek only, and by the bytes actually transferred, so a short transfer
  // leaves it just after the last byte done.
  int64_t off_ = 0;
};

// Moves the handles of p and of everything below it from m to out. The caller sends the releases
// once its lock is gone.
void takeUnder(std::map<std::string, nfsOpenPtr>& m, const std::string& p,
               std::vector<nfsOpenPtr>* out) {
  if (p == "/") {
    for (auto& [k, v] : m) out->push_back(v);
    m.clear();
    return;
  }
  // Keys sharing the prefix are adjacent in the map, but not all of them are below p. For p "/a/b"
  // the order is "/a/b", "/a/b.txt", "/a/b/c", because '.' sorts before '/'. The sibling must
  // therefore be stepped over; stopping at it would miss "/a/b/c".
  for (auto it = m.lower_bound(p); it != m.end();) {
    const std::string& k = it->first;
    if (k.compare(0, p.size(), p) != 0) break;
    if (k.size() == p.size() || k[p.size()] == '/') {
      out->push_back(it->second);
      it = m.erase(it);
    } else {
      ++it;
    }
  }
}

}  // namespace

nfsFS::nfsFS(nodeFS& f, nfsOptions o)
    : f_(f),
      opt_(o),
      raw_(f.tree(), [&] {
        // Starts from the options the FUSE route uses and replaces its three cache times by the
        // one ttl of this adapter.
        auto r = rawOptions(f);
        const double ttl = std::chrono::duration<double>(o.ttl).count();
        r.entryTimeout = r.attrTimeout = r.negativeTimeout = ttl;
        return r;
      }()),
      ctx_{f.opt.uid, f.opt.gid, 0} {
  // Started in the body, when the mutexes, tables and options the thread uses have all been
  // constructed.
  reaper_ = std::thread([this] { reap(); });
}

nfsFS::~nfsFS() {
  {
    // stop_ is set under the mutex the waiting threads use to check it, so a thread about to sleep
    // cannot miss the change and sleep a full period more.
    std::lock_guard lk(stopMu_);
    stop_ = true;
  }
  stopCv_.notify_all();
  reaper_.join();
  // The reaper always runs, while the tracer exists only after traceReads().
  if (tracer_.joinable()) tracer_.join();
}

std::string nfsFS::Join(const std::vector<std::string>& parts) { return joinParts(parts); }

size_t nfsFS::kept() const {
  std::lock_guard lk(mu_);
  return open_.size() + rd_.size();
}

size_t nfsFS::held() const {
  std::lock_guard lk(heldMu_);
  return held_.size();
}

// The entry time doubles as the last use, so each new answer for a node also keeps it from going
// idle. Three lookups of one node leave a single count: the first is kept, the second and third
// are given back here.
void nfsFS::hold(uint64_t ino, uint64_t parentIno, const std::string& name) {
  ids_.note(ino, parentIno, name);
  bool had;
  {
    std::lock_guard lk(heldMu_);
    auto [it, fresh] = held_.try_emplace(ino, clk::now());
    if (!fresh) it->second = clk::now();
    had = !fresh;
  }
  if (had) raw_.forget(ino, 1);
}

void nfsFS::drop(uint64_t ino) {
  {
    std::lock_guard lk(heldMu_);
    // The reaper may have given the lookup back already. Without an entry there is no count of
    // ours left, and one more forget would be one too many.
    if (held_.erase(ino) == 0) return;
  }
  raw_.forget(ino, 1);
}

// The quick way of walk(). An empty answer is no error: it only sends walk() to the lookups, which
// then decide what the path is.
std::optional<walked> nfsFS::known(const std::string& c) {
  auto& tree = f_.tree();
  std::shared_ptr<fusebridge::Node> n = tree.rootShared();
  uint64_t parentIno = 1;
  std::string last;
  for (auto& name : components(c)) {
    parentIno = n->ino();
    n = tree.child(n.get(), name);
    if (!n) return std::nullopt;
    last = name;
  }
  const uint64_t ino = n->ino();
  {
    std::lock_guard lk(heldMu_);
    auto it = held_.find(ino);
    if (it == held_.end()) return std::nullopt;
    // Counts as a use before the GETATTR goes out, since the reaper goes by this time.
    it->second = clk::now();
  }
  fusebridge::AttrOut a;
  // A node the drive no longer has at its path answers as gone (no links): the lookups decide.
  if (raw_.getattr(ctx_, ino, 0, &a) != 0 || a.attr.nlink == 0) return std::nullopt;
  ids_.note(ino, parentIno, last);
  return walked{ino, a.attr};
}

// Resolves "/a/b" by a lookup of "a" in node 1, then of "b" in the node that answered. Each node
// is held before its id serves as the parent of the next lookup. The attributes returned are those
// of the last component.
Result<walked> nfsFS::walk(const std::string& path) {
  const std::string c = cleanPath(path);
  walked w;
  if (c == "/") {
    fusebridge::AttrOut a;
    // The root is node 1 without any lookup, so it is never entered in held_.
    if (int e = raw_.getattr(ctx_, 1, 0, &a)) return errnoError(e);
    w.id = 1;
    w.a = a.attr;
    return w;
  }
  if (auto k = known(c)) return *k;
  uint64_t id = 1, parentIno = 1;
  for (auto& name : components(c)) {
    EntryParam e;
    if (int r = raw_.lookup(ctx_, id, name, &e)) return errnoError(r);
    // A lookup can succeed with inode 0, which is FUSE's way of saying that the name does not
    // exist.
    if (e.ino == 0) return errnoError(ENOENT);
    hold(e.ino, parentIno, name);
    id = e.ino;
    parentIno = e.attr.ino;
    w.a = e.attr;
  }
  w.id = id;
  return w;
}

// Splits a clean path into the directory's node and the last name, as the requests that create,
// remove and rename need it. The name itself need not exist. The root has no parent and gives
// EINVAL.
Result<nfsFS::parentOf> nfsFS::parent(const std::string& c) {
  if (c == "/") return errnoError(EINVAL);
  const std::string dir = dirOf(c);
  auto d = walk(dir);
  if (!d) return d.err();
  if (!S_ISDIR(d->a.mode)) return errnoError(ENOTDIR);
  return parentOf{d->id, dir == "/" ? 1 : d->a.ino, baseOf(c)};
}

void nfsFS::sendRelease(uint64_t id, uint64_t fh) { raw_.release(ctx_, id, fh); }

// Makes fh the write handle of path c. A handle already in the slot is displaced and released, so
// a path never has two in the table.
nfsOpenPtr nfsFS::keep(const std::string& c, uint64_t id, uint64_t fh) {
  auto h = std::make_shared<nfsOpen>();
  h->id = id;
  h->fh = fh;
  h->used = clk::now();
  nfsOpenPtr old;
  {
    std::lock_guard lk(mu_);
    auto& slot = open_[c];
    old = std::move(slot);
    slot = h;
  }
  if (old) sendRelease(old->id, old->fh);
  return h;
}

// Returns the kept write handle or opens one. It is opened O_RDWR because OpenFile hands the same
// handle to readers.
Result<nfsOpenPtr> nfsFS::writer(const std::string& c) {
  {
    std::lock_guard lk(mu_);
    if (auto it = open_.find(c); it != open_.end()) {
      it->second->used = clk::now();
      return it->second;
    }
  }
  auto w = walk(c);
  if (!w) return w.err();
  fusebridge::OpenOut o;
  if (int e = raw_.open(ctx_, w->id, O_RDWR, &o)) return errnoError(e);
  return keep(c, w->id, o.fh);
}

void nfsFS::release(const std::string& path) {
  const std::string c = cleanPath(path);
  std::vector<nfsOpenPtr> gone;
  {
    std::lock_guard lk(mu_);
    takeUnder(open_, c, &gone);
    takeUnder(rd_, c, &gone);
  }
  for (auto& h : gone) sendRelease(h->id, h->fh);
}

// Runs every reapEvery until the destructor sets stop_. With the defaults a handle or lookup goes
// 3 to about 4 s after its last use, as the idle limit is checked once a second.
void nfsFS::reap() {
  std::unique_lock lk(stopMu_);
  while (!stopCv_.wait_for(lk, opt_.reapEvery, [&] { return stop_; })) {
    // stopMu_ is free during the work, so the destructor can set stop_ while releases are running;
    // the next wait sees it at once.
    lk.unlock();
    std::vector<std::string> idle;
    std::vector<uint64_t> unused;
    const auto limit = clk::now() - opt_.idle;
    {
      std::lock_guard g(mu_);
      for (auto* m : {&open_, &rd_}) {
        for (auto& [k, v] : *m) {
          if (v->used < limit) idle.push_back(k);
        }
      }
    }
    for (auto& p : idle) release(p);
    {
      std::lock_guard g(heldMu_);
      // The entry goes first and the forget follows outside the lock. A hold() of the same node in
      // between makes a new entry with a lookup of its own, so the counts still balance.
      std::erase_if(held_, [&](auto& e) {
        if (e.second >= limit) return false;
        unused.push_back(e.first);
        return true;
      });
    }
    // A node still open, or above a node still held, stays in the tree until that ends too.
    for (uint64_t ino : unused) raw_.forget(ino, 1);
    lk.lock();
  }
}

// Wraps a handle from one of the tables, hence kept. Takes no lock, so OpenFile may call it with
// mu_ held.
nfs::FilePtr nfsFS::file(const std::string& c, const nfsOpenPtr& h) {
  return std::make_unique<nfsFile>(shared_from_this(), c, h->id, h->fh, true);
}

Result<nfs::StatPtr> nfsFS::Lstat(const std::string& path) {
  const std::string c = cleanPath(path);
  auto w = walk(c);
  if (!w) return w.err();
  return nfs::StatPtr(std::make_shared<nfsInfo>(c == "/" ? "/" : baseOf(c), w->a, opt_.permMask));
}

Result<nfs::FilePtr> nfsFS::Open(const std::string& path) { return OpenFile(path, O_RDONLY, 0); }

Result<nfs::FilePtr> nfsFS::Create(const std::string& path) {
  return OpenFile(path, O_RDWR | O_CREAT | O_TRUNC, 0644);
}

// Three outcomes: a missing path is created, a write open shares or replaces the path's write
// handle, and a read-only open reuses a handle if the file has not changed since.
Result<nfs::FilePtr> nfsFS::OpenFile(const std::string& path, int flags, uint32_t perm) {
  const std::string c = cleanPath(path);
  auto w = walk(c);
  if (w && (flags & O_CREAT) && (flags & O_EXCL)) return alreadyExists();
  if (!w) {
    // Only ENOENT leads to a create. After any other failure the file may well exist, so the error
    // is returned as it is.
    if (w.err().errnum() != ENOENT || !(flags & O_CREAT)) return w.err();
    auto p = parent(c);
    if (!p) return p.err();
    EntryParam e;
    fusebridge::OpenOut o;
    int r = raw_.create(ctx_, p->id, p->name, flags & (O_ACCMODE | O_TRUNC | O_EXCL),
                        (perm & 0777) | S_IFREG, &e, &o);
    // The path was missing a moment ago, so something else made it in between.
    if (r == EEXIST) return alreadyExists();
    if (r) return errnoError(r);
    hold(e.ino, p->ino, p->name);
    // A client holds the new file's handle from the answer on: the file must outlive a crash
    // of this process from then, not only from the first idle release. In the log is enough
    // for that; stable storage follows with the next flush, as for ext4 behind nfs-ganesha.
    if (int fr = raw_.flush(ctx_, e.ino, o.fh)) {
      // Undoes the create in full: the handle, the directory entry, the id and the held lookup.
      // The client gets the error and no handle to a file that might not last.
      sendRelease(e.ino, o.fh);
      raw_.unlink(ctx_, p->id, p->name);
      ids_.forget(e.attr.ino);
      drop(e.ino);
      return errnoError(fr);
    }
    return file(c, keep(c, e.ino, o.fh));
  }
  const int acc = flags & O_ACCMODE;
  if (acc == O_WRONLY || acc == O_RDWR) {
    if (flags & O_TRUNC) {
      // Handles kept from before the truncation go first, read ones included, so no later call is
      // served from them.
      release(c);
      fusebridge::OpenOut o;
      if (int r = raw_.open(ctx_, w->id, O_RDWR | O_TRUNC, &o)) return errnoError(r);
      return file(c, keep(c, w->id, o.fh));
    }
    auto h = writer(c);
    if (!h) return h.err();
    return file(c, *h);
  }
  // Size and modification time stand for the content's version. A read handle opened at 100 bytes
  // is not reused once the file shows 120: a new one is opened and takes its slot.
  const uint64_t ver[3] = {w->a.size, static_cast<uint64_t>(w->a.mtime.tv_sec),
                           static_cast<uint64_t>(w->a.mtime.tv_nsec)};
  {
    std::lock_guard lk(mu_);
    // A write handle comes before any read handle and needs no version check.
    if (auto it = open_.find(c); it != open_.end()) {
      it->second->used = clk::now();
      return file(c, it->second);
    }
    if (auto it = rd_.find(c); it != rd_.end()) {
      auto& h = it->second;
      if (h->id == w->id && std::equal(ver, ver + 3, h->ver)) {
        h->used = clk::now();
        return file(c, h);
      }
    }
  }
  fusebridge::OpenOut o;
  if (int r = raw_.open(ctx_, w->id, O_RDONLY, &o)) return errnoError(r);
  auto h = std::make_shared<nfsOpen>();
  h->id = w->id;
  h->fh = o.fh;
  h->used = clk::now();
  std::copy(ver, ver + 3, h->ver);
  nfsOpenPtr old;
  {
    std::lock_guard lk(mu_);
    auto& slot = rd_[c];
    old = std::move(slot);
    slot = h;
  }
  if (old) sendRelease(old->id, old->fh);
  return file(c, h);
}

Result<std::vector<nfs::StatPtr>> nfsFS::ReadDir(const std::string& path) {
  const std::string c = cleanPath(path);
  auto w = walk(c);
  if (!w) return w.err();
  // Readdir is a method of the node itself, so the node is fetched from the tree by the path
  // walk() has just resolved.
  std::shared_ptr<fusebridge::Node> n = f_.tree().rootShared();
  for (auto& name : components(c)) {
    n = f_.tree().child(n.get(), name);
    if (!n) return errnoError(ENOENT);
  }
  if (!dynamic_cast<lv::node*>(n.get())) return errnoError(ENOTDIR);
  std::vector<fusebridge::DirEntry> names;
  if (int r = n->Readdir(ctx_, nullptr, &names)) return errnoError(r);
  std::vector<nfs::StatPtr> out;
  out.reserve(names.size());
  for (auto& d : names) {
    if (d.name == "." || d.name == "..") continue;
    EntryParam e;
    // Each name is looked up for its attributes. One that fails, such as an entry removed since
    // the listing, is left out and does not fail the whole directory.
    if (raw_.lookup(ctx_, w->id, d.name, &e) != 0 || e.ino == 0) continue;
    // The lookup just counted has to be kept or given back like any other: listing 1000 new names
    // holds 1000 lookups until they go idle.
    hold(e.ino, c == "/" ? 1 : w->a.ino, d.name);
    out.push_back(std::make_shared<nfsInfo>(d.name, e.attr, opt_.permMask));
  }
  return out;
}

// Makes the last component only; a missing parent comes back as an error. A directory already
// there counts as success, anything else at the path as EEXIST.
Error nfsFS::MkdirAll(const std::string& path, uint32_t perm) {
  const std::string c = cleanPath(path);
  if (auto w = walk(c)) return S_ISDIR(w->a.mode) ? Error{} : alreadyExists();
  auto p = parent(c);
  if (!p) return p.err();
  EntryParam e;
  if (int r = raw_.mkdir(ctx_, p->id, p->name, perm & 0777, &e)) return errnoError(r);
  hold(e.ino, p->ino, p->name);
  return {};
}

Error nfsFS::Symlink(const std::string& target, const std::string& path) {
  auto p = parent(cleanPath(path));
  if (!p) return p.err();
  EntryParam e;
  if (int r = raw_.symlink(ctx_, p->id, target, p->name, &e)) return errnoError(r);
  hold(e.ino, p->ino, p->name);
  return {};
}

Result<std::string> nfsFS::Readlink(const std::string& path) {
  auto w = walk(path);
  if (!w) return w.err();
  std::string t;
  if (int r = raw_.readlink(ctx_, w->id, &t)) return errnoError(r);
  return t;
}

// The id and the lookup are given up only after the request succeeded, since after a failure the
// node is still there and clients may go on using it.
Error nfsFS::Remove(const std::string& path) {
  const std::string c = cleanPath(path);
  release(c);
  auto w = walk(c);
  if (!w) return w.err();
  auto p = parent(c);
  if (!p) return p.err();
  int r = S_ISDIR(w->a.mode) ? raw_.rmdir(ctx_, p->id, p->name)
                             : raw_.unlink(ctx_, p->id, p->name);
  if (r) return errnoError(r);
  ids_.forget(w->a.ino);
  drop(w->id);
  return {};
}

Error nfsFS::Rename(const std::string& from, const std::string& to) {
  const std::string a = cleanPath(from), b = cleanPath(to);
  // The tables are keyed by path, so handles of both names and below must go. After renaming "/a"
  // to "/b", one left under "/a/x" would be taken for a new file at that path.
  release(a);
  release(b);
  auto pa = parent(a);
  if (!pa) return pa.err();
  auto pb = parent(b);
  if (!pb) return pb.err();
  // Both nodes are resolved before the rename, while the paths still lead to them. A missing
  // target is normal and leaves wb without a value.
  auto wa = walk(a);
  auto wb = walk(b);
  if (int r = raw_.rename(ctx_, pa->id, pa->name, pb->id, pb->name, 0)) return errnoError(r);
  // The target existed and was replaced, so its id and lookup go as in Remove. If both paths lead
  // to the same inode, nothing was replaced and the id must stay.
  if (wb && (!wa || wb->a.ino != wa->a.ino)) {
    ids_.forget(wb->a.ino);
    drop(wb->id);
  }
  // Records the new place under the same inode, so a handle the client got before the rename leads
  // to the new path.
  if (wa) ids_.note(wa->a.ino, pb->ino, pb->name);
  return {};
}

nfs::IOResult nfsFS::WriteAt(const std::string& path, std::span<const uint8_t> data, int64_t off) {
  auto h = writer(cleanPath(path));
  if (!h) return {0, h.err()};
  return writeAt((*h)->id, (*h)->fh, data, off);
}

nfs::IOResult nfsFS::writeAt(uint64_t id, uint64_t fh, std::span<const uint8_t> data,
                             int64_t off) {
  size_t n = 0;
  int r = raw_.write(ctx_, id, fh, off, reinterpret_cast<const char*>(data.data()), data.size(),
                     &n);
  // The count is passed on even with an error, so the caller learns how much was taken.
  return {n, r ? errnoError(r) : Error{}};
}

// A short read is reported as the end of the file: 1000 bytes into a 4096-byte buffer give 1000
// and EOF. An error after some bytes returns both the bytes and the error, and those bytes are
// counted and traced too.
nfs::IOResult nfsFS::readAt(const std::string& path, uint64_t id, uint64_t fh,
                            std::span<uint8_t> buf, int64_t off) {
  size_t n = 0;
  int r = raw_.read(ctx_, id, fh, off, reinterpret_cast<char*>(buf.data()), buf.size(), &n);
  if (r && n == 0) return {0, errnoError(r)};
  n = std::min(n, buf.size());
  f_.cnt->misc("nfsReadBytes", static_cast<int64_t>(n));
  noteRead(path, off, n);
  if (r) return {n, errnoError(r)};
  if (n < buf.size()) return {n, nfs::errEOF()};
  return {n, {}};
}

// Syncs through the kept write handle. Without one there is nothing to sync through and the call
// succeeds at once.
Error nfsFS::Commit(const std::string& path) {
  const std::string c = cleanPath(path);
  nfsOpenPtr h;
  {
    std::lock_guard lk(mu_);
    auto it = open_.find(c);
    if (it == open_.end()) return {};
    h = it->second;
    h->used = clk::now();
  }
  if (int r = raw_.fsync(ctx_, h->id, h->fh, false)) return errnoError(r);
  return {};
}

Error nfsFS::setattr(const std::string& path, fusebridge::SetattrIn in) {
  const std::string c = cleanPath(path);
  auto w = walk(c);
  if (!w) return w.err();
  if (in.valid & fusebridge::kSetSize) {
    std::lock_guard lk(mu_);
    if (auto it = open_.find(c); it != open_.end()) in.fh = it->second->fh;
  }
  fusebridge::AttrOut out;
  if (int r = raw_.setattr(ctx_, w->id, in, &out)) return errnoError(r);
  return {};
}

Error nfsFS::Chmod(const std::string& path, uint32_t mode) {
  // The drive keeps no set-id or sticky bits: refused, as a change the caller may not make.
  if (mode & 07000) return errnoError(EPERM);
  fusebridge::SetattrIn in;
  in.valid = fusebridge::kSetMode;
  in.mode = mode & 0777;
  return setattr(path, in);
}

Error nfsFS::Chtimes(const std::string& path, nfs::Time atime, nfs::Time mtime) {
  fusebridge::SetattrIn in;
  in.valid = fusebridge::kSetAtime | fusebridge::kSetMtime;
  in.atime = specOf(atime);
  in.mtime = specOf(mtime);
  return setattr(path, in);
}

// The drive keeps no owners: every entry is the mount owner's, and only a change to that owner
// (no change) passes.
Error nfsFS::Lchown(const std::string&, uint32_t uid, uint32_t gid) {
  if (uid != ctx_.uid || gid != ctx_.gid) return errnoError(EPERM);
  return {};
}

// Does nothing until traceReads() was called. end is the furthest offset reached, not a sum:
// reading the first 100 bytes twice gives bytes 200 and end 100.
void nfsFS::noteRead(const std::string& path, int64_t off, size_t n) {
  std::lock_guard lk(traceMu_);
  if (!traceOn_) return;
  auto& s = trace_[path];
  s.bytes += static_cast<int64_t>(n);
  s.end = std::max(s.end, off + static_cast<int64_t>(n));
}

void nfsFS::traceReads() {
  {
    std::lock_guard lk(traceMu_);
    // A second call must stop here, because assigning to tracer_ while its thread is joinable
    // would terminate the process.
    if (traceOn_) return;
    traceOn_ = true;
  }
  tracer_ = std::thread([this] {
    std::unique_lock lk(stopMu_);
    while (!stopCv_.wait_for(lk, opt_.traceEvery, [&] { return stop_; })) {
      lk.unlock();
      std::map<std::string, readStat> t;
      {
        std::lock_guard g(traceMu_);
        // Taking the whole table lets reads go on while the lines are logged, and starts each
        // period from zero.
        t.swap(trace_);
      }
      for (auto& [p, s] : t) logf("read %s: %d bytes, up to offset %d", p, s.bytes, s.end);
      lk.lock();
    }
  });
}

}  // namespace lv::nfsfe
