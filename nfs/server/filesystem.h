// The interfaces the NFS server serves through: a FileSystem addressed by path (with the
// optional WriterAt and Committer extensions, found by dynamic_cast), the Changer for attribute
// changes, open Files, and StatInfo with its optional FileInfo. Every operation may be called
// from several connections at once, so implementations must be thread-safe.
// Errors may carry an errno (ENOENT, EEXIST, EACCES, ...); the server maps them to NFS statuses.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"

namespace lv::nfs {

using Time = std::chrono::time_point<std::chrono::system_clock, std::chrono::nanoseconds>;

// Type flags of the mode word; the permission bits are the low nine.
enum : uint32_t {
  ModeDir = 1u << 31,
  ModeSymlink = 1u << 27,
  ModeDevice = 1u << 26,
  ModeNamedPipe = 1u << 25,
  ModeSocket = 1u << 24,
  ModeCharDevice = 1u << 21,  // set together with ModeDevice
  ModeType = ModeDir | ModeSymlink | ModeDevice | ModeNamedPipe | ModeSocket | ModeCharDevice,
  ModePerm = 0777,
  ModeSetID = 07000,  // set-user-id, set-group-id and sticky bits, passed to Chmod by SETATTR
};

// Extended attributes of an entry. A time equal to Time{} means "not given".
struct FileInfo {
  uint32_t Nlink = 1;
  uint32_t UID = 0;
  uint32_t GID = 0;
  uint32_t Major = 0;
  uint32_t Minor = 0;
  uint64_t Fileid = 0;
  Time Atime{};
  Time Ctime{};
};

class StatInfo {
 public:
  virtual ~StatInfo() = default;
  virtual std::string Name() const = 0;  // last component
  virtual int64_t Size() const = 0;
  virtual uint32_t Mode() const = 0;
  virtual Time ModTime() const = 0;
  virtual bool IsDir() const = 0;
  virtual const FileInfo* Sys() const = 0;  // may be null
};
using StatPtr = std::shared_ptr<const StatInfo>;

// A plain StatInfo holding its values.
struct SimpleStat : StatInfo {
  std::string name;
  int64_t size = 0;
  uint32_t mode = 0;
  Time mtime{};
  bool hasInfo = false;
  FileInfo info;

  std::string Name() const override { return name; }
  int64_t Size() const override { return size; }
  uint32_t Mode() const override { return mode; }
  Time ModTime() const override { return mtime; }
  bool IsDir() const override { return (mode & ModeDir) != 0; }
  const FileInfo* Sys() const override { return hasInfo ? &info : nullptr; }
};

// Count of bytes moved and the error that stopped it; both may be set.
struct IOResult {
  size_t n = 0;
  Error err;
};

// The error File::ReadAt reports with a short count at the end of the file.
Error errEOF();
bool isEOF(const Error& e);

class File {
 public:
  virtual ~File() = default;
  virtual std::string Name() const = 0;  // the path as given to the file system
  // Fewer bytes than asked come with errEOF().
  virtual IOResult ReadAt(std::span<uint8_t> buf, int64_t off) = 0;
  virtual Error Truncate(int64_t size) = 0;
  virtual Error Close() = 0;
};
using FilePtr = std::unique_ptr<File>;

class FileSystem {
 public:
  virtual ~FileSystem() = default;
  virtual std::string Join(const std::vector<std::string>& parts) = 0;
  virtual Result<StatPtr> Lstat(const std::string& path) = 0;
  virtual Result<StatPtr> Stat(const std::string& path) = 0;
  virtual Result<FilePtr> Open(const std::string& path) = 0;
  // flags: O_RDONLY/O_WRONLY/O_RDWR with O_CREAT, O_EXCL, O_TRUNC.
  virtual Result<FilePtr> OpenFile(const std::string& path, int flags, uint32_t perm) = 0;
  virtual Result<FilePtr> Create(const std::string& path) = 0;
  virtual Result<std::vector<StatPtr>> ReadDir(const std::string& path) = 0;
  virtual Error MkdirAll(const std::string& path, uint32_t perm) = 0;
  virtual Error Symlink(const std::string& target, const std::string& path) = 0;
  virtual Result<std::string> Readlink(const std::string& path) = 0;
  virtual Error Remove(const std::string& path) = 0;
  virtual Error Rename(const std::string& from, const std::string& to) = 0;
};
using FSPtr = std::shared_ptr<FileSystem>;

// Writes by path and offset, without an open file per call.
class WriterAt {
 public:
  virtual ~WriterAt() = default;
  virtual IOResult WriteAt(const std::string& path, std::span<const uint8_t> data,
                           int64_t off) = 0;
};

// Makes a file's written data durable.
class Committer {
 public:
  virtual ~Committer() = default;
  virtual Error Commit(const std::string& path) = 0;
};

class Changer {
 public:
  virtual ~Changer() = default;
  virtual Error Chmod(const std::string& path, uint32_t mode) = 0;
  virtual Error Lchown(const std::string& path, uint32_t uid, uint32_t gid) = 0;
  virtual Error Chtimes(const std::string& path, Time atime, Time mtime) = 0;
};

}  // namespace lv::nfs
