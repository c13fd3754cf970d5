// Whole-file reads and writes and the read and write loops over a descriptor, for the local file
// system. Interrupted calls are retried and short transfers continued; an error carries the errno
// of the call that failed. Nothing here holds state: any thread may call any of it.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"

namespace lv {

// All of path's bytes. Past limit bytes it fails with EFBIG. Errors name the path
// ("open PATH: ...", "read PATH: ...").
Result<std::string> readFile(const std::string& path, size_t limit = SIZE_MAX);

// Up to limit bytes from the start of path, the rest left unread; an error when it cannot be
// opened or read.
Result<std::string> readHead(const std::string& path, size_t limit);

// Where writeFile puts its bytes.
enum class fileWrite {
  // path, truncated; a failure or a crash may leave part of the bytes.
  inPlace,
  // path, which must not exist yet (nor be a symbolic link); a failure removes it.
  fresh,
  // path + ".tmp", renamed over path: a reader sees the old contents or the new, never a part.
  // A failure removes the temporary and leaves path as it was.
  replace,
};

struct writeHow {
  fileWrite way = fileWrite::inPlace;
  // The bytes, and the name they are under, are on stable storage before writeFile returns
  // (with replace, a crash leaves the old contents or the new).
  bool durable = false;
  // Exactly these permissions: the umask does not apply.
  mode_t mode = 0600;
};

// Writes bytes as path's contents. Errors name the file the failed call was on
// ("open PATH.tmp: ...", "write PATH: ...").
Error writeFile(const std::string& path, std::string_view bytes, writeHow how = {});

// A file written under path + ".tmp" and then put in place of path whole, for contents made a
// piece at a time. Dropped before commit(), the temporary is removed and path keeps what it had.
// Used by one thread at a time.
class fileReplacement {
 public:
  static Result<fileReplacement> open(std::string path, mode_t mode = 0600);
  fileReplacement() = default;  // holds nothing: write and commit fail
  fileReplacement(fileReplacement&& o) noexcept;
  fileReplacement& operator=(fileReplacement&&) = delete;
  ~fileReplacement();

  Error write(std::string_view b);
  // Renames the temporary over path; durable flushes it first and the directory after.
  Error commit(bool durable);

 private:
  fileReplacement(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  std::string tmp() const { return path_ + ".tmp"; }
  int fd_ = -1;
  std::string path_;
};

// The loops over a descriptor name what they read or write in their errors ("read NAME: ...",
// or "read: ..." without a name).

// fd's bytes from its position to the end, or its first limit bytes.
Result<std::string> readUpTo(int fd, size_t limit = SIZE_MAX, const std::string& name = {});

// Writes all of b at fd's position (at its end with O_APPEND).
Error writeAll(int fd, std::string_view b, const std::string& name = {});

// Writes all of b at off.
Error pwriteAll(int fd, std::string_view b, int64_t off, const std::string& name = {});

// What a positioned read moved: n bytes; fewer than asked with no error means the file ended.
struct readCount {
  size_t n = 0;
  Error err;
};

// Reads at off until buf is full, the file ends or a call fails.
readCount preadFull(int fd, std::span<char> buf, int64_t off, const std::string& name = {});

// Flushes path (a file or a directory) to stable storage. Errors read "fsync PATH: ...".
Error syncPath(const std::string& path, bool directory);

}  // namespace lv
