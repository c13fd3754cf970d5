// Open files: creating, opening, reading and writing through the node's stage, and saving the
// stage at close, sync and the last release.
#include <fcntl.h>

#include <cerrno>
#include <cstring>

#include "base/clock.h"
#include "base/log.h"
#include "content/read_ahead.h"
#include "content/reads.h"
#include "drive/api.h"
#include "drive/api_err.h"
#include "drive/batcher.h"
#include "e2ee/drive_crypt.h"
#include "fsops/node.h"
#include "fsops/timer.h"
#include "metadata/paths.h"

namespace lv {

namespace {

// With the nfs option a read counts as sequential only from this offset on.
constexpr int64_t kNfsSeqMin = 4 << 20;
constexpr int64_t kLoadPiece = 1 << 20;  // loading a file into a stage reads this much at a time
constexpr auto kLockWaitLog = std::chrono::milliseconds(500);

// Whole milliseconds, the rest cut off: 2 s and 345678901 ns give 2345. Times before 1970 work as
// well, since tv_nsec counts upwards: -1 s and 500000000 ns give -500.
int64_t msOf(const timespec& t) {
  return static_cast<int64_t>(t.tv_sec) * 1000 + t.tv_nsec / 1'000'000;
}

// A write handle carries no entry, only the flag by which Flush and Release know it. The content
// is in the node's stage, shared by all its writers.
std::shared_ptr<fileHandle> writeHandle() {
  auto h = std::make_shared<fileHandle>();
  h->write = true;
  return h;
}

// The error number a program sees for a failure of the stage's local disk: a full disk is one it
// can act on; anything else is an I/O error.
int stageErrno(const Error& e) {
  const int n = e.errnum();
  return n == ENOSPC || n == EDQUOT ? n : EIO;
}

bool isWriteHandle(fusebridge::FileHandle* h) {
  auto* fh = dynamic_cast<fileHandle*>(h);
  return fh && fh->write;
}

}  // namespace

// True for content that has no place on the drive: a removed file, the root node, a node without a
// path, and names starting with kProbePrefix directly under the root. The same prefix deeper down,
// as in /d/, does not count. The empty path is ruled out first, as substr(1) would throw on it.
bool node::neverSaved(const std::string& path) {
  if (unlinked || isRoot() || path.empty()) return true;
  const std::string_view top = std::string_view(path).substr(1);
  return top.find('/') == std::string_view::npos && top.substr(0, kProbePrefix.size()) == kProbePrefix;
}

// A negative offset tells the kernel to drop the cached attributes and leave the cached data
// alone.
void node::dropAttrs() { f->tree().notifyInode(ino(), -1, 0); }

// Ends the stage for all holders at once, whatever refs says; unsaved content goes with it, so
// persist has to come first. The caller holds mu.
void node::closeStage() {
  if (stage) stage->Close();
  stage.reset();
  refs = 0;
}

// Gives the node a stage or joins the one it has; refs counts the users. The caller holds mu. A
// new stage is first filled with the file's present content, unless the file is being truncated or
// was created here and so has nothing to load.
int node::openStage(bool truncate) {
  if (stage) {
    refs++;
    if (truncate) {
      if (Error e = stage->Truncate(0)) {
        logf("open %s: %v", drivePath(), e);
        return stageErrno(e);
      }
      dirty = true;
    }
    return 0;
  }
  auto s = std::make_unique<stageFile>(f->opt.stage);
  {
    std::shared_ptr<const driveCrypt> dc = f->api->crypt.load();
    // Set before the first write into the stage. The table comes from the drive's encryption when
    // there is one, else it is the plain default.
    s->presplitGear = dc ? dc->gearTable() : defaultGear();
  }
  const std::string p = drivePath();
  if (!truncate && !created) {
    MetaPtr m;
    if (isRoot()) {
      m = meta;
    } else {
      entryAns a = f->md->lookup(p);
      if (a.err) return a.err;
      m = a.m;
    }
    if (m && m->Size > 0) {
      if (!f->rd) return EIO;
      std::string buf(static_cast<size_t>(std::min(kLoadPiece, m->Size)), '\0');
      for (int64_t off = 0; off < m->Size;) {
        const size_t want = static_cast<size_t>(std::min(kLoadPiece, m->Size - off));
        // A read may give less than asked, so off moves by what came: 2.5 MiB takes at least three
        // rounds. Nothing at all before the end is an error, because a stage with a missing tail
        // would later be saved as the whole file.
        readN r = f->rd->readContent(p, m, std::span<char>(buf.data(), want), off, true);
        if (r.err || r.n == 0) {
          if (r.err) logf("open %s: %v", p, r.err);
          return EIO;
        }
        if (Error e = s->WriteAt(std::string_view(buf.data(), r.n), off).err) {
          logf("open %s: %v", p, e);
          return stageErrno(e);
        }
        off += static_cast<int64_t>(r.n);
      }
    }
  }
  // The node gets the stage only once it is completely loaded. After an error above, the node is
  // left without one and the half-filled stage is freed.
  stage = std::move(s);
  refs = 1;
  // The drive version the edits start from. It stays 0 for the root, for a file created here, and
  // for an entry whose content is still in a pending record.
  base = 0;
  if (!isRoot() && !created) {
    entryAns a = f->md->lookup(p);
    if (!a.err && a.m->isFile() && !a.m->pr) base = a.m->Version;
  }
  // Truncating is a change in itself: the file must be saved even if nothing is written
  // afterwards.
  if (truncate) dirty = true;
  return 0;
}

// Saves the stage if it has changes; the caller holds mu. Content that is never saved is reported
// as success and merely loses its dirty mark, so it stays readable until the stage closes.
int node::persist(bool durable) {
  if (!dirty || !stage) return 0;
  const std::string p = drivePath();
  if (neverSaved(p)) {
    dirty = false;
    return 0;
  }
  return f->mode().save(*this, p, durable);
}

int node::Create(const fusebridge::Context& c, std::string_view name, int flags, uint32_t mode,
                 fusebridge::EntryOut* entry, fusebridge::OpenOut* out) {
  opTimer t(f->cnt, "create");
  if (int e = nameErr(drivePath(), name)) return e;
  const std::string dir = drivePath();
  if (dir.empty()) return ENOENT;
  const std::string p = childPath(dir, name);
  mode &= 07777;
  const bool exclusive = (flags & O_EXCL) != 0;
  FS* md = f->md;

  // An existing name is opened for writing instead, unless O_EXCL asks for a new one. A name not
  // found goes on to the creation below.
  entryAns a = md->lookup(p);
  if (!a.err) {
    if (exclusive) return EEXIST;
    if (a.m->isDir()) return EISDIR;
    a = f->view(p, std::move(a.m));
    if (a.err) return a.err;
    if (a.m->linkFile) return EACCES;
    if (int e = newChild(a.m, entry)) return e;
    node* ch = entry->node.as<node>();
    std::lock_guard lk(ch->mu);
    if (int e = ch->openStage((flags & O_TRUNC) != 0)) {
      // Takes the node back out of the answer, so that a failed call does not hand one over.
      entry->node = {};
      return e;
    }
    out->handle = writeHandle();
    return 0;
  }

  // An exclusively created lock file goes to the drive at once, so that the answer tells whether
  // this client got it. Other new files start as a local entry and reach the drive with the first
  // save.
  const bool lock = exclusive && lockFile(p);
  MetaPtr m;
  if (lock) {
    // A lock taken before earlier changes landed would not protect them from other clients.
    const auto t0 = std::chrono::steady_clock::now();
    f->mode().settle(p);
    const auto waited = std::chrono::round<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - t0);
    if (waited > kLockWaitLog) {
      logf("lock %s waited %v for earlier changes to reach the drive", p, waited);
    }
    f->cnt->misc("ms_lockWait", waited.count());
    auto r = f->api->meta(
        "PUT", "write",
        Query{{"path", {p}}, {"ifVersion", {"0"}}, {"mode", {std::to_string(mode)}}},
        std::string_view());
    if (!r.ok()) return toErrno(r.err());
    m = std::make_shared<const Meta>(std::move(*r));
  } else {
    auto local = std::make_shared<Meta>();
    local->Path = p;
    local->Kind = "f";
    local->Mode = mode;
    local->Mtime = nowMs();
    // The drive has not given this file an inode number yet, so it gets a temporary one.
    local->tmpIno = nodeFS::tmpIno();
    m = local;
  }
  md->setEntry(p, m);
  md->touchDir(dir);
  if (int e = newChild(m, entry)) return e;
  node* ch = entry->node.as<node>();
  std::lock_guard lk(ch->mu);
  // Set before openStage, which reads it: for a file that exists only here it skips the lookup of
  // a base version. A lock file is already on the drive and takes its version from the entry.
  ch->created = !lock;
  ch->excl = exclusive && !lock && f->mode().exclusiveDirect();
  if (int e = ch->openStage(true)) {
    entry->node = {};
    return e;
  }
  // openStage(true) has just set dirty. For a lock that is undone, as its empty content is already
  // on the drive; any other new file stays dirty, so that closing it without a write still saves
  // it.
  ch->dirty = !lock;
  // The mode waits for the save that creates the file. The request for a lock has carried it
  // already.
  if (!lock) ch->pendMode = mode;
  out->handle = writeHandle();
  return 0;
}

