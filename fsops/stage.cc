/*
 * Keeps the bytes of a file being written, first in a string and, past 1 MiB, in a spill file that
 * is then changed in place. handOver gives that file away while the stage goes on reading it, so
 * WriteAt and Truncate call unshare before they touch the descriptor. They also report their range
 * to changed, which records, per file handed over, where the content has moved on since. Those
 * ranges let unshare rewrite an old file instead of copying everything, and tell the next save
 * which earlier pieces still hold.
 */
#include "fsops/stage.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/fileio.h"
#include "base/rand.h"

namespace lv {

namespace {

// The stage's own errors say where they came from ("stage: write: ...").
Error writeAt(int fd, std::string_view b, int64_t off) {
  Error e = pwriteAll(fd, b, off);
  return e ? e.wrap("stage") : e;
}

}  // namespace

Error stageFile::spill(int64_t needed) {
  if (fd_ >= 0 || needed <= kStageMemMax) return {};
  std::string p;
  int fd = -1;
  // A second try happens only after ENOENT on the first; any other failure, such as a name O_EXCL
  // finds taken, ends the call.
  for (int tries = 0; fd < 0 && tries < 2; tries++) {
    p = dir + "/w-" + randHex(8);
    fd = ::open(p.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0 && errno == ENOENT && tries == 0) {
      ::mkdir(dir.c_str(), 0700);  // the directory was removed under us: make it again
      continue;
    }
    if (fd < 0) return Error::sys(errno, "stage: create " + p);
  }
  if (fd < 0) return Error::sys(ENOENT, "stage: create " + p);
  if (Error e = writeAt(fd, mem, 0)) {
    ::close(fd);
    ::unlink(p.c_str());
    return e;
  }
  // The members change only after the whole copy is written, so each earlier error return leaves
  // mem as the content. Swapping with an empty string gives the memory back, which clear need not
  // do.
  fd_ = fd;
  path_ = std::move(p);
  std::string().swap(mem);
  return {};
}

ioN stageFile::ReadAt(std::span<char> buf, int64_t off) {
  if (off < 0) return {0, Error::withErrno(EINVAL, "stage: negative offset")};
  if (fd_ < 0) {
    if (off >= static_cast<int64_t>(mem.size())) return {0, buf.empty() ? Error() : eofError()};
    const size_t n = std::min(buf.size(), mem.size() - static_cast<size_t>(off));
    std::memcpy(buf.data(), mem.data() + off, n);
    return {n, n < buf.size() ? eofError() : Error()};
  }
  readCount r = preadFull(fd_, buf, off);
  if (r.err) return {r.n, r.err.wrap("stage")};
  return {r.n, r.n < buf.size() ? eofError() : Error()};
}

void stageFile::grow(size_t n) {
  if (n <= mem.capacity()) return;
  std::string b;
  b.reserve(std::max(n, 2 * mem.capacity()));
  b.assign(mem);
  mem.swap(b);
}

ioN stageFile::WriteAt(std::string_view b, int64_t off) {
  mtime = std::chrono::system_clock::now();
  if (off < 0) return {0, Error::withErrno(EINVAL, "stage: negative offset")};
  const int64_t end = off + static_cast<int64_t>(b.size());
  if (Error e = spill(end)) return {0, e};
  if (fd_ >= 0) {
    // Until unshare succeeds fd_ may be the file handed over, and writing there would alter
    // content that now belongs to someone else.
    if (Error e = unshare()) return {0, e};
    // A failed write may have changed some of the bytes, so it counts as a change too.
    Error e = writeAt(fd_, b, off);
    changed(off, end);
    if (ps_) {
      ps_->wrote(off, end);
    } else if (presplitGear && end >= kPresplitFrom) {
      // The new presplitter starts with a length that already includes this write, so wrote is
      // called only for later ones.
      ps_ = std::make_unique<presplitter>(fd_, Size(), *presplitGear);
    }
    if (e) return {0, e};
    return {b.size(), {}};
  }
  const size_t e = static_cast<size_t>(end);
  if (e > mem.size()) {
    grow(e);
    mem.resize(e);  // the gap is zero bytes
  }
  std::memcpy(mem.data() + off, b.data(), b.size());
  return {b.size(), {}};
}

Error stageFile::Truncate(int64_t size) {
  mtime = std::chrono::system_clock::now();
  if (size < 0) return Error::withErrno(EINVAL, "stage: negative size");
  if (Error e = spill(size)) return e;
  if (fd_ >= 0) {
    if (Error e = unshare()) return e;
    const int64_t was = Size();
    int rc = ::ftruncate(fd_, size);
    // The bytes between the two lengths count as changed either way: cutting 10 MiB to 4 MiB, or
    // growing 4 MiB to 10 MiB, marks [4 MiB, 10 MiB).
    changed(std::min(was, size), std::max(was, size));
    if (ps_) ps_->truncated(Size());
    if (rc != 0) return Error::sys(errno, "stage: truncate");
    return {};
  }
  const size_t n = static_cast<size_t>(size);
  if (n > mem.size()) grow(n);
  mem.resize(n);
  return {};
}

int64_t stageFile::Size() const {
  if (fd_ < 0) return static_cast<int64_t>(mem.size());
  struct stat st;
  if (::fstat(fd_, &st) != 0) return 0;
  return st.st_size;
}

std::chrono::system_clock::time_point stageFile::ModTime() const {
  if (fd_ < 0) return mtime;
  return Stat().mtime;
}

stageInfo stageFile::Stat() const {
  if (fd_ < 0) return {static_cast<int64_t>(mem.size()), mtime, {}};
  struct stat st;
  if (::fstat(fd_, &st) != 0) return {0, mtime, Error::sys(errno, "stage: stat")};
  auto t = std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
  return {st.st_size, t, {}};
}

Error stageFile::CopyTo(const std::function<Error(std::string_view)>& w) const {
  if (fd_ < 0) return mem.empty() ? Error() : w(mem);
  std::string buf(std::min<int64_t>(Size(), kStageMemMax), '\0');
  for (int64_t off = 0;;) {
    readCount r = preadFull(fd_, buf, off);
    if (r.err) return r.err.wrap("stage");
    if (r.n == 0) return {};
    if (Error e = w(std::string_view(buf.data(), r.n))) return e;
    off += static_cast<int64_t>(r.n);
  }
}

Result<std::vector<cdcPiece>> stageFile::split(int64_t size, const gearTable& g, int64_t* cut) {
  // Pieces reaching past size are dropped from the back and their bytes are cut again with the
  // rest. With known pieces ending at 18 MiB and a size of 20 MiB, *cut gets 2 MiB, and a tail
  // piece at offset 0 is shifted to 18 MiB.
  std::vector<cdcPiece> head = ps_ ? ps_->known(g) : std::vector<cdcPiece>{};
  while (!head.empty() && head.back().Off + head.back().Len > size) head.pop_back();
  const int64_t from = head.empty() ? 0 : head.back().Off + head.back().Len;
  if (cut) *cut = size - from;
  offsetReader rest(*this, from);
  auto tail = cdcSplitG(rest, size - from, g);
  if (!tail.ok() || head.empty()) return tail;
  for (cdcPiece& p : *tail) {
    p.Off += from;
    head.push_back(std::move(p));
  }
  return head;
}

Error stageFile::handOver(const std::string& to, bool sync,
                          const std::function<Error(const std::string&, const std::string&)>& move) {
  if (fd_ < 0 || shared_) return Error::withErrno(EINVAL, "stage: nothing of its own to hand over");
  if (move) {
    if (Error e = move(path_, to)) return e;
  } else {
    if (sync && ::fdatasync(fd_) != 0) return Error::sys(errno, "stage: flush " + path_);
    if (::rename(path_.c_str(), to.c_str()) != 0) {
      return Error::sys(errno, "stage: move " + path_ + " to " + to);
    }
  }
  path_ = to;
  shared_ = true;
  auto hint = std::make_shared<pieceHint>();
  hint->own = std::make_shared<pieceMemo>();
  // The file handed over now joins hist_ only further down, so this lists just the earlier ones,
  // newest first. Lost entries must be left out: their ranges were cleared and would read as
  // nothing changed.
  for (auto h = hist_.rbegin(); h != hist_.rend(); ++h) {
    if (!h->lost) hint->from.push_back({h->memo, h->ranges});
  }
  if (ps_ && presplitGear) {
    auto head = std::make_shared<pieceList>();
    head->gear = *presplitGear;
    head->size = kHeadOnly;
    head->pieces = ps_->known(*presplitGear);
    if (!head->pieces.empty()) {
      hint->from.push_back({std::make_shared<pieceMemo>(), {}, true});
      hint->from.back().memo->set(std::move(head));
    }
    // From here on each save's upload keeps its pieces for the next: cutting the whole file
    // again after every change (a database's first page) would be work nobody uses.
    ps_->quit();
  }
  hint_ = std::move(hint);
  // The entry shares its memo with hint_->own, so pieces kept there by this save's upload become a
  // starting point for the next hand-over.
  hist_.push_back({to, {}, false, nullptr, hint_->own});
  if (hist_.size() > 4) hist_.erase(hist_.begin());
  return {};
}

void stageFile::offer(const std::string& path, std::function<bool(const std::string& to)> take) {
  for (handed& h : hist_) {
    if (h.path == path) h.take = std::move(take);
  }
}

void stageFile::changed(int64_t from0, int64_t to0) {
  if (from0 >= to0) return;
  for (handed& h : hist_) {
    if (h.lost) continue;
    auto& v = h.ranges;
    int64_t from = from0, to = to0;
    // Pages a database rewrites at each commit: a few ranges, merged where they touch.
    auto it = std::lower_bound(v.begin(), v.end(), std::make_pair(from, from));
    // The range before may reach or touch from, so the merge starts there. With [0, 4096) and
    // [8192, 12288) kept, adding [4096, 8192) steps back to the first, absorbs both and leaves [0,
    // 12288).
    if (it != v.begin() && std::prev(it)->second >= from) --it;
    auto last = it;
    while (last != v.end() && last->first <= to) {
      from = std::min(from, last->first);
      to = std::max(to, last->second);
      ++last;
    }
    it = v.erase(it, last);
    v.insert(it, {from, to});
    if (v.size() > 4096) {
      h.lost = true;
      v.clear();
    }
  }
}

// The file at p holds the content as it was when h was handed over. Setting it to the current
// length and copying h's ranges from fd_ brings it up to date. Ranges are capped at the current
// size, as one may lie in a part since truncated away.
Error stageFile::reuseFile(const std::string& p, const handed& h) {
  const int fd = ::open(p.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return Error::sys(errno, "stage: open " + p);
  const int64_t size = Size();
  Error err;
  if (::ftruncate(fd, size) != 0) err = Error::sys(errno, "stage: truncate " + p);
  std::string buf;
  for (auto [from, to] : h.ranges) {
    to = std::min(to, size);
    for (int64_t off = from; !err && off < to;) {
      buf.resize(static_cast<size_t>(std::min<int64_t>(to - off, kStageMemMax)));
      readCount r = preadFull(fd_, buf, off);
      if (r.err || r.n < buf.size()) {
        err = r.err ? r.err.wrap("stage") : Error::withErrno(EIO, "stage: short read");
        break;
      }
      err = writeAt(fd, buf, off);
      off += static_cast<int64_t>(buf.size());
      copied_ += static_cast<int64_t>(buf.size());
    }
  }
  if (err) {
    ::close(fd);
    return err;
  }
  return takeFile(fd, p);
}

Error stageFile::takeFile(int fd, const std::string& p) {
  // The same descriptor number now reads the new file, of the same content: the presplitter
  // reading it keeps the pieces it has cut.
  if (::dup2(fd, fd_) < 0) {
    Error e = Error::sys(errno, "stage: dup2");
    ::close(fd);
    ::unlink(p.c_str());
    return e;
  }
  ::close(fd);
  ::fcntl(fd_, F_SETFD, FD_CLOEXEC);  // dup2 clears it
  path_ = p;
  shared_ = false;
  return {};
}

Error stageFile::unshare() {
  if (!shared_) return {};
  const std::string p = dir + "/w-" + randHex(8);
  // Newest first, since a later hand-over has had less time to gather changes. The file at path_
  // is passed over because the stage still reads its current content from there. Once a take
  // answers true its file has moved to p, so the loop ends with that entry even when the rewrite
  // fails.
  for (size_t i = hist_.size(); i-- > 0;) {
    handed& h = hist_[i];
    if (h.path == path_ || h.lost || !h.take || !h.take(p)) continue;
    Error e = reuseFile(p, h);
    // h refers into hist_, so the entry is erased only after reuseFile is done with it.
    hist_.erase(hist_.begin() + static_cast<std::ptrdiff_t>(i));  // the file is the stage's now
    if (!e) return {};
    ::unlink(p.c_str());  // copied whole below instead
    break;
  }
  int fd = ::open(p.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0 && errno == ENOENT) {
    ::mkdir(dir.c_str(), 0700);
    fd = ::open(p.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  }
  if (fd < 0) return Error::sys(errno, "stage: create " + p);
  // CopyTo hands over the pieces in order and still reads the shared file through fd_; takeFile
  // swaps the descriptor only once the copy is complete.
  Error err = CopyTo([&, off = int64_t{0}](std::string_view b) mutable {
    Error e = writeAt(fd, b, off);
    off += static_cast<int64_t>(b.size());
    copied_ += static_cast<int64_t>(b.size());
    return e;
  });
  if (err) {
    ::close(fd);
    ::unlink(p.c_str());
    return err;
  }
  return takeFile(fd, p);
}

// A file that was handed over is closed but left in place. With fd_ back at -1 and mem empty, the
// destructor's call after an explicit Close finds nothing left to delete.
void stageFile::Close() {
  hist_.clear();
  hint_.reset();
  ps_.reset();
  if (fd_ >= 0) {
    ::close(fd_);
    if (!shared_) ::unlink(path_.c_str());
    fd_ = -1;
  }
  shared_ = false;
  std::string().swap(mem);
}

}  // namespace lv
