// Connects libfuse's low-level session to a RawFS. Mounting clears a dead mount, builds the
// session with the callback table, installs the notifier and then starts the serving thread. A
// callback finds its server through the request's user data, translates the arguments, calls the
// RawFS and replies with an errno or a converted result. The serving thread owns the teardown: it
// cuts off the notifier, destroys the session and finally sets the done flag that waiters look at.
// Stopping from outside means unmounting, or writing to the connection's abort file, which makes
// the loop return.
#define FUSE_USE_VERSION 312
#include "fusebridge/mount.h"

#include <fuse_lowlevel.h>
#include <dirent.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <shared_mutex>
#include <vector>

#include "base/log.h"
#include "platform/linux/stale_mount.h"

extern char** environ;

namespace lv::fusebridge {

// ---- notifications through the kernel channel ----

class FuseServer::KernelNotifier : public Notifier {
 public:
  explicit KernelNotifier(fuse_session* se) : se_(se) {}

  // Holding the lock shared for the whole call lets notices run side by side while detach waits
  // for them, so the session cannot be destroyed under a running notice. After detach a notice
  // does nothing and reports success.
  int invalEntry(uint64_t parent, std::string_view name) override {
    std::string n(name);  // libfuse sends the terminating NUL too
    std::shared_lock<std::shared_mutex> l(mu_);
    if (!se_) return 0;
    return result(fuse_lowlevel_notify_inval_entry(se_, parent, n.c_str(), n.size()));
  }
  int invalInode(uint64_t ino, int64_t off, int64_t len) override {
    std::shared_lock<std::shared_mutex> l(mu_);
    if (!se_) return 0;
    return result(fuse_lowlevel_notify_inval_inode(se_, ino, off, len));
  }
  // After this no notification touches the session.
  void detach() {
    // Blocks until running notices have left the session; run() relies on this before it destroys
    // the session.
    std::unique_lock<std::shared_mutex> l(mu_);
    se_ = nullptr;
  }

 private:
  // Something the kernel does not hold needs no forgetting.
  static int result(int r) { return r == -ENOENT ? 0 : -r; }