// Opening for writing goes to the stage; opening for reading only remembers the entry as it is
// now, and Read fetches the content by that entry.
int node::Open(const fusebridge::Context& c, int flags, fusebridge::OpenOut* out) {
  opTimer t(f->cnt, "open");
  if ((flags & O_ACCMODE) != O_RDONLY) {
    if (linkFile()) return EACCES;
    std::lock_guard lk(mu);
    if (int e = openStage((flags & O_TRUNC) != 0)) return e;
    out->handle = writeHandle();
    return 0;
  }
  entryAns a = current();
  if (a.err) return a.err;
  auto h = std::make_shared<fileHandle>();
  h->m = a.m;
  std::lock_guard lk(mu);
  // The kernel may keep its cached pages only if the version equals the one seen at the last open;
  // version 0 never qualifies. The comparison has to come before lastVer is updated below.
  out->keepCache = a.m->Version != 0 && a.m->Version == lastVer;
  seen(*a.m);
  // With a ttl of 1 s the window is 3 s. An open this soon after a change bypasses the kernel's
  // page cache, and overrides the keepCache chosen above. A default time point means no change was
  // noted.
  const auto window = 2 * f->opt.ttl + std::chrono::seconds(1);
  if (changedAt != std::chrono::steady_clock::time_point{} &&
      std::chrono::steady_clock::now() - changedAt < window) {
    f->cnt->hit("directOpen");
    out->directIo = true;
    out->keepCache = false;
  }
  lastVer = a.m->Version;
  out->handle = std::move(h);
  return 0;
}

