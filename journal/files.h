// The journal's view of the local file system. Everything the journal writes, flushes, renames or
// deletes goes through one fileLayer, so tests can stand in a file system that fails on demand or
// loses what was never made durable. osFiles() is the real one. Implementations are thread-safe.
// Errors carry the errno of the failed call.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace lv {

// A file open for writing. Not shared between threads without a lock of the caller's.
struct fileOut {
  virtual ~fileOut() = default;
  // Writes all of b at the end (one write call when the system allows it).
  virtual Error write(std::string_view b) = 0;
  // Flushes the file's data to stable storage.
  virtual Error sync() = 0;
  virtual Error close() = 0;
};

// A file open for reading at offsets; reads may run from several threads at once.
struct fileIn {
  virtual ~fileIn() = default;
  // Up to buf.size() bytes at off: fewer only at the end of the file.
  virtual Result<size_t> readAt(std::span<char> buf, int64_t off) = 0;
};

struct fileLayer {
  virtual ~fileLayer() = default;
  // Creates dir and its missing parents with mode.
  virtual Error mkdirAll(const std::string& dir, uint32_t mode) = 0;
  // Names in dir, without "." and "..".
  virtual Result<std::vector<std::string>> list(const std::string& dir) = 0;
  virtual Result<std::string> read(const std::string& path) = 0;
  virtual Result<int64_t> size(const std::string& path) = 0;
  virtual Result<std::unique_ptr<fileIn>> open(const std::string& path) = 0;
  // Write-only, created with mode 0600, truncated; every write goes to the end.
  virtual Result<std::unique_ptr<fileOut>> create(const std::string& path) = 0;
  // Opens path for reading, flushes it to stable storage, closes it.
  virtual Error syncFile(const std::string& path) = 0;
  // The same for a directory: makes its entries (creations, renames, deletions) durable.
  virtual Error syncDir(const std::string& dir) = 0;
  virtual Error rename(const std::string& from, const std::string& to) = 0;
  virtual Error remove(const std::string& path) = 0;
};

// Creates path through files, has fill write its bytes through the fileOut it is given, flushes
// them to stable storage when sync, and closes it. A file left by a failure is the caller's to
// remove.
Error fillFile(fileLayer& files, const std::string& path, bool sync,
              const std::function<Error(fileOut&)>& fill);

// The process's file system. Lives for the life of the process.
fileLayer& osFiles();

// syncDir of the real file system.
Error syncDir(const std::string& dir);

}  // namespace lv