  // Taken by notices on any thread that changes the tree, so detach may have to wait for a notice
  // in progress inside the kernel.
  std::shared_mutex mu_;  // guards se_; notices share it, detach takes it alone
  fuse_session* se_;
};

namespace {

// The user data is the pointer mount() passed to fuse_session_new, so the server must stay at one
// address while the session lives.
FuseServer& server(fuse_req_t req) { return *static_cast<FuseServer*>(fuse_req_userdata(req)); }
RawFS& rawOf(fuse_req_t req) { return server(req).raw(); }

// Copies the caller's ids out of the request, so the result stays usable after the reply has freed
// the request.
Context ctxOf(fuse_req_t req) {
  const fuse_ctx* c = fuse_req_ctx(req);
  return Context{static_cast<uint32_t>(c->uid), static_cast<uint32_t>(c->gid),
                 static_cast<uint32_t>(c->pid)};
}

// Zeroing first gives the fields not set below, such as st_dev, a defined value.
void toStat(const Attr& a, struct stat* st) {
  std::memset(st, 0, sizeof *st);
  st->st_ino = a.ino;
  st->st_mode = a.mode;
  st->st_nlink = a.nlink;
  st->st_uid = a.uid;
  st->st_gid = a.gid;
  st->st_rdev = a.rdev;
  st->st_size = static_cast<off_t>(a.size);
  st->st_blocks = static_cast<blkcnt_t>(a.blocks);
  st->st_blksize = a.blksize;
  st->st_atim = a.atime;
  st->st_mtim = a.mtime;
  st->st_ctim = a.ctime;
}

// p.ino is the number the kernel will use from now on, while the number inside the attributes
// comes from p.attr.
fuse_entry_param toEntry(const EntryParam& p) {
  fuse_entry_param e;
  std::memset(&e, 0, sizeof e);
  e.ino = p.ino;
  e.generation = p.generation;
  toStat(p.attr, &e.attr);
  e.attr_timeout = p.attrTimeout;
  e.entry_timeout = p.entryTimeout;
  return e;
}

// Replies with the entry; when the kernel did not take it, the lookup it would have counted is
// given back.
void replyEntry(fuse_req_t req, int r, const EntryParam& p) {
  if (r) {
    fuse_reply_err(req, r);
    return;
  }
  // Fetched before the reply, because fuse_reply_entry frees the request whether or not it
  // succeeds.
  RawFS& raw = rawOf(req);
  fuse_entry_param e = toEntry(p);
  if (fuse_reply_entry(req, &e) != 0) raw.forget(p.ino, 1);
}

void replyAttr(fuse_req_t req, int r, const AttrOut& a) {
  if (r) {
    fuse_reply_err(req, r);
    return;
  }
  struct stat st;
  toStat(a.attr, &st);
  fuse_reply_attr(req, &st, a.timeout);
}

void setOpen(fuse_file_info* fi, const OpenOut& o) {
  fi->fh = o.fh;
  fi->direct_io = o.directIo;
  fi->keep_cache = o.keepCache;
  fi->cache_readdir = o.cacheDir;
}

// ---- callbacks ----

void llInit(void* userdata, fuse_conn_info* conn) {
  auto* s = static_cast<FuseServer*>(userdata);
  const MountOptions& o = s->options();
  conn->max_background = o.maxBackground;
  // With the default of 64 background requests this gives 64 * 3 / 4 = 48, the count at which the
  // kernel starts to treat the file system as congested.
  conn->congestion_threshold = o.maxBackground * 3 / 4;
  conn->max_write = o.maxWrite;
  conn->max_readahead = o.maxReadahead;
  // The kernel sends O_TRUNC with open instead of a separate size change.
  if (conn->capable & FUSE_CAP_ATOMIC_O_TRUNC) conn->want |= FUSE_CAP_ATOMIC_O_TRUNC;
  // A capability may be asked for only when the kernel offers it, hence the test of capable before
  // want is changed.
  if (conn->capable & FUSE_CAP_CACHE_SYMLINKS) conn->want |= FUSE_CAP_CACHE_SYMLINKS;
  // Turned off even if libfuse enabled them by default: the custom I/O table set in mount() has no
  // splice functions, only plain read and writev.
  conn->want &= ~(FUSE_CAP_SPLICE_READ | FUSE_CAP_SPLICE_WRITE | FUSE_CAP_SPLICE_MOVE);
}

void llLookup(fuse_req_t req, fuse_ino_t parent, const char* name) {
  RawFS& raw = rawOf(req);
  EntryParam p;
  int r = raw.lookup(ctxOf(req), parent, name, &p);
  // Without a negative timeout, ENOENT goes back as an ordinary error through replyEntry and the
  // kernel asks again next time.
  if (r == ENOENT && raw.options().negativeTimeout > 0) {
    fuse_entry_param e;
    std::memset(&e, 0, sizeof e);
    e.entry_timeout = raw.options().negativeTimeout;  // ino 0: the kernel remembers the absence
    fuse_reply_entry(req, &e);
    return;
  }
  replyEntry(req, r, p);
}

void llForget(fuse_req_t req, fuse_ino_t ino, uint64_t nlookup) {
  rawOf(req).forget(ino, nlookup);
  // The kernel expects no answer to a forget, but the request still has to be released, which this
  // call does.
  fuse_reply_none(req);
}

void llForgetMulti(fuse_req_t req, size_t count, fuse_forget_data* forgets) {
  RawFS& raw = rawOf(req);
  // Each item carries its own count, so one batch can give back several lookups of the same node
  // at once.
  for (size_t i = 0; i < count; i++) raw.forget(forgets[i].ino, forgets[i].nlookup);
  fuse_reply_none(req);
}

void llGetattr(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
  AttrOut a;
  // The kernel may ask without an open file, in which case fi is null. Handle 0 then stands for
  // "no handle"; HandleTable numbers start at 1.
  int r = rawOf(req).getattr(ctxOf(req), ino, fi ? fi->fh : 0, &a);
  replyAttr(req, r, a);
}

void llSetattr(fuse_req_t req, fuse_ino_t ino, struct stat* attr, int toSet, fuse_file_info* fi) {
  // Pairs libfuse's bits with the bridge's own, so the two sets may be numbered differently. A bit
  // missing here is silently dropped.
  static const struct {
    int fuse;
    uint32_t ours;
  } kMap[] = {
      {FUSE_SET_ATTR_MODE, kSetMode},           {FUSE_SET_ATTR_UID, kSetUid},
      {FUSE_SET_ATTR_GID, kSetGid},             {FUSE_SET_ATTR_SIZE, kSetSize},
      {FUSE_SET_ATTR_ATIME, kSetAtime},         {FUSE_SET_ATTR_MTIME, kSetMtime},
      {FUSE_SET_ATTR_ATIME_NOW, kSetAtimeNow},  {FUSE_SET_ATTR_MTIME_NOW, kSetMtimeNow},
      {FUSE_SET_ATTR_CTIME, kSetCtime},
  };
  SetattrIn in;
  for (const auto& m : kMap) {
    // For a truncating chmod-like call with FUSE_SET_ATTR_MODE and FUSE_SET_ATTR_SIZE set, valid
    // becomes kSetMode | kSetSize and nothing else.
    if (toSet & m.fuse) in.valid |= m.ours;
  }
  // The values are copied whether or not their bit is set; in.valid tells the RawFS which of them
  // count.
  in.mode = attr->st_mode;
  in.uid = attr->st_uid;
  in.gid = attr->st_gid;
  in.size = static_cast<uint64_t>(attr->st_size);
  in.atime = attr->st_atim;
  in.mtime = attr->st_mtim;
  in.ctime = attr->st_ctim;
  in.fh = fi ? fi->fh : 0;
  AttrOut a;
  int r = rawOf(req).setattr(ctxOf(req), ino, in, &a);
  replyAttr(req, r, a);
}

void llReadlink(fuse_req_t req, fuse_ino_t ino) {
  std::string target;
  int r = rawOf(req).readlink(ctxOf(req), ino, &target);
  if (r) {
    fuse_reply_err(req, r);
  } else {
    fuse_reply_readlink(req, target.c_str());
  }
}

void llMknod(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode, dev_t rdev) {
  EntryParam p;
  int r = rawOf(req).mknod(ctxOf(req), parent, name, mode, rdev, &p);
  replyEntry(req, r, p);
}

void llMkdir(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode) {
  EntryParam p;
  int r = rawOf(req).mkdir(ctxOf(req), parent, name, mode, &p);
  replyEntry(req, r, p);
}

void llUnlink(fuse_req_t req, fuse_ino_t parent, const char* name) {
  // fuse_reply_err with 0 is how libfuse reports success, so an operation that returns no data can
  // pass its result straight through.
  fuse_reply_err(req, rawOf(req).unlink(ctxOf(req), parent, name));
}

void llRmdir(fuse_req_t req, fuse_ino_t parent, const char* name) {
  fuse_reply_err(req, rawOf(req).rmdir(ctxOf(req), parent, name));
}

void llSymlink(fuse_req_t req, const char* link, fuse_ino_t parent, const char* name) {
  EntryParam p;
  // The argument order changes here: libfuse gives the link target before the parent, the RawFS
  // takes the parent first.
  int r = rawOf(req).symlink(ctxOf(req), parent, link, name, &p);
  replyEntry(req, r, p);
}

void llRename(fuse_req_t req, fuse_ino_t parent, const char* name, fuse_ino_t newparent,
              const char* newname, unsigned int flags) {
  uint32_t ours = 0;
  if (flags & RENAME_NOREPLACE) ours |= kRenameNoReplace;
  if (flags & RENAME_EXCHANGE) ours |= kRenameExchange;
  // Refused before the RawFS is called, so a rename whose flags cannot be honoured changes
  // nothing.
  if (flags & ~(RENAME_NOREPLACE | RENAME_EXCHANGE)) {
    fuse_reply_err(req, EINVAL);  // RENAME_WHITEOUT and unknown flags
    return;
  }
  fuse_reply_err(req, rawOf(req).rename(ctxOf(req), parent, name, newparent, newname, ours));
}

void llLink(fuse_req_t req, fuse_ino_t, fuse_ino_t, const char*) {
  fuse_reply_err(req, EPERM);  // the drive has no hard links
}

void llOpen(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
  OpenOut o;
  int r = rawOf(req).open(ctxOf(req), ino, fi->flags, &o);
  if (r) {
    fuse_reply_err(req, r);
    return;
  }
  setOpen(fi, o);
  fuse_reply_open(req, fi);
}

void llCreate(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode,
              fuse_file_info* fi) {
  OpenOut o;
  EntryParam p;
  // One call both makes the file and opens it, so success yields two things to undo if the reply
  // fails: a lookup on the entry and a handle.
  int r = rawOf(req).create(ctxOf(req), parent, name, fi->flags, mode, &p, &o);
  if (r) {
    fuse_reply_err(req, r);
    return;
  }
  setOpen(fi, o);
  fuse_entry_param e = toEntry(p);
  RawFS& raw = rawOf(req);
  const Context c = ctxOf(req);  // the request is gone once replied to, even when that fails
  if (fuse_reply_create(req, &e, fi) != 0) {
    // The kernel never got the file: it will neither release the handle nor forget the entry.
    // Releasing saves what was staged, as a close would.
    raw.release(c, p.ino, o.fh);
    raw.forget(p.ino, 1);
  }
}

void llRead(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off, fuse_file_info* fi) {
  // At least one byte is allocated for a request of size 0. The buffer is not cleared; the reply
  // sends just the first n bytes.
  std::unique_ptr<char[]> buf(new char[size ? size : 1]);
  size_t n = 0;
  int r = rawOf(req).read(ctxOf(req), ino, fi->fh, off, buf.get(), size, &n);
  if (r) {
    fuse_reply_err(req, r);
  } else {
    // A count above size is cut down so that the reply never reads past the buffer. Fewer bytes
    // than asked for tell the kernel the file ended there.
    fuse_reply_buf(req, buf.get(), n < size ? n : size);
  }
}

void llWrite(fuse_req_t req, fuse_ino_t ino, const char* data, size_t size, off_t off,
             fuse_file_info* fi) {
  size_t n = 0;
  int r = rawOf(req).write(ctxOf(req), ino, fi->fh, off, data, size, &n);
  // Bytes that were stored are reported as a short write; the error comes with the next one.
  if (r && n == 0) {
    fuse_reply_err(req, r);
  } else {
    fuse_reply_write(req, n < size ? n : size);
  }
}

void llFlush(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
  fuse_reply_err(req, rawOf(req).flush(ctxOf(req), ino, fi->fh));
}

void llRelease(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
  fuse_reply_err(req, rawOf(req).release(ctxOf(req), ino, fi->fh));
}

void llFsync(fuse_req_t req, fuse_ino_t ino, int datasync, fuse_file_info* fi) {
  // Serves both fsync and fsyncdir, as the table in ops() shows, so fh may be a file's or a
  // directory's handle.
  fuse_reply_err(req, rawOf(req).fsync(ctxOf(req), ino, fi ? fi->fh : 0, datasync != 0));
}

void llOpendir(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
  OpenOut o;
  int r = rawOf(req).opendir(ctxOf(req), ino, fi->flags, &o);
  if (r) {
    fuse_reply_err(req, r);
    return;
  }
  setOpen(fi, o);
  fuse_reply_open(req, fi);
}

void llReaddir(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off, fuse_file_info* fi) {
  std::unique_ptr<char[]> buf(new char[size ? size : 1]);
  size_t pos = 0;
  // The callback gets one entry at a time together with the offset after it. That offset is stored
  // in the entry, and the kernel sends it back to continue the listing from there.
  int r = rawOf(req).readdir(
      ctxOf(req), ino, fi->fh, static_cast<uint64_t>(off), [&](const DirEntry& d, uint64_t next) {
        struct stat st;
        std::memset(&st, 0, sizeof st);
        st.st_ino = d.ino;
        st.st_mode = d.type;
        // Returns the space the entry needs, and writes nothing when that exceeds what is left.
        // With 100 bytes and entries of 32, three fit (96 bytes) and the fourth needs 32 with 4
        // left, so the callback answers false and the listing stops there.
        size_t need = fuse_add_direntry(req, buf.get() + pos, size - pos, d.name.c_str(), &st,
                                        static_cast<off_t>(next));
        if (need > size - pos) return false;
        pos += need;
        return true;
      });
  if (r) {
    fuse_reply_err(req, r);
  } else {
    fuse_reply_buf(req, buf.get(), pos);
  }
}

void llReaddirplus(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off, fuse_file_info* fi) {
  RawFS& raw = rawOf(req);
  std::unique_ptr<char[]> buf(new char[size ? size : 1]);
  size_t pos = 0;
  // Inodes whose entries went into the buffer with attributes. The kernel counts a lookup for each
  // one it receives, so they must be given back if the reply does not arrive.
  std::vector<uint64_t> counted;
  int r = raw.readdirplus(
      ctxOf(req), ino, fi->fh, static_cast<uint64_t>(off),
      [&](const DirEntry& d, const EntryParam* p, uint64_t next) {
        fuse_entry_param e;
        if (p) {
          e = toEntry(*p);
        } else {
          std::memset(&e, 0, sizeof e);  // ino 0: a name without attributes
          e.attr.st_ino = d.ino;
          e.attr.st_mode = d.type;
        }
        size_t need = fuse_add_direntry_plus(req, buf.get() + pos, size - pos, d.name.c_str(), &e,
                                             static_cast<off_t>(next));
        if (need > size - pos) return false;
        pos += need;
        // Recorded after the size check, so an entry that did not fit is not in the list. Names
        // without attributes carry no lookup.
        if (p) counted.push_back(p->ino);
        return true;
      });
  if (r) {
    fuse_reply_err(req, r);
  } else if (fuse_reply_buf(req, buf.get(), pos) != 0) {
    for (uint64_t i : counted) raw.forget(i, 1);
  }
}

void llReleasedir(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
  fuse_reply_err(req, rawOf(req).releasedir(ctxOf(req), ino, fi->fh));
}

void llStatfs(fuse_req_t req, fuse_ino_t ino) {
  StatfsOut s;
  // Number 0 is no node, so such a request is answered for the root.
  int r = rawOf(req).statfs(ctxOf(req), ino ? ino : InodeTree::kRootIno, &s);
  if (r) {
    fuse_reply_err(req, r);
    return;
  }
  struct statvfs v;
  std::memset(&v, 0, sizeof v);
  v.f_bsize = s.bsize;
  v.f_frsize = s.frsize;
  v.f_blocks = s.blocks;
  v.f_bfree = s.bfree;
  v.f_bavail = s.bavail;
  v.f_files = s.files;
  v.f_ffree = s.ffree;
  v.f_favail = s.ffree;
  v.f_namemax = s.namemax;
  fuse_reply_statfs(req, &v);
}

void llGetxattr(fuse_req_t req, fuse_ino_t ino, const char* name, size_t size) {
  std::string value;
  int r = rawOf(req).getxattr(ctxOf(req), ino, name, &value);
  if (r) {
    fuse_reply_err(req, r);
  } else if (size == 0) {
    fuse_reply_xattr(req, value.size());
  } else if (value.size() > size) {
    fuse_reply_err(req, ERANGE);
  } else {
    fuse_reply_buf(req, value.data(), value.size());
  }
}

void llListxattr(fuse_req_t req, fuse_ino_t, size_t size) {
  // No extended attributes anywhere: an empty list.
  if (size == 0) {
    fuse_reply_xattr(req, 0);
  } else {
    fuse_reply_buf(req, nullptr, 0);
  }
}

#ifdef __linux__
// The device's reads and writes go through the server's DeviceReader.
ssize_t ioRead(int fd, void* buf, size_t len, void* userdata) {
  DeviceReader* r = static_cast<FuseServer*>(userdata)->reader();
  // Without a reader the descriptor libfuse passes in is used directly, so serving works either
  // way.
  return r ? r->read(buf, len) : ::read(fd, buf, len);
}

ssize_t ioWritev(int fd, struct iovec* iov, int count, void* userdata) {
  DeviceReader* r = static_cast<FuseServer*>(userdata)->reader();
  return r ? r->writev(iov, count) : ::writev(fd, iov, count);
}
#endif

// Built once on first use and shared by all sessions. Callbacks left null by the memset are
// operations libfuse handles itself, mostly by answering that they are not implemented.
const fuse_lowlevel_ops& ops() {
  static const fuse_lowlevel_ops o = [] {
    fuse_lowlevel_ops x;
    std::memset(&x, 0, sizeof x);
    x.init = llInit;
    x.lookup = llLookup;
    x.forget = llForget;
    x.forget_multi = llForgetMulti;
    x.getattr = llGetattr;
    x.setattr = llSetattr;
    x.readlink = llReadlink;
    x.mknod = llMknod;
    x.mkdir = llMkdir;
    x.unlink = llUnlink;
    x.rmdir = llRmdir;
    x.symlink = llSymlink;
    x.rename = llRename;
    x.link = llLink;
    x.open = llOpen;
    x.create = llCreate;
    x.read = llRead;
    x.write = llWrite;
    x.flush = llFlush;
    x.release = llRelease;
    x.fsync = llFsync;
    x.opendir = llOpendir;
    x.readdir = llReaddir;
    x.readdirplus = llReaddirplus;
    x.releasedir = llReleasedir;
    x.fsyncdir = llFsync;
    x.statfs = llStatfs;
    x.getxattr = llGetxattr;
    x.listxattr = llListxattr;
    return x;
  }();
  return o;
}

// Runs a program (no shell) and answers its exit status, or -1 when it could not run.
int runProgram(const std::vector<std::string>& argv) {
  // These pointers point into argv's strings, so argv must stay unchanged until the program has
  // been started.
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid;
  if (posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) return -1;
  int status = 0;
  // A signal can interrupt the wait; giving up then would leave the child unreaped and its status
  // unknown.
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  // A program killed by a signal has no exit status and counts as -1, like one that never ran.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Unmounts dir; lazy detaches it even while busy.
Error unmountDir(const std::string& dir, bool lazy) {
  // The superuser may unmount directly; other users need the fusermount3 helper, which has the
  // privilege to do it.
  if (geteuid() == 0) {
    if (::umount2(dir.c_str(), lazy ? MNT_DETACH : 0) != 0) {
      return Error::sys(errno, "unmount " + dir);
    }
    return Error();
  }
  std::vector<std::string> argv = {"fusermount3", "-u", "-q"};
  if (lazy) argv.push_back("-z");
  // Ends the options, so a directory whose name starts with a dash is not taken for one.
  argv.push_back("--");
  argv.push_back(dir);
  int st = runProgram(argv);
  if (st != 0) return Error::msg(strf("unmount %s: fusermount3 -u failed (status %d)", dir, st));
  return Error();
}

// The kernel's FUSE connection number of the mount on top at dir (its device number), 0 when
// unknown.
unsigned connectionOf(const std::string& dir) {
  std::ifstream in("/proc/self/mountinfo");
  std::string line;
  // The last matching line wins: mountinfo lists a later mount on the same point further down, and
  // that is the one on top.
  unsigned conn = 0;
  while (std::getline(in, line)) {
    std::istringstream ls(line);
    std::string id, parent, dev, root, point;
    ls >> id >> parent >> dev >> root >> point;
    unsigned maj = 0, min = 0;
    if (point == dir && std::sscanf(dev.c_str(), "%u:%u", &maj, &min) == 2) {
      // Builds the kernel's internal device number, with the minor in the low 20 bits: "0:52"
      // gives 52, "1:3" gives 1048579.
      conn = (maj << 20) | min;
    }
  }
  return conn;
}

// The abort file of the connection in the FUSE control file system, -1 when it cannot be opened;
// the superuser mounts that file system where systems keep it when it is missing. Opened while the
// number surely names our connection: once that connection is gone, a new mount of any process
// takes the lowest free number, so a file opened by number later may end someone else's mount,
// while this one then ends nothing.
int openAbortFile(unsigned conn) {
  if (conn == 0) return -1;
  const std::string dir = "/sys/fs/fuse/connections";
  const std::string file = dir + "/" + std::to_string(conn) + "/abort";
  // A failed mount attempt is not reported here; the open below then fails and gives -1.
  if (::access(file.c_str(), F_OK) != 0 && geteuid() == 0) {
    ::mount("fusectl", dir.c_str(), "fusectl", 0, nullptr);
  }
  return ::open(file.c_str(), O_WRONLY | O_CLOEXEC);
}

// Ends the connection so that serving stops even while files are still open on a detached mount.
Error abortConnection(int abortFd, unsigned conn) {
  // The descriptor is passed in rather than opened here, so the write reaches the connection it
  // was opened for even if the number has since been reused.
  if (abortFd < 0) {
    return Error::msg("fuse: cannot end connection " + std::to_string(conn) +
                      " (is /sys/fs/fuse/connections mounted?)");
  }
  if (::write(abortFd, "1", 1) != 1) {  // not seekable
    return Error::sys(errno, "fuse: cannot end connection " + std::to_string(conn));
  }
  return Error();
}
// Entries of dir other than "." and ".."; 0 when it cannot be read.
int entriesIn(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return 0;
  int n = 0;
  while (dirent* e = ::readdir(d)) {
    if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) n++;
  }
  ::closedir(d);
  return n;
}

}  // namespace

MountOptions routeOptions(const std::string& drive, bool allowOther, bool debug) {
  MountOptions o;
  o.fsname = "larkvault:" + drive;
  o.subtype = "larkvault";
  o.allowOther = allowOther;
  o.debug = debug;
  return o;
}

FuseServer::FuseServer(RawFS& raw, std::string dir, MountOptions opts)
    : raw_(raw), dir_(std::move(dir)), opts_(std::move(opts)) {}

Result<std::unique_ptr<FuseServer>> FuseServer::mount(RawFS& raw, const std::string& dir,
                                                      const MountOptions& opts) {
  // A run that was killed leaves its mount behind, dead; the next start takes its place.
  auto stale = clearStaleMount(dir, opts.subtype.empty() ? "fuse" : "fuse." + opts.subtype);
  if (!stale) return stale.err();
  if (*stale == staleResult::unmounted) {
    logf("fuse: unmounted the dead mount an earlier run left on %s", dir);
  } else if (*stale == staleResult::detached) {
    logf("fuse: detached the dead mount an earlier run left on %s (busy)", dir);
  }
  struct stat st;
  if (::stat(dir.c_str(), &st) != 0) return Error::sys(errno, "mount point " + dir);
  if (!S_ISDIR(st.st_mode)) return Error::withErrno(ENOTDIR, "mount point " + dir + " is not a directory");
  // Counted before mounting, since afterwards the directory shows the drive's own entries.
  if (int n = entriesIn(dir); n > 0) {
    logf("warning: mount point %s is not empty: its %d %s hidden while the drive is mounted there",
         dir, n, n == 1 ? "entry is" : "entries are");
  }

  // An early return from here on destroys a server with no thread running, so the destructor
  // neither unmounts nor joins.
  std::unique_ptr<FuseServer> s(new FuseServer(raw, dir, opts));

  // Names go through libfuse's escaping so that a comma in a drive name cannot add mount options.
  char* o = nullptr;
  // The chain stops at the first failure, and ok then skips the argument list too. A drive named
  // "a,b" is passed as fsname=larkvault:a\,b and so stays one option.
  bool ok = fuse_opt_add_opt(&o, "default_permissions") == 0 &&
            fuse_opt_add_opt(&o, "nodev") == 0 && fuse_opt_add_opt(&o, "nosuid") == 0 &&
            fuse_opt_add_opt_escaped(&o, ("fsname=" + opts.fsname).c_str()) == 0 &&
            fuse_opt_add_opt_escaped(&o, ("subtype=" + opts.subtype).c_str()) == 0 &&
            (!opts.allowOther || fuse_opt_add_opt(&o, "allow_other") == 0);
  fuse_args args = FUSE_ARGS_INIT(0, nullptr);
  ok = ok && fuse_opt_add_arg(&args, "larkvault-mount") == 0 &&
       (!opts.debug || fuse_opt_add_arg(&args, "-d") == 0) && fuse_opt_add_arg(&args, "-o") == 0 &&
       fuse_opt_add_arg(&args, o) == 0;
  // fuse_opt_add_arg made its own copy, so the string can go on success and on failure alike.
  std::free(o);
  if (!ok) {
    fuse_opt_free_args(&args);
    return Error::msg("fuse: out of memory building mount options");
  }
  // The server itself is the user data; returning the unique_ptr later moves the pointer, not the
  // object.
  s->se_ = fuse_session_new(&args, &ops(), sizeof(fuse_lowlevel_ops), s.get());
  fuse_opt_free_args(&args);
  if (!s->se_) return Error::msg("fuse: cannot create a session (bad mount options?)");
  if (fuse_session_mount(s->se_, dir.c_str()) != 0) {
    fuse_session_destroy(s->se_);
    s->se_ = nullptr;
    return Error::msg("fuse: cannot mount on " + dir + " (is /dev/fuse usable?)");
  }
#ifdef __linux__
  // Needs the mounted session's descriptor, and has to be in place before the loop starts reading
  // requests.
  s->reader_ = DeviceReader::clone(fuse_session_fd(s->se_));
  if (s->reader_) {
    static const fuse_custom_io io = {ioWritev, ioRead, nullptr, nullptr};
    // If libfuse refuses the functions, the reader is dropped and the session keeps its ordinary
    // I/O.
    if (fuse_session_custom_io(s->se_, &io, fuse_session_fd(s->se_)) != 0) s->reader_.reset();
  }
#endif
  // Looked up straight after mounting, while our mount is the one on top at dir. The abort file is
  // opened from this number at once for the same reason.
  s->conn_ = connectionOf(dir);
  s->abortFd_ = openAbortFile(s->conn_);
  s->notifier_ = std::make_shared<KernelNotifier>(s->se_);
  raw.tree().setNotifier(s->notifier_);
  // Started last: the thread uses the session, reader and notifier without a lock, so they have to
  // be set before it exists.
  s->loop_ = std::thread([p = s.get()] { p->run(); });
  return s;
}

void FuseServer::run() {
  fuse_loop_config* cfg = fuse_loop_cfg_create();
  // libfuse is told not to clone the device per thread; the server has its own DeviceReader for
  // that descriptor.
  fuse_loop_cfg_set_clone_fd(cfg, 0);
  fuse_loop_cfg_set_max_threads(cfg, opts_.maxThreads);
  int r = fuse_session_loop_mt(se_, cfg);
  fuse_loop_cfg_destroy(cfg);
  if (r < 0) logf("fuse: serving %s ended: %v", dir_, std::string(std::strerror(-r)));
  // The order matters from here. The tree lets go of the notifier first, then detach waits for
  // notices still running, and after that the session can be destroyed.
  raw_.tree().setNotifier(nullptr);
  notifier_->detach();
  fuse_session_unmount(se_);  // nothing to do when the kernel already let go
  fuse_session_destroy(se_);
  se_ = nullptr;
  reader_.reset();  // closes its clone of the device, the last hold on the connection
  // Set last, so a thread that sees done_ knows the session and the reader are already gone.
  std::lock_guard<std::mutex> l(mu_);
  done_ = true;
  cv_.notify_all();
}

Error FuseServer::unmount() {
  if (!serving()) return Error();
  Error e = unmountDir(dir_, false);
  // An Error is true when it holds a failure, so !e means the unmount worked. A failure is also
  // returned as it is when the connection number is unknown or our mount is still on top here, as
  // with a busy file system.
  if (!e || conn_ == 0 || connectionOf(dir_) == conn_) return e;
  // Our mount is gone from the mount point, yet the kernel keeps the connection (another mount
  // namespace holds a copy): nothing here can unmount it, so the connection is ended instead.
  logf("fuse: %s is no longer mounted here (%v); ending the connection", dir_, e);
  return abortConnection(abortFd_, conn_);
}

void FuseServer::wait() {
  std::unique_lock<std::mutex> l(mu_);
  // The condition covers a loop that ended before the call as well as spurious wakeups. Waiting on
  // a serving thread would never return, since the loop cannot end while its callback is blocked.
  cv_.wait(l, [&] { return done_; });
}

bool FuseServer::serving() const {
  std::lock_guard<std::mutex> l(mu_);
  return !done_;
}

// Must not run on the serving thread, which it joins. The join comes before the members are
// destroyed because run() uses them to its last line.
FuseServer::~FuseServer() {
  if (loop_.joinable()) {
    if (serving()) {
      // Lazy, unlike unmount(), because a destructor cannot refuse when files are open. Detaching
      // alone would leave the connection alive until they close, so the abort follows.
      if (Error e = unmountDir(dir_, true)) logf("fuse: %v", e);
      abortConnection(abortFd_, conn_);  // nothing more to try when it fails
    }
    loop_.join();
  }
  // Closed after the join, as the abort above still needs it.
  if (abortFd_ >= 0) ::close(abortFd_);
}

}  // namespace lv::fusebridge
