/*
 * Implements the file layer on POSIX calls: osLayer works on paths and hands out osOut for
 * appending and osIn for positioned reads, each owning one descriptor until it is closed. Failed
 * system calls become Error values that carry errno and the path. osLayer holds no state of its
 * own, so calls on it share nothing but the file system. fillFile works through whichever
 * fileLayer it is given, taking a file from creation through fill and an optional flush to close.
 */
#include "journal/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/fileio.h"

namespace lv {

namespace {

class osOut final : public fileOut {
 public:
  osOut(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  ~osOut() override { close(); }

  Error write(std::string_view b) override { return writeAll(fd_, b, path_); }
  Error sync() override {
    if (::fdatasync(fd_) != 0) return Error::sys(errno, "fsync " + path_);
    return {};
  }
  // Can be called again: fd_ becomes -1 even when ::close fails, so the destructor's call then
  // does nothing. The destructor drops the error, so a caller that needs it must call this first.
  Error close() override {
    if (fd_ < 0) return {};
    int rc = ::close(fd_);
    fd_ = -1;
    if (rc != 0) return Error::sys(errno, "close " + path_);
    return {};
  }

 private:
  int fd_;
  std::string path_;
};

class osIn final : public fileIn {
 public:
  osIn(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  ~osIn() override { ::close(fd_); }

  Result<size_t> readAt(std::span<char> buf, int64_t off) override {
    readCount r = preadFull(fd_, buf, off, path_);
    if (r.err) return r.err;
    return r.n;
  }

 private:
  const int fd_;
  const std::string path_;
};

class osLayer final : public fileLayer {
 public:
  Error mkdirAll(const std::string& dir, uint32_t mode) override {
    // Tries each prefix that ends before a slash, then the whole path: "/a/b" makes "/a" at i = 2
    // and "/a/b" at i = 4. Starting at 1 skips the empty prefix before a leading slash.
    for (size_t i = 1; i <= dir.size(); i++) {
      if (i != dir.size() && dir[i] != '/') continue;
      std::string p = dir.substr(0, i);
      if (::mkdir(p.c_str(), mode) != 0 && errno != EEXIST) return Error::sys(errno, "mkdir " + p);
    }
    // EEXIST also comes back when a plain file has the name, so only this check proves that dir is
    // a directory.
    struct stat st;
    if (::stat(dir.c_str(), &st) != 0) return Error::sys(errno, "mkdir " + dir);
    if (!S_ISDIR(st.st_mode)) return Error::sys(ENOTDIR, "mkdir " + dir);
    return {};
  }

  Result<std::vector<std::string>> list(const std::string& dir) override {
    DIR* d = ::opendir(dir.c_str());
    if (!d) return Error::sys(errno, "open " + dir);
    std::vector<std::string> out;
    // readdir returns null both at the end and on failure; only errno, cleared beforehand, tells
    // them apart.
    errno = 0;
    while (dirent* e = ::readdir(d)) {
      std::string_view n = e->d_name;
      if (n != "." && n != "..") out.emplace_back(n);
    }
    // Saved first because closedir may overwrite errno.
    int e = errno;
    ::closedir(d);
    if (e != 0) return Error::sys(e, "read " + dir);
    return out;
  }

  Result<std::string> read(const std::string& path) override { return readFile(path); }

  Result<int64_t> size(const std::string& path) override {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return Error::sys(errno, "stat " + path);
    return static_cast<int64_t>(st.st_size);
  }

  Result<std::unique_ptr<fileIn>> open(const std::string& path) override {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return Error::sys(errno, "open " + path);
    return std::unique_ptr<fileIn>(new osIn(fd, path));
  }

  Result<std::unique_ptr<fileOut>> create(const std::string& path) override {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) return Error::sys(errno, "open " + path);
    return std::unique_ptr<fileOut>(new osOut(fd, path));
  }

  Error syncFile(const std::string& path) override { return syncPath(path, false); }
  Error syncDir(const std::string& dir) override { return syncPath(dir, true); }

  Error rename(const std::string& from, const std::string& to) override {
    if (::rename(from.c_str(), to.c_str()) != 0) return Error::sys(errno, "rename " + from);
    return {};
  }
  Error remove(const std::string& path) override {
    if (::unlink(path.c_str()) != 0) return Error::sys(errno, "remove " + path);
    return {};
  }
};

}  // namespace

fileLayer& osFiles() {
  static osLayer* l = new osLayer;  // never destroyed: tasks may use it until the process ends
  return *l;
}

Error syncDir(const std::string& dir) { return osFiles().syncDir(dir); }

Error fillFile(fileLayer& files, const std::string& path, bool sync,
              const std::function<Error(fileOut&)>& fill) {
  auto out = files.create(path);
  if (!out) return out.err();
  fileOut& f = **out;
  Error err = fill(f);
  if (!err && sync) err = f.sync();
  // Runs even after fill or sync failed, and its error counts only when there was none before, so
  // the caller sees the first cause.
  if (Error e = f.close(); e && !err) err = e;
  return err;
}

}  // namespace lv
