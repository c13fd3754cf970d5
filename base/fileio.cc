/*
 * Reads and writes whole files and descriptors, turning partial transfers and interrupted calls
 * into one result or an Error that names the path. Reads share one loop that either stops at a
 * limit or fails beyond it. Writes go in place, into a file that must not exist yet, or through a
 * temporary file renamed over the target; for the last, open, write and commit follow in that
 * order, and dropping the object before commit removes the temporary file.
 */
#include "base/fileio.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace lv {

namespace {

std::string named(const char* verb, const std::string& name) {
  return name.empty() ? verb : verb + (" " + name);
}

// Reads into out until the end, or until out holds max bytes when stopAtMax, else fails past max.
// Errors read "what: ...".
Error readInto(int fd, std::string& out, size_t max, bool stopAtMax, const std::string& what) {
  char buf[1 << 16];
  for (;;) {
    size_t want = sizeof buf;
    if (stopAtMax) {
      if (out.size() >= max) return {};
      // Asking for no more than the room left also keeps the descriptor from being read past max.
      want = std::min(want, max - out.size());
    }
    ssize_t n = ::read(fd, buf, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::sys(errno, what);
    }
    if (n == 0) return {};
    // Subtracting avoids the overflow that out.size() + n could have with a very large max; out
    // never exceeds max, so the difference cannot wrap. With max 10, a first read of 12 bytes
    // fails with EFBIG and appends nothing.
    if (!stopAtMax && static_cast<size_t>(n) > max - out.size()) {
      return Error::withErrno(EFBIG, what + ": larger than " + std::to_string(max) + " bytes");
    }
    out.append(buf, static_cast<size_t>(n));
  }
}

// path's contents, read to its end or to max bytes (stopAtMax) or failing past max.
Result<std::string> readPath(const std::string& path, size_t max, bool stopAtMax) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Error::sys(errno, "open " + path);
  std::string out;
  struct stat st;
  // The size is only a hint to save reallocations: a file may grow, or report 0 and still have
  // content, so the loop reads to the real end. The cap at max stops a huge file from reserving
  // more than may be returned.
  if (::fstat(fd, &st) == 0 && st.st_size > 0) {
    out.reserve(std::min(static_cast<size_t>(st.st_size), max));
  }
  Error e = readInto(fd, out, max, stopAtMax, named("read", path));
  ::close(fd);
  if (e) return e;
  return out;
}

