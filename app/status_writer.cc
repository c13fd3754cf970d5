/*
 * Publishes the mount's status as a file from two sides: a detached thread calls writeNow each
 * second, and shutdown calls writeFinal. Both take mu_ around the file, and final_ makes the
 * shutdown form the last one written.
 */
#include "app/status_writer.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <thread>

#include "base/error.h"

namespace lv {

namespace {

// Reports success only when all bytes were written and close succeeded.
Error writeFile(const std::string& path, const std::string& bytes) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return Error::sys(errno, "open " + path);
  size_t off = 0;
  while (off < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + off, bytes.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      int e = n < 0 ? errno : EIO;
      ::close(fd);
      return Error::sys(e, "write " + path);
    }
    off += static_cast<size_t>(n);
  }
  if (::close(fd) != 0) return Error::sys(errno, "close " + path);
  return {};
}

}  // namespace

statusWriter::statusWriter(statusSource* src, std::string path, statusExtras extras)
    : src_(src), path_(std::move(path)), extras_(std::move(extras)) {}

nlohmann::json statusWriter::snapshot() {
  nlohmann::json m = src_->status();
  m["stats"] = extras_.stats;
  m["mount"] = extras_.mount;
  m["pid"] = extras_.pid;
  // Without a flag to read, the feed is reported as not live.
  m["live"] = extras_.live && extras_.live->load();
  return m;
}

bool statusWriter::writeNow() {
  // Built before mu_ is taken, so the source's own locks are never acquired while holding it.
  std::string bytes = snapshot().dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
  std::lock_guard<std::mutex> g(mu_);
  if (final_ || bytes == last_) return false;
  std::string tmp = path_ + ".tmp";
  // A failed write leaves last_ as it was, so the next round tries again.
  if (writeFile(tmp, bytes)) return false;
  // The rename replaces the file in one step, so a reader sees the old content or the new, not a
  // part.
  if (std::rename(tmp.c_str(), path_.c_str()) != 0) return false;
  last_ = std::move(bytes);
  return true;
}

void statusWriter::start() {
  // The loop has no exit, so the writer must live as long as the process.
  std::thread([this] {
    for (;;) {
      writeNow();
      std::this_thread::sleep_for(std::chrono::seconds(1));
    }
  }).detach();
}

void statusWriter::writeFinal(const pendingLeft& left, const std::string& lastError) {
  nlohmann::json m = {{"lastError", lastError},
                      {"mounted", false},
                      {"pending", left.count},
                      {"pendingBytes", left.bytes}};
  std::lock_guard<std::mutex> g(mu_);
  // A round that took its snapshot earlier and waits for mu_ sees this and leaves the file alone.
  final_ = true;
  writeFile(path_, m.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

}  // namespace lv