int node::Read(const fusebridge::Context& c, fusebridge::FileHandle* h, char* buf, size_t size,
               int64_t off, size_t* n) {
  *n = 0;
  {
    std::lock_guard lk(mu);
    // While a stage is open every reader gets its bytes, read-only handles included, so written
    // data is visible before it is saved. Reaching the end of the content is no error, just a
    // smaller count. The lock ends with this block and is not held during the slower read below.
    if (stage) {
      ioN x = stage->ReadAt(std::span<char>(buf, size), off);
      if (x.err && !isEof(x.err)) return EIO;
      *n = x.n;
      return 0;
    }
  }
  auto* fh = dynamic_cast<fileHandle*>(h);
  // A write handle has no entry, so it cannot be read once the stage is gone.
  if (!fh || !fh->m) return EBADF;
  const MetaPtr& m = fh->m;
  if (m->linkFile) {
    const std::string& d = m->Data;
    // An offset at or past the end gives 0 bytes. With 10 bytes of data, 100 asked at offset 8
    // give 2.
    if (off < static_cast<int64_t>(d.size())) {
      *n = std::min(size, d.size() - static_cast<size_t>(off));
      std::memcpy(buf, d.data() + off, *n);
    }
    return 0;
  }
  std::string p = drivePath();
  if (p.empty()) p = m->Path;  // removed while open: the entry still names its content
  const int64_t last = fh->lastEnd.load();
  bool seq;
  if (f->opt.nfs) {
    seq = off >= kNfsSeqMin && off == last;
  } else {
    // Sequential means starting at 0 or going on exactly where the last read ended: after 128 KiB
    // from 0, offset 131072 counts and 262144 does not.
    seq = off == 0 || off == last;
    if (off == 0 && f->ahead) f->ahead->noteRead(p);
  }
  if (!f->rd) return EIO;
  readN r = f->rd->readContent(p, m, std::span<char>(buf, size), off, seq);
  if (r.err) {
    // A short answer would read as the end of the file to the kernel.
    logf("read %s: %v", p, r.err);
    return EIO;
  }
  *n = r.n;
  fh->lastEnd.store(off + static_cast<int64_t>(r.n));
  return 0;
}

int node::Write(const fusebridge::Context& c, fusebridge::FileHandle* h, const char* data,
                size_t size, int64_t off, size_t* n) {
  *n = 0;
  std::lock_guard lk(mu);
  if (!stage) return EBADF;
  if (off < 0) return EINVAL;
  // Compared by subtraction because off + size could overflow. At off equal to kFileMax, one byte
  // is refused and an empty write passes.
  if (off > kFileMax || static_cast<int64_t>(size) > kFileMax - off) return EFBIG;
  ioN x = stage->WriteAt(std::string_view(data, size), off);
  *n = x.n;
  if (x.err) {
    logf("write %s: %v", drivePath(), x.err);
    return stageErrno(x.err);
  }
  dirty = true;
  wpid = c.pid;
  return 0;
}

