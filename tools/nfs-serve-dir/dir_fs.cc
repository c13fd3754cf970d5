/*
 * Serves one local directory as an NFS file system and hands out the handles that name paths in
 * it. A path is first cleaned as text by cleanJoin, then resolved by the kernel relative to the
 * root descriptor in openBeneath. Operations on file contents open the whole path, while those on
 * a name open its parent and pass the last component to an *at call. DirHandler keeps two maps
 * under one mutex, from path to id and back, so a handle decodes only after ToHandle has issued it
 * in this process.
 */
#include "tools/nfs-serve-dir/dir_fs.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/fileio.h"
#include "nfs/server/errors.h"

namespace lv::nfsdir {

using nfs::FilePtr;
using nfs::IOResult;
using nfs::StatPtr;

// Resolves "." and ".." purely as text, before any symbolic link is looked at. {"a/b", "../c"}
// pushes a and b, pops b on "..", pushes c and gives "/a/c". A ".." with nothing left to pop is
// dropped, so the result can't climb above "/".
std::string cleanJoin(const std::vector<std::string>& parts) {
  std::vector<std::string> out;
  for (const auto& p : parts) {
    size_t i = 0;
    // The bound includes p.size() so that an empty part or a trailing slash yields one empty
    // component, which is skipped; i then becomes size + 1 and ends the loop.
    while (i <= p.size()) {
      size_t j = p.find('/', i);
      if (j == std::string::npos) j = p.size();
      std::string c = p.substr(i, j - i);
      if (c == "..") {
        if (!out.empty()) out.pop_back();
      } else if (!c.empty() && c != ".") {
        out.push_back(c);
      }
      i = j + 1;
    }
  }
  std::string s;
  for (const auto& c : out) s += "/" + c;
  return s.empty() ? "/" : s;
}

namespace {

// openat2 with RESOLVE_BENEATH refuses absolute paths, so "/a/b" becomes "a/b" and the root
// becomes ".".
std::string rel(const std::string& path) {
  std::string c = cleanJoin({path});
  return c == "/" ? "." : c.substr(1);
}

nfs::Time toTime(const timespec& ts) {
  return nfs::Time(std::chrono::nanoseconds(int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec));
}

StatPtr fromStat(const struct stat& st, const std::string& name) {
  auto s = std::make_shared<nfs::SimpleStat>();
  s->name = name;
  s->size = st.st_size;
  uint32_t m = st.st_mode & nfs::ModePerm;
  // The file type is a multi-bit field, not a set of flags, so it has to be compared as a whole. A
  // regular file takes the default and gets no type bit.
  switch (st.st_mode & S_IFMT) {
    case S_IFDIR: m |= nfs::ModeDir; break;
    case S_IFLNK: m |= nfs::ModeSymlink; break;
    case S_IFBLK: m |= nfs::ModeDevice; break;
    case S_IFCHR: m |= nfs::ModeDevice | nfs::ModeCharDevice; break;
    case S_IFIFO: m |= nfs::ModeNamedPipe; break;
    case S_IFSOCK: m |= nfs::ModeSocket; break;
    default: break;
  }
  s->mode = m;
  s->mtime = toTime(st.st_mtim);
  s->hasInfo = true;
  s->info.Nlink = uint32_t(st.st_nlink);
  s->info.UID = st.st_uid;
  s->info.GID = st.st_gid;
  s->info.Major = major(st.st_rdev);
  s->info.Minor = minor(st.st_rdev);
  s->info.Fileid = st.st_ino;
  s->info.Atime = toTime(st.st_atim);
  s->info.Ctime = toTime(st.st_ctim);
  return s;
}


// Owns its descriptor: the destructor closes it if Close was not called.
class DirFile : public nfs::File {
 public:
  DirFile(int fd, std::string name) : fd_(fd), name_(std::move(name)) {}
  ~DirFile() override {
    if (fd_ >= 0) ::close(fd_);
  }
  std::string Name() const override { return name_; }
  IOResult ReadAt(std::span<uint8_t> buf, int64_t off) override {
    readCount got = preadFull(fd_, {reinterpret_cast<char*>(buf.data()), buf.size()}, off, name_);
    IOResult r;
    r.n = got.n;
    // A short read reports end of file along with the bytes it got: asking for 100 with 40 left
    // gives n = 40 and errEOF. A read that ends exactly at the end of the file fills the buffer
    // and reports no error.
    r.err = got.err ? got.err : got.n < buf.size() ? nfs::errEOF() : Error();
    return r;
  }
  Error Truncate(int64_t size) override {
    if (::ftruncate(fd_, size) != 0) return Error::sys(errno, "truncate " + name_);
    return {};
  }
  Error Close() override {
    if (fd_ < 0) return Error::withErrno(EBADF, "close " + name_ + ": already closed");
    int rc = ::close(fd_);
    // Cleared even when close fails, because Linux has released the number by then and a second
    // close could hit a descriptor opened since.
    fd_ = -1;
    if (rc != 0) return Error::sys(errno, "close " + name_);
    return {};
  }

