/*
 * Keeps chunk bytes in files: a chunk is first written to a temporary file, then commit renames it
 * to a path made from the drive id and the hash, or discard deletes it. Temporary files come from
 * a small stock that a background thread refills, and an upload that finds the stock empty creates
 * its own. init has to run first, as it sets the root of the chunk paths and the directory for the
 * stock. Which chunks are still wanted is not known here, so sweep asks its caller.
 */
#include "tools/localdrive/chunk_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "base/buffer_pool.h"
#include "base/fileio.h"
#include "base/rand.h"
#include "base/strings.h"

namespace lv::localdrive {

// Uppercase digits are refused, so a hash has one spelling and therefore one file name.
bool isHex64(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

namespace {

// The background thread sleeps once this many files are ready.
constexpr size_t kSpares = 2;

}  // namespace

// take hands out a path from ready, and run fills the queue up again. The thread starts with the
// first take after init, so a process that stores nothing never has one. A path handed out belongs
// to the taker, who renames or unlinks it; those still queued are deleted by the destructor.
struct ChunkFiles::spares {
  std::mutex mu;  // guards everything below but t
  std::condition_variable cv;
  std::string dir;  // empty before init
  std::deque<std::string> ready;
  bool failed = false;  // the last file could not be made; the next take tries again
  bool stop = false;
  std::thread t;

  // A spare file, or "" when none is made yet; asks for more.
  std::string take() {
    std::lock_guard g(mu);
    // Either init has not run or it could not make the directory; the caller then creates a file
    // itself.
    if (dir.empty()) return {};
    if (!t.joinable()) {
      // Without a thread, uploads go on with files of their own, and the next take tries to start
      // it again.
      try {
        t = std::thread([this] { run(); });
      } catch (const std::system_error&) {
        return {};
      }
    }
    // Gives a thread that stopped after an error one more try per upload.
    failed = false;
    std::string p;
    if (!ready.empty()) {
      p = std::move(ready.front());
      ready.pop_front();
    }
    cv.notify_all();
    return p;
  }

  void run() {
    std::unique_lock g(mu);
    for (;;) {
      // A failure makes the condition false, so a full disk puts the thread to sleep until the
      // next take and not into a loop of failing opens.
      cv.wait(g, [&] { return stop || (!failed && ready.size() < kSpares); });
      if (stop) return;
      std::string p = dir + "/in-" + randHex(8) + ".tmp";
      // Released while the file is made, so that take never waits for the disk. This is the sole
      // thread that adds to ready, so the queue can only have shrunk when the lock is back.
      g.unlock();
      int fd = open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
      if (fd >= 0) close(fd);
      g.lock();
      if (fd < 0) {
        failed = true;  // uploads make their own files meanwhile
        continue;
      }
      ready.push_back(std::move(p));
    }
  }

  ~spares() {
    {
      std::lock_guard g(mu);
      stop = true;
      cv.notify_all();
    }
    // Joined after the lock is released, because run needs it to wake and return. From then on
    // ready has no other user, and a file finished during the shutdown is in it too.
    if (t.joinable()) t.join();
    for (const std::string& p : ready) unlink(p.c_str());
  }
};

// Both are defined here because unique_ptr needs the complete spares type to destroy it.
ChunkFiles::ChunkFiles() : spares_(std::make_unique<spares>()) {}
ChunkFiles::~ChunkFiles() = default;

// dataDir must exist, as mkdir makes one level. A chunks directory from an earlier run is fine,
// hence EEXIST. Failing to make the spare directory is no error: dir stays empty and uploads do
// without the stock.
Error ChunkFiles::init(const std::string& dataDir) {
  root_ = dataDir + "/chunks";
  // Spares left by an earlier run go; the directory is the chunks' file system, for the rename.
  const std::string spare = dataDir + "/spare";
  std::error_code ec;
  std::filesystem::remove_all(spare, ec);
  if (mkdir(spare.c_str(), 0700) == 0) {
    std::lock_guard g(spares_->mu);
    spares_->dir = spare;
  }
  if (mkdir(root_.c_str(), 0700) != 0 && errno != EEXIST) return Error::sys(errno, "mkdir " + root_);
  return {};
}

// Drive 7 and a hash starting with ab12 give <root>/7/ab/ab12..., so a drive's chunks spread over
// up to 256 directories. hex goes in unchecked; the check has to come earlier, as in the drive
// API's chunkHex.
std::string ChunkFiles::path(int64_t drive, std::string_view hex) const {
  std::string p = root_ + "/" + std::to_string(drive) + "/";
  p.append(hex.substr(0, 2));
  p += '/';
  p.append(hex);
  return p;
}

namespace {

// Writes all of bytes, hashing each block first when md is given.
Error writeHashing(int fd, const std::string& name, std::string_view bytes, EVP_MD_CTX* md) {
  if (!md) return lv::writeAll(fd, bytes, name);
  // Blocks of 128 KiB: 300 KiB are hashed and written as 128, 128 and 44.
  constexpr size_t kBlock = 128 << 10;
  for (size_t at = 0; at < bytes.size();) {
    const size_t n = std::min(kBlock, bytes.size() - at);
    EVP_DigestUpdate(md, bytes.data() + at, n);
    if (Error e = lv::writeAll(fd, bytes.substr(at, n), name)) return e;
    at += n;
  }
  return {};
}

}  // namespace

// Leaves hex empty for the two callers to fill in. With md given, success means that it has taken
// in all the bytes.
Result<ChunkFiles::Staged> ChunkFiles::stageWith(int64_t drive, std::string_view bytes,
                                                 EVP_MD_CTX* md) const {
  std::string dir = root_ + "/" + std::to_string(drive);
  // Needed even when a spare is used: commit makes the two-digit directory below this one, but not
  // this one.
  if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return Error::sys(errno, "mkdir " + dir);
  Staged st;
  int fd = -1;
  if (std::string p = spares_->take(); !p.empty()) {
    // Without O_CREAT a spare that has vanished makes open fail, and the upload falls back to a
    // new file.
    fd = open(p.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    if (fd >= 0) st.tmp = std::move(p);
  }
  if (fd < 0) {
    // Placed inside the drive's directory, where sweep looks for leftovers.
    st.tmp = dir + "/in-" + randHex(8) + ".tmp";
    fd = open(st.tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  }
  if (fd < 0) return Error::sys(errno, "create " + st.tmp);
  Error e = writeHashing(fd, st.tmp, bytes, md);
  // close can be the first to report a failed write, so its result counts, but an earlier error is
  // kept.
  if (close(fd) != 0 && !e) e = Error::sys(errno, "close " + st.tmp);
  if (e) {
    unlink(st.tmp.c_str());
    return e;
  }
  return st;
}

Result<ChunkFiles::Staged> ChunkFiles::stage(int64_t drive, std::string_view hex,
                                             std::string_view bytes) const {
  auto st = stageWith(drive, bytes, nullptr);
  if (st) st->hex = std::string(hex);
  return st;
}

Result<ChunkFiles::Staged> ChunkFiles::stageHashing(int64_t drive, std::string_view bytes) const {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!md || EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr) != 1) {
    return Error::msg("sha256: cannot start");
  }
  auto st = stageWith(drive, bytes, md.get());
  if (!st) return st;
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned int dn = 0;
  // Finished only after a successful write; a failed one returned above, with the digest covering
  // part of the bytes.
  EVP_DigestFinal_ex(md.get(), d, &dn);
  static constexpr char kHex[] = "0123456789abcdef";
  for (unsigned i = 0; i < dn; i++) {
    st->hex += kHex[d[i] >> 4];
    st->hex += kHex[d[i] & 15];
  }
  return st;
}

// The temporary file is gone afterwards whatever the result: renamed on success, deleted on
// failure. The caller need not discard it. A chunk already stored under the name is replaced.
Error ChunkFiles::commit(int64_t drive, const Staged& s) const {
  std::string dir = root_ + "/" + std::to_string(drive) + "/";
  dir.append(std::string_view(s.hex).substr(0, 2));
  if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    // Saved first, since the unlink in discard may overwrite errno.
    int e = errno;
    discard(s);
    return Error::sys(e, "mkdir " + dir);
  }
  const std::string final = path(drive, s.hex);
  if (rename(s.tmp.c_str(), final.c_str()) != 0) {
    int e = errno;
    discard(s);
    return Error::sys(e, "rename " + s.tmp);
  }
  return {};
}

void ChunkFiles::discard(const Staged& s) const {
  if (!s.tmp.empty()) unlink(s.tmp.c_str());
}

Error ChunkFiles::remove(int64_t drive, std::string_view hex) const {
  const std::string p = path(drive, hex);
  if (unlink(p.c_str()) != 0 && errno != ENOENT) return Error::sys(errno, "remove " + p);
  return {};
}

int ChunkFiles::sweep(
    const std::function<bool(int64_t drive, std::string_view hex)>& recorded) const {
  namespace fs = std::filesystem;
  auto isTmp = [](const std::string& n) {
    return n.size() > 4 && endsWith(n, ".tmp");
  };
  int removed = 0;
  std::error_code ec;
  for (const auto& d : fs::directory_iterator(root_, ec)) {
    const std::string dn = d.path().filename().string();
    char* end = nullptr;
    const long long drive = strtoll(dn.c_str(), &end, 10);
    // The whole name must be a number: 12 is a drive, while 12x and lost+found leave end on a
    // character and are skipped.
    if (dn.empty() || *end || !d.is_directory(ec)) continue;
    for (const auto& sub : fs::directory_iterator(d.path(), ec)) {
      const std::string sn = sub.path().filename().string();
      if (isTmp(sn)) {
        removed += unlink(sub.path().c_str()) == 0;
        continue;
      }
      if (!sub.is_directory(ec)) continue;
      for (const auto& f : fs::directory_iterator(sub.path(), ec)) {
        const std::string fn = f.path().filename().string();
        // Files that are neither temporary nor named by a hash are left alone.
        if (isTmp(fn) || (isHex64(fn) && !recorded(drive, fn))) {
          removed += unlink(f.path().c_str()) == 0;
        }
      }
    }
  }
  return removed;
}

int64_t ChunkFiles::size(int64_t drive, std::string_view hex) const {
  struct stat st;
  if (stat(path(drive, hex).c_str(), &st) != 0) return -1;
  return st.st_size;
}

Error ChunkFiles::read(int64_t drive, std::string_view hex, uint64_t off, uint64_t len,
                       std::string* out) const {
  std::string p = path(drive, hex);
  int fd = open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Error::sys(errno, "open " + p);
  // A buffer with enough room is reused, and a smaller one is exchanged for one from the shared
  // pool.
  if (out->capacity() < len) *out = answerBuffers().take(len);
  out->resize(len);
  readCount r = preadFull(fd, *out, static_cast<int64_t>(off), p);
  close(fd);
  // Runs after a failure too, so out holds just the bytes that were read, fewer than len when the
  // file ends early.
  out->resize(r.n);
  return r.err;
}

}  // namespace lv::localdrive