int node::Flush(const fusebridge::Context& c, fusebridge::FileHandle* h) {
  opTimer t(f->cnt, "flush");
  // Handles opened for reading have nothing to save. A flush comes with each close of a
  // descriptor, so it saves but leaves refs and the stage to Release.
  if (!isWriteHandle(h)) return 0;
  const auto t0 = std::chrono::steady_clock::now();
  std::lock_guard lk(mu);
  f->cnt->misc("us_flushLock", std::chrono::duration_cast<std::chrono::microseconds>(
                                   std::chrono::steady_clock::now() - t0)
                                   .count());
  return persist();
}

int node::Fsync(const fusebridge::Context& c, fusebridge::FileHandle* h, bool datasync) {
  opTimer t(f->cnt, "fsync");
  // Called without mu, unlike the mode's save, which persist calls with mu held.
  return f->mode().fsync(*this);
}

int node::Release(const fusebridge::Context& c, fusebridge::FileHandle* h) {
  opTimer t(f->cnt, "release");
  if (!isWriteHandle(h)) return 0;
  std::lock_guard lk(mu);
  // Only the last writer goes on: with two, refs drops from 2 to 1 and the stage stays open. The
  // last one saves what is still dirty. An error is logged and not returned, as no program waits
  // for the answer of a release.
  if (refs-- > 1) return 0;
  if (int e = persist()) {
    const std::string p = drivePath();
    logf("release %s: upload failed: %v", p, std::strerror(e));
    // The written content is gone with the stage: show what the drive has, not what was lost,
    // and let a later open start from that rather than from a creation that never landed.
    if (!p.empty()) f->md->forget(p);
    dirty = created = excl = false;
    pendMode.reset();
    pendMtime.reset();
    pendAtime.reset();
    pendCtime = 0;
  }
  closeStage();
  return 0;
}

int node::Setattr(const fusebridge::Context& c, fusebridge::FileHandle* h,
                  const fusebridge::SetattrIn& in, fusebridge::AttrOut* out) {
  opTimer t(f->cnt, "setattr");
  using namespace fusebridge;
  const uint32_t v = in.valid;
  // Changes to the mode, owner or size of a link shown as a file are refused. A request for times
  // alone is answered with the present attributes and changes nothing.
  if (linkFile()) {
    if (v & (kSetMode | kSetUid | kSetGid | kSetSize)) return EPERM;
    return Getattr(c, h, out);
  }
  {
    std::lock_guard lk(mu);
    const std::string p = drivePath();
    if (v & kSetSize) {
      // Checked while still unsigned, so that a huge size cannot turn negative in the cast.
      if (in.size > static_cast<uint64_t>(kFileMax)) return EFBIG;
      const auto size = static_cast<int64_t>(in.size);
      pendCtime = nowMs();
      if (stage) {
        if (Error e = stage->Truncate(size)) {
          logf("truncate %s: %v", p, e);
          return stageErrno(e);
        }
        dirty = true;
      } else {
        // Nobody has the file open for writing, so a stage is opened just for this call, cut,
        // saved and closed. For size 0 the old content is not loaded; cutting 5 MiB to 3 MiB reads
        // all 5 first.
        if (int e = openStage(size == 0)) return e;
        if (Error e = stage->Truncate(size)) {
          logf("truncate %s: %v", p, e);
          closeStage();
          return stageErrno(e);
        }
        dirty = true;
        // The result is kept until the stage is closed, so that a failed save does not leave it
        // open.
        const int e = persist();
        closeStage();
        if (e) return e;
      }
    }
    const bool chMode = v & kSetMode;
    const bool chMtime = v & (kSetMtime | kSetMtimeNow);
    const bool chAtime = v & (kSetAtime | kSetAtimeNow);
    if (chMode || chMtime || chAtime) {
      const uint32_t mode = in.mode & 07777;
      // Read once, so that setting both times to now gives them the same value.
      const int64_t now = nowMs();
      const int64_t mtime = chMtime ? ((v & kSetMtimeNow) ? now : msOf(in.mtime)) : 0;
      const int64_t atime = chAtime ? ((v & kSetAtimeNow) ? now : msOf(in.atime)) : 0;
      // With unsaved content the new attributes wait and go with its save. A stage without changes
      // may never be saved, so then they are sent on their own.
      if (stage && dirty) {
        pendCtime = now;
        if (chMode) pendMode = mode;
        if (chMtime) pendMtime = mtime;
        if (chAtime) pendAtime = atime;
      } else if (!isRoot()) {
        attrChange a;
        if (chMode) a.mode = mode;
        if (chMtime) a.mtime = mtime;
        if (chAtime) a.atime = atime;
        MetaPtr m;
        if (int e = f->mode().attr(p, a, &m)) return e;
        f->md->setEntry(p, m);
      }
    }
  }
  return Getattr(c, h, out);
}

}  // namespace lv
