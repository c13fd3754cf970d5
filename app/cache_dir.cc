/*
 * Makes the cache directory, takes a lock on it and clears its stage area. prepareCacheDir returns
 * nothing, so a directory that could not be made first shows as a failed open in lockCacheDir. The
 * lock belongs to the open descriptor inside CacheLock and goes when that is closed. wipeStage
 * checks no lock, so it has to run after lockCacheDir succeeds, or it could delete files another
 * mount is using.
 */
#include "app/cache_dir.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "base/fileio.h"
#include "base/format.h"
#include "base/strings.h"

namespace lv {

namespace {

void mkdirAll(const std::string& dir, mode_t mode) {
  if (dir.empty()) return;
  struct stat st;
  if (::stat(dir.c_str(), &st) == 0) return;
  auto slash = dir.find_last_of('/');
  if (slash != std::string::npos && slash > 0) mkdirAll(dir.substr(0, slash), mode);
  ::mkdir(dir.c_str(), mode);
}

}  // namespace

void prepareCacheDir(const std::string& dir) {
  // mkdir's mode is cut by the umask and an existing directory is left alone, hence the chmod.
  mkdirAll(dir, 0700);
  ::chmod(dir.c_str(), 0700);
}

CacheLock& CacheLock::operator=(CacheLock&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.fd_;
    o.fd_ = -1;
  }
  return *this;
}

CacheLock::~CacheLock() {
  if (fd_ >= 0) ::close(fd_);
}

Result<CacheLock> lockCacheDir(const std::string& dir) {
  std::string path = dir + "/lock";
  // No O_TRUNC, because the file may hold the running mount's pid, which the refusal below quotes.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) {
    return Error::sys(errno, "open " + path).wrap(strf("cache directory %s", dir));
  }
  CacheLock lock(fd);
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    std::string text(4096, '\0');
    text.resize(preadFull(fd, text, 0).n);
    return Error::withErrno(EWOULDBLOCK,
                            strf("cache directory %s is already used by another larkvault-mount "
                                 "(pid %s); give each mount its own -cache directory",
                                 dir, trimSpace(text)));
  }
  std::string pid = std::to_string(::getpid()) + "\n";
  // Without the truncation, "99" written over "12345" would leave "45" on a second line.
  if (::ftruncate(fd, 0) == 0) {
    (void)pwriteAll(fd, pid, 0);
  }
  return lock;
}

Error removeAll(const std::string& path) {
  struct stat st;
  // lstat, so a symbolic link is itself unlinked and its target left alone.
  if (::lstat(path.c_str(), &st) != 0) {
    return errno == ENOENT ? Error() : Error::sys(errno, "remove " + path);
  }
  if (S_ISDIR(st.st_mode)) {
    if (DIR* d = ::opendir(path.c_str())) {
      while (struct dirent* e = ::readdir(d)) {
        std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        // A child's error is dropped here; whatever stays makes the rmdir below fail.
        removeAll(path + "/" + name);
      }
      ::closedir(d);
    }
    if (::rmdir(path.c_str()) != 0 && errno != ENOENT) return Error::sys(errno, "remove " + path);
    return Error();
  }
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return Error::sys(errno, "remove " + path);
  return Error();
}

std::string wipeStage(const std::string& dir) {
  std::string stage = dir + "/stage";
  removeAll(stage);
  ::mkdir(stage.c_str(), 0700);
  return stage;
}

}  // namespace lv