// The directory part of path, "." when it has none.
std::string dirOf(const std::string& path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  // For "/x" the part before the slash is empty, which open would reject.
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

Error writeLoop(int fd, std::string_view b, const std::string& what) {
  while (!b.empty()) {
    ssize_t n = ::write(fd, b.data(), b.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::sys(errno, what);
    }
    if (n == 0) return Error::sys(EIO, what);  // no progress: the call would never finish
    // A write may take only part of the bytes: if 4 of 10 are accepted, the next turn offers the
    // other 6.
    b.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

}  // namespace

Result<std::string> readUpTo(int fd, size_t limit, const std::string& name) {
  std::string out;
  if (Error e = readInto(fd, out, limit, true, named("read", name))) return e;
  return out;
}

Result<std::string> readFile(const std::string& path, size_t limit) {
  return readPath(path, limit, false);
}

Result<std::string> readHead(const std::string& path, size_t limit) {
  return readPath(path, limit, true);
}

Error writeAll(int fd, std::string_view b, const std::string& name) {
  return writeLoop(fd, b, named("write", name));
}

// Writes at an explicit offset and leaves the descriptor's own position alone; off advances with
// each partial write.
Error pwriteAll(int fd, std::string_view b, int64_t off, const std::string& name) {
  while (!b.empty()) {
    ssize_t n = ::pwrite(fd, b.data(), b.size(), off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::sys(errno, named("write", name));
    }
    if (n == 0) return Error::sys(EIO, named("write", name));
    b.remove_prefix(static_cast<size_t>(n));
    off += n;
  }
  return {};
}

// A count below buf.size() without an error means the end of the file was reached. With an error,
// the count still tells how many leading bytes of buf are valid.
readCount preadFull(int fd, std::span<char> buf, int64_t off, const std::string& name) {
  size_t got = 0;
  while (got < buf.size()) {
    ssize_t n = ::pread(fd, buf.data() + got, buf.size() - got, off + static_cast<int64_t>(got));
    if (n < 0) {
      if (errno == EINTR) continue;
      return {got, Error::sys(errno, named("read", name))};
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  return {got, {}};
}

// Syncing a directory is what makes a new or renamed entry in it survive a crash; syncing the file
// alone does not cover its name. Read-only access suffices, and is the only kind a directory
// allows.
Error syncPath(const std::string& path, bool directory) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | (directory ? O_DIRECTORY : 0));
  if (fd < 0) return Error::sys(errno, "open " + path);
  Error err;
  if (::fsync(fd) != 0) err = Error::sys(errno, "fsync " + path);
  ::close(fd);
  return err;
}

Result<fileReplacement> fileReplacement::open(std::string path, mode_t mode) {
  // The name is fixed, so callers must not have two replacements of one path open at once: the
  // second would truncate the first's file.
  const std::string tmp = path + ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return Error::sys(errno, "open " + tmp);
  // The mode given to open is reduced by the umask (0666 under 022 gives 0644) and ignored when a
  // leftover temporary file exists, so it is set explicitly.
  if (::fchmod(fd, mode) != 0) {
    Error e = Error::sys(errno, "chmod " + tmp);
    ::close(fd);
    ::unlink(tmp.c_str());
    return e;
  }
  return fileReplacement(fd, std::move(path));
}

fileReplacement::fileReplacement(fileReplacement&& o) noexcept
    : fd_(o.fd_), path_(std::move(o.path_)) {
  // Without this the moved-from object's destructor would close the descriptor and delete the
  // temporary file still in use.
  o.fd_ = -1;
}

fileReplacement::~fileReplacement() {
  if (fd_ < 0) return;
  ::close(fd_);
  ::unlink(tmp().c_str());
}

Error fileReplacement::write(std::string_view b) {
  if (fd_ < 0) return Error::withErrno(EBADF, "write " + tmp() + ": already committed");
  return writeAll(fd_, b, tmp());
}

Error fileReplacement::commit(bool durable) {
  if (fd_ < 0) return Error::withErrno(EBADF, "commit " + tmp() + ": already committed");
  const std::string t = tmp();
  Error e;
  // The content is synced before the rename; otherwise a crash could leave the target's name on
  // data that never reached the disk.
  if (durable && ::fsync(fd_) != 0) e = Error::sys(errno, "fsync " + t);
  // close can report a delayed write error, so it must succeed before the old file is replaced.
  // The descriptor is gone either way, and a failed commit cannot be retried.
  if (::close(fd_) != 0 && !e) e = Error::sys(errno, "close " + t);
  fd_ = -1;
  if (!e && ::rename(t.c_str(), path_.c_str()) != 0) e = Error::sys(errno, "rename " + t);
  if (e) {
    ::unlink(t.c_str());
    return e;
  }
  // An error from here comes after the rename: the new content is already in place, though its
  // entry may not survive a crash.
  if (durable) return syncPath(dirOf(path_), true);
  return {};
}

Error writeFile(const std::string& path, std::string_view bytes, writeHow how) {
  if (how.way == fileWrite::replace) {
    auto f = fileReplacement::open(path, how.mode);
    if (!f) return f.err();
    // Returning early destroys f, which removes the temporary file and leaves the target as it
    // was.
    if (Error e = f->write(bytes)) return e;
    return f->commit(how.durable);
  }
  const bool fresh = how.way == fileWrite::fresh;
  int fd = ::open(path.c_str(),
                  O_WRONLY | O_CREAT | O_CLOEXEC | (fresh ? O_EXCL | O_NOFOLLOW : O_TRUNC), how.mode);
  if (fd < 0) return Error::sys(errno, "open " + path);
  Error e;
  if (::fchmod(fd, how.mode) != 0) e = Error::sys(errno, "chmod " + path);
  if (!e) e = writeAll(fd, bytes, path);
  if (!e && how.durable && ::fsync(fd) != 0) e = Error::sys(errno, "fsync " + path);
  if (::close(fd) != 0 && !e) e = Error::sys(errno, "close " + path);
  if (!e && how.durable) e = syncPath(dirOf(path), true);
  // Only a file this call created is removed; when O_EXCL finds an existing one, the function has
  // already returned. An overwrite in place that fails can leave the target truncated or partly
  // written.
  if (e && fresh) ::unlink(path.c_str());
  return e;
}

}  // namespace lv