 private:
  int fd_;
  std::string name_;
};

// Closes a borrowed-for-one-call descriptor on every return path. Callers build the error from
// errno in the return expression, which is evaluated before this destructor runs.
struct FdCloser {
  int fd;
  ~FdCloser() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

Result<std::shared_ptr<DirFS>> DirFS::open(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Error::sys(errno, "open " + dir);
  // The constructor is private, so make_shared can't reach it. The new object takes over fd and
  // closes it in its destructor.
  return std::shared_ptr<DirFS>(new DirFS(fd));
}

DirFS::~DirFS() { ::close(root_); }

// Returns a descriptor the caller must close. Symbolic links on the way, the last component
// included, are followed as long as they stay beneath the root, unless flags say otherwise.
Result<int> DirFS::openBeneath(const std::string& path, int flags, uint32_t mode) {
  open_how how{};
  how.flags = uint64_t(flags | O_CLOEXEC);
  // openat2 fails with EINVAL if a mode is given without a creating flag.
  how.mode = (flags & O_CREAT) ? mode : 0;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  std::string r = rel(path);
  for (;;) {
    long fd = ::syscall(SYS_openat2, root_, r.c_str(), &how, sizeof how);
    if (fd >= 0) return int(fd);
    // With RESOLVE_BENEATH the kernel returns EAGAIN when a concurrent rename or mount keeps it
    // from proving that a ".." step, for instance in a link target, stayed inside; trying again is
    // the expected answer.
    if (errno == EINTR || errno == EAGAIN) continue;
    // EXDEV here means that resolution would have left the root, not a cross-device operation, so
    // it is turned into a permission error.
    if (errno == EXDEV) return Error::withErrno(EACCES, "open " + path + ": outside the export");
    return Error::sys(errno, "open " + path);
  }
}

// For "/a/b/c" it sets base to "c" and opens "/a/b"; for "/c" the slash is at 0 and it opens "/".
// The last component is left unresolved, which lets callers act on a symbolic link itself. The
// caller owns the descriptor; O_PATH is enough to anchor *at calls and needs no read permission on
// the directory.
Result<int> DirFS::parent(const std::string& path, std::string& base) {
  std::string c = cleanJoin({path});
  if (c == "/") return Error::withErrno(EINVAL, "the root has no parent");
  size_t slash = c.rfind('/');
  base = c.substr(slash + 1);
  return openBeneath(slash == 0 ? "/" : c.substr(0, slash), O_PATH | O_DIRECTORY, 0);
}

Result<StatPtr> DirFS::Lstat(const std::string& path) {
  struct stat st {};
  // The root has no parent to look it up in, so its own descriptor is queried.
  if (cleanJoin({path}) == "/") {
    if (::fstat(root_, &st) != 0) return Error::sys(errno, "stat /");
    return fromStat(st, "/");
  }
  std::string base;
  auto p = parent(path, base);
  if (!p) return p.err();
  FdCloser c{*p};
  if (::fstatat(*p, base.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return Error::sys(errno, "lstat " + path);
  }
  return fromStat(st, base);
}

Result<FilePtr> DirFS::Open(const std::string& path) { return OpenFile(path, O_RDONLY, 0); }

Result<FilePtr> DirFS::OpenFile(const std::string& path, int flags, uint32_t perm) {
  auto fd = openBeneath(path, flags, perm);
  if (!fd) return fd.err();
  return FilePtr(new DirFile(*fd, path));
}

Result<FilePtr> DirFS::Create(const std::string& path) {
  return OpenFile(path, O_RDWR | O_CREAT | O_TRUNC, 0644);
}

Result<std::vector<StatPtr>> DirFS::ReadDir(const std::string& path) {
  auto fd = openBeneath(path, O_RDONLY | O_DIRECTORY, 0);
  if (!fd) return fd.err();
  // On success the stream owns the descriptor and closedir closes it, so no FdCloser is used here.
  // On failure it still belongs to this function, and errno is saved because close may change it.
  DIR* d = ::fdopendir(*fd);
  if (!d) {
    int e = errno;
    ::close(*fd);
    return Error::sys(e, "readdir " + path);
  }
  std::vector<StatPtr> out;
  // readdir returns null both at the end and on failure; clearing errno first is what tells the
  // two apart.
  errno = 0;
  while (dirent* de = ::readdir(d)) {
    std::string n = de->d_name;
    if (n == "." || n == "..") continue;
    struct stat st {};
    if (::fstatat(::dirfd(d), de->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    out.push_back(fromStat(st, n));
    errno = 0;
  }
  int e = errno;
  ::closedir(d);
  if (e) return Error::sys(e, "readdir " + path);
  return out;
}

Error DirFS::MkdirAll(const std::string& path, uint32_t perm) {
  // Lstat doesn't follow links, so a symbolic link at this name gives EEXIST even if it points to
  // a directory.
  if (auto st = Lstat(path)) {
    if ((*st)->IsDir()) return {};
    return Error::withErrno(EEXIST, "mkdir " + path + ": exists");
  }
  std::string base;
  auto p = parent(path, base);
  if (!p) return p.err();
  FdCloser c{*p};
  if (::mkdirat(*p, base.c_str(), perm) != 0) return Error::sys(errno, "mkdir " + path);
  return {};
}

// The target is stored as given; whether it leads outside the root is decided when openBeneath
// later follows the link.
Error DirFS::Symlink(const std::string& target, const std::string& path) {
  std::string base;
  auto p = parent(path, base);
  if (!p) return p.err();
  FdCloser c{*p};
  if (::symlinkat(target.c_str(), *p, base.c_str()) != 0) {
    return Error::sys(errno, "symlink " + path);
  }
  return {};
}

Result<std::string> DirFS::Readlink(const std::string& path) {
  std::string base;
  auto p = parent(path, base);
  if (!p) return p.err();
  FdCloser c{*p};
  std::string buf(4096, '\0');
  ssize_t n = ::readlinkat(*p, base.c_str(), buf.data(), buf.size());
  if (n < 0) return Error::sys(errno, "readlink " + path);
  // readlinkat writes no terminator, so its return value sets the length.
  buf.resize(size_t(n));
  return buf;
}

Error DirFS::Remove(const std::string& path) {
  std::string base;
  auto p = parent(path, base);
  if (!p) return p.err();
  FdCloser c{*p};
  if (::unlinkat(*p, base.c_str(), 0) == 0) return {};
  int e1 = errno;
  if (::unlinkat(*p, base.c_str(), AT_REMOVEDIR) == 0) return {};
  int e2 = errno;
  // ENOTDIR only says that the name is no directory, so the unlink error is the useful one. For a
  // non-empty directory the second call's ENOTEMPTY is reported instead.
  return Error::sys(e2 == ENOTDIR ? e1 : e2, "remove " + path);
}

Error DirFS::Rename(const std::string& from, const std::string& to) {
  std::string b1, b2;
  auto p1 = parent(from, b1);
  if (!p1) return p1.err();
  FdCloser c1{*p1};
  auto p2 = parent(to, b2);
  if (!p2) return p2.err();
  FdCloser c2{*p2};
  if (::renameat(*p1, b1.c_str(), *p2, b2.c_str()) != 0) {
    return Error::sys(errno, "rename " + from + " " + to);
  }
  return {};
}

IOResult DirFS::WriteAt(const std::string& path, std::span<const uint8_t> data, int64_t off) {
  IOResult r;
  auto fd = openBeneath(path, O_WRONLY, 0);
  if (!fd) {
    r.err = fd.err();
    return r;
  }
  FdCloser c{*fd};
  r.err = pwriteAll(*fd, {reinterpret_cast<const char*>(data.data()), data.size()}, off, path);
  // The count is set only once everything was written; a failed write carries just the error.
  if (!r.err) r.n = data.size();
  return r;
}

// fsync works on the file, not on one descriptor's writes, so a fresh read-only descriptor also
// flushes what WriteAt wrote through its own, already closed one.
Error DirFS::Commit(const std::string& path) {
  auto fd = openBeneath(path, O_RDONLY, 0);
  if (!fd) return fd.err();
  FdCloser c{*fd};
  if (::fsync(*fd) != 0) return Error::sys(errno, "fsync " + path);
  return {};
}

Error DirFS::Chmod(const std::string& path, uint32_t mode) {
  auto st = Lstat(path);
  if (!st) return st.err();
  // Without this return openBeneath would follow the link and the mode would land on its target.
  if ((*st)->Mode() & nfs::ModeSymlink) return {};  // links have no permissions of their own
  auto fd = openBeneath(path, O_PATH, 0);
  if (!fd) return fd.err();
  FdCloser c{*fd};
  // fchmod rejects an O_PATH descriptor with EBADF, so the change goes through its /proc entry,
  // which leads to the very file that was opened. O_PATH in turn lets a file be changed that can't
  // be opened for reading.
  std::string proc = "/proc/self/fd/" + std::to_string(*fd);
  if (::chmod(proc.c_str(), mode & 07777) != 0) return Error::sys(errno, "chmod " + path);
  return {};
}

// As with chown, an id of 0xffffffff leaves that owner or group unchanged.
Error DirFS::Lchown(const std::string& path, uint32_t uid, uint32_t gid) {
  std::string base;
  if (cleanJoin({path}) == "/") {
    if (::fchown(root_, uid, gid) != 0) return Error::sys(errno, "chown /");
    return {};
  }
  auto p = parent(path, base);
  if (!p) return p.err();
  FdCloser c{*p};
  if (::fchownat(*p, base.c_str(), uid, gid, AT_SYMLINK_NOFOLLOW) != 0) {
    return Error::sys(errno, "chown " + path);
  }
  return {};
}

Error DirFS::Chtimes(const std::string& path, nfs::Time atime, nfs::Time mtime) {
  // The system calls expect access time first, then modification time. 1500000000 ns splits into 1
  // s and 500000000 ns.
  timespec ts[2];
  for (int i = 0; i < 2; i++) {
    int64_t ns = (i == 0 ? atime : mtime).time_since_epoch().count();
    ts[i].tv_sec = ns / 1000000000;
    ts[i].tv_nsec = ns % 1000000000;
  }
  if (cleanJoin({path}) == "/") {
    if (::futimens(root_, ts) != 0) return Error::sys(errno, "chtimes /");
    return {};
  }
  std::string base;
  auto p = parent(path, base);
  if (!p) return p.err();
  FdCloser c{*p};
  if (::utimensat(*p, base.c_str(), ts, AT_SYMLINK_NOFOLLOW) != 0) {
    return Error::sys(errno, "chtimes " + path);
  }
  return {};
}

// ---- handler ----

nfs::Changer* DirHandler::Change(nfs::FileSystem& fs) { return dynamic_cast<nfs::Changer*>(&fs); }

Error DirHandler::FSStat(const nfs::CtxPtr&, nfs::FileSystem& fs, nfs::FSStatRecord& s) {
  auto* d = dynamic_cast<DirFS*>(&fs);
  // For another kind of file system s is left as the caller filled it, and the call succeeds.
  if (!d) return {};
  struct statvfs v {};
  if (::fstatvfs(d->rootFd(), &v) != 0) return Error::sys(errno, "statvfs");
  // Block counts are in units of f_frsize: 1000 blocks of 4096 give 4096000 bytes. f_bavail leaves
  // out blocks reserved for privileged users, so it can be below f_bfree.
  s.TotalSize = uint64_t(v.f_blocks) * v.f_frsize;
  s.FreeSize = uint64_t(v.f_bfree) * v.f_frsize;
  s.AvailableSize = uint64_t(v.f_bavail) * v.f_frsize;
  s.TotalFiles = v.f_files;
  s.FreeFiles = v.f_ffree;
  s.AvailableFiles = v.f_favail;
  return {};
}

Result<nfs::HandleTarget> DirHandler::FromHandle(std::span<const uint8_t> h) {
  if (h.size() != 8) return nfs::statusError(nfs::NFS3ERR_STALE);
  uint64_t id = 0;
  // Most significant byte first, matching the loop at the end of ToHandle.
  for (uint8_t b : h) id = (id << 8) | b;
  std::lock_guard<std::mutex> l(mu_);
  auto it = paths_.find(id);
  if (it == paths_.end()) return nfs::statusError(nfs::NFS3ERR_STALE);
  return nfs::HandleTarget{fs_, it->second};
}

std::vector<uint8_t> DirHandler::ToHandle(nfs::FileSystem&, const std::vector<std::string>& path) {
  std::string key = cleanJoin(path);
  uint64_t id;
  {
    std::lock_guard<std::mutex> l(mu_);
    auto it = ids_.find(key);
    if (it != ids_.end()) {
      id = it->second;
    } else {
      // Entries are not removed, so size + 1 is unused and ids start at 1. Erasing from ids_ would
      // make this hand out an id twice.
      id = ids_.size() + 1;
      ids_.emplace(key, id);
      std::vector<std::string> comps;
      // Splits the cleaned key rather than keeping the caller's parts: "/a/b" is stored as {"a",
      // "b"} and the root as an empty list.
      if (key != "/") {
        size_t i = 1;
        while (i <= key.size()) {
          size_t j = key.find('/', i);
          if (j == std::string::npos) j = key.size();
          comps.push_back(key.substr(i, j - i));
          i = j + 1;
        }
      }
      paths_.emplace(id, std::move(comps));
    }
  }
  std::vector<uint8_t> h(8);
  for (int i = 7; i >= 0; i--) {
    h[size_t(i)] = uint8_t(id);
    id >>= 8;
  }
  return h;
}

nfs::MountResult DirHandler::Mount(const nfs::CtxPtr&, nfs::Conn&, const nfs::MountRequest& req) {
  nfs::MountResult r;
  // Compared after cleaning, so "//" or "/a/.." mounts the root too.
  if (cleanJoin({req.Dirpath}) != "/") {
    r.status = nfs::MNT3ERR_NOENT;
    return r;
  }
  r.status = nfs::MNT3_OK;
  r.fs = fs_;
  r.flavors = {1, 0};  // AUTH_UNIX, AUTH_NONE
  return r;
}

}  // namespace lv::nfsdir
