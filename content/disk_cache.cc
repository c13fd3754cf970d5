#include "content/disk_cache.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "base/fileio.h"
#include "base/log.h"
#include "base/rand.h"
#include "base/strings.h"

namespace lv {

namespace {

// Every missing component is made 0700; an existing one is left as it is.
Error mkdirs(const std::string& path) {
  if (path.empty()) return {};
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return Error::withErrno(ENOTDIR, path + ": not a directory");
  }
  auto slash = path.find_last_of('/');
  // Recursion ends below the root: "/a/b" first makes "/a", whose only slash is at 0.
  if (slash != std::string::npos && slash > 0) {
    if (auto e = mkdirs(path.substr(0, slash))) return e;
  }
  // EEXIST is fine: someone else may have made the directory since the stat.
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return Error::sys(errno, "mkdir " + path);
  return {};
}

struct found {
  std::string name;
  int64_t size;
  struct timespec mtime;
};

}  // namespace

// The name becomes a file name: a slash would split it and a NUL would cut it short. The 200 limit
// leaves room for the suffix stage adds, under the usual 255 bytes.
bool validEntryName(std::string_view name) {
  if (name.empty() || name.size() > 200 || name == "." || name == "..") return false;
  return name.find('/') == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

Result<std::unique_ptr<DiskCache>> newDiskCache(const std::string& dir, int64_t limit,
                                                cacheOptions o) {
  std::string d = dir;
  while (d.size() > 1 && d.back() == '/') d.pop_back();
  if (auto e = mkdirs(d)) return e.wrap("content cache");
  ::chmod(d.c_str(), 0700);
  std::unique_ptr<DiskCache> c(new DiskCache(d, limit, std::move(o)));

  std::vector<found> files;
  if (DIR* top = ::opendir(d.c_str())) {
    while (struct dirent* sub = ::readdir(top)) {
      std::string sn = sub->d_name;
      if (sn == "." || sn == "..") continue;
      std::string sp = d + "/" + sn;
      DIR* dd = ::opendir(sp.c_str());
      if (!dd) continue;
      while (struct dirent* f = ::readdir(dd)) {
        std::string fn = f->d_name;
        if (fn == "." || fn == "..") continue;
        std::string fp = sp + "/" + fn;
        if (fn.size() > 3 && endsWith(fn, ".tmp")) {
          ::unlink(fp.c_str());
          continue;
        }
        struct stat st;
        if (::lstat(fp.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        files.push_back({fn, static_cast<int64_t>(st.st_size), st.st_mtim});
      }
      ::closedir(dd);
    }
    ::closedir(top);
  }
  std::sort(files.begin(), files.end(), [](const found& a, const found& b) {
    if (a.mtime.tv_sec != b.mtime.tv_sec) return a.mtime.tv_sec < b.mtime.tv_sec;
    if (a.mtime.tv_nsec != b.mtime.tv_nsec) return a.mtime.tv_nsec < b.mtime.tv_nsec;
    return a.name < b.name;
  });
  std::unique_lock lk(c->mu);
  for (auto& f : files) {
    // The same name in a wrong subdirectory is not reachable; skip it rather than count it twice.
    if (c->idx.count(f.name)) continue;
    c->lru.push_front({f.name, f.size});
    c->idx.emplace(f.name, c->lru.begin());
    c->bytes += f.size;
  }
  lk.unlock();
  c->lookAtDisk(true);
  lk.lock();
  c->evict();
  return c;
}

// The last two characters pick the subdirectory: "c_ab12" lives at dir/12/c_ab12.
std::string DiskCache::filePath(std::string_view name) const {
  std::string_view sub = name.size() >= 2 ? name.substr(name.size() - 2) : name;
  std::string p;
  p.reserve(dir.size() + sub.size() + name.size() + 2);
  p.append(dir).append("/").append(sub).append("/").append(name);
  return p;
}

bool DiskCache::has(std::string_view name) { return touch(name).has_value(); }

std::optional<int64_t> DiskCache::touch(std::string_view name) {
  std::lock_guard lk(mu);
  auto it = idx.find(name);
  if (it == idx.end()) return std::nullopt;
  // Read again: something still uses it, whatever the listings say.
  place(name, false);
  return it->second->size;
}

void DiskCache::place(std::string_view name, bool toSpare) {
  auto it = idx.find(name);
  if (it == idx.end()) return;
  std::list<ce>& from = it->second->spare ? spare : lru;
  std::list<ce>& to = toSpare ? spare : lru;
  to.splice(to.begin(), from, it->second);
  it->second->spare = toSpare;
}

namespace {

// Every entry that may hold content of m: its pieces with their blocks, or its whole content.
template <class F>
void eachEntryOf(const Meta& m, F f) {
  if (!m.isFile()) return;
  if (!m.Inline && !m.Chunks.empty()) {
    for (size_t i = 0; i < m.Chunks.size(); i++) {
      const std::string piece = contentName(m, i);
      f(piece);
      // Blocks exist only of pieces large enough to be read in ranges.
      if (m.Chunks[i].Size > 262'144) {
        for (int64_t b = 0; b * 131'072 < m.Chunks[i].Size && b < 4096; b++) f(blockName(b, piece));
      }
    }
    return;
  }
  if (!m.Hash.empty()) f(contentName(m, 0));
}

bool sameContent(const Meta& a, const Meta& b) {
  if (a.Hash != b.Hash || a.Inline != b.Inline || a.Chunks.size() != b.Chunks.size()) return false;
  for (size_t i = 0; i < a.Chunks.size(); i++) {
    if (a.Chunks[i].Key != b.Chunks[i].Key) return false;
  }
  return true;
}

}  // namespace

void DiskCache::replaced(const Meta& was, const Meta* now) {
  if (now && sameContent(was, *now)) return;
  std::lock_guard lk(mu);
  eachEntryOf(was, [&](const std::string& n) {
    auto it = idx.find(n);
    if (it != idx.end() && !it->second->spare) place(n, true);
  });
  // A piece the new content shares with the old one is still in use.
  if (now && !spare.empty()) {
    eachEntryOf(*now, [&](const std::string& n) {
      auto it = idx.find(n);
      if (it != idx.end() && it->second->spare) place(n, false);
    });
  }
}

bool DiskCache::isSpare(std::string_view name) {
  std::lock_guard lk(mu);
  auto it = idx.find(name);
  return it != idx.end() && it->second->spare;
}

keptFile::~keptFile() { ::close(fd); }

std::optional<DiskCache::touched> DiskCache::touchForRead(std::string_view name) {
  std::lock_guard lk(mu);
  auto it = idx.find(name);
  if (it == idx.end()) return std::nullopt;
  place(name, false);
  touched t{it->second->size, drops_, nullptr};
  for (keptSlot& k : kept_) {
    if (k.name != name) continue;
    k.readAt = ++reads_;
    t.file = k.file;
    break;
  }
  return t;
}

std::optional<size_t> DiskCache::readAt(std::string_view name, std::span<char> buf, int64_t off,
                                        int64_t size) {
  if (off < 0) return std::nullopt;
  auto t = touchForRead(name);
  if (!t) return std::nullopt;
  std::shared_ptr<keptFile> f = std::move(t->file);
  struct stat st;
  if (f && (::fstat(f->fd, &st) != 0 || st.st_nlink == 0)) {
    // Removed or replaced behind the cache's back: only the path tells what the entry is now.
    forget(name, f);
    f = nullptr;
  }
  const bool fresh = !f;
  if (fresh) {
    int fd = ::open(filePath(name).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    f = std::make_shared<keptFile>(fd);
    if (::fstat(fd, &st) != 0) return std::nullopt;
  }
  // A file cut short (power cut after the rename, a damaged disk, someone else) would read as an
  // early end of the content.
  const int64_t have = static_cast<int64_t>(st.st_size);
  if (have != t->size || (size >= 0 && have != size)) {
    drop(name, st.st_ino);
    return std::nullopt;
  }
  readCount r = preadFull(f->fd, buf, off);
  if (r.err) {
    forget(name, f);
    return std::nullopt;
  }
  const size_t got = r.n;
  // Shrunk while we read: what is missing is not the end of the content.
  if (off < have && got < std::min<size_t>(buf.size(), static_cast<size_t>(have - off))) {
    drop(name, st.st_ino);
    return std::nullopt;
  }
  // Read to its end: a piece read in order is done with, a small file was read whole.
  const bool atEnd = off + static_cast<int64_t>(got) >= have;
  if (fresh && !atEnd) keep(name, t->drops, std::move(f));
  if (!fresh && atEnd) forget(name, f);
  return got;
}

void DiskCache::keep(std::string_view name, uint64_t drops, std::shared_ptr<keptFile> f) {
  std::shared_ptr<keptFile> closing;  // closed once mu is let go
  std::lock_guard lk(mu);
  if (drops != drops_ || !idx.count(name)) return;
  keptSlot* room = &kept_[0];
  for (keptSlot& k : kept_) {
    if (k.name == name) return;  // another read kept it meanwhile
    if (k.readAt < room->readAt) room = &k;
  }
  closing = std::move(room->file);
  room->name = name;
  room->file = std::move(f);
  room->readAt = ++reads_;
}

void DiskCache::forget(std::string_view name, const std::shared_ptr<keptFile>& f) {
  std::shared_ptr<keptFile> closing;
  std::lock_guard lk(mu);
  for (keptSlot& k : kept_) {
    if (k.name != name || k.file != f) continue;
    closing = std::move(k.file);
    k = keptSlot{};
  }
}

std::shared_ptr<keptFile> DiskCache::goneLocked(std::string_view name) {
  drops_++;
  for (keptSlot& k : kept_) {
    if (k.name != name) continue;
    std::shared_ptr<keptFile> f = std::move(k.file);
    k = keptSlot{};
    return f;
  }
  return nullptr;
}

void DiskCache::drop(std::string_view name, ino_t ino) {
  std::shared_ptr<keptFile> closing;
  std::lock_guard lk(mu);
  closing = goneLocked(name);
  std::string path = filePath(name);
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    if (st.st_ino != ino) return;  // a fresh copy was committed meanwhile
    ::unlink(path.c_str());
  }
  auto it = idx.find(name);
  if (it == idx.end()) return;
  bytes -= it->second->size;
  (it->second->spare ? spare : lru).erase(it->second);
  idx.erase(it);
}

void DiskCache::put(std::string_view name, std::string_view data) {
  std::string tmp = stage(name, data);
  if (!tmp.empty()) commit(name, tmp, static_cast<int64_t>(data.size()));
}

std::string DiskCache::stage(std::string_view name, std::string_view data,
                             const std::function<void(std::string_view)>& eachSlice) {
  if (!validEntryName(name) || has(name)) return {};
  lookAtDisk();
  {
    // Room first: on a nearly full disk the write itself would fail.
    std::lock_guard lk(mu);
    evict(static_cast<int64_t>(data.size()));
  }
  std::string final = filePath(name);
  std::string subdir = final.substr(0, final.find_last_of('/'));
  const size_t sub = name.size() >= 2 ? size_t(uint8_t(name[name.size() - 2])) << 8 |
                                            uint8_t(name.back())
                                      : 0;
  auto mkSub = [&] {
    if (::mkdir(subdir.c_str(), 0700) != 0 && errno != EEXIST) return false;
    made_[sub].store(true, std::memory_order_relaxed);
    return true;
  };
  if (!made_[sub].load(std::memory_order_relaxed) && !mkSub()) return {};
  std::string tmp = final + "." + randHex(6) + ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  // Removed behind our back: made again.
  if (fd < 0 && errno == ENOENT && mkSub()) {
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  }
  if (fd < 0) return {};
  bool ok = true;
  if (!eachSlice) {
    ok = !writeAll(fd, data);
  } else {
    // Small enough to stay in the processor's cache between the look and the write.
    constexpr size_t kSlice = 128 << 10;
    for (size_t at = 0; ok && at < data.size(); at += kSlice) {
      std::string_view s = data.substr(at, kSlice);
      eachSlice(s);
      ok = !writeAll(fd, s);
    }
  }
  if (::close(fd) != 0) ok = false;
  if (!ok) {
    ::unlink(tmp.c_str());
    return {};
  }
  return tmp;
}

void DiskCache::commit(std::string_view name, const std::string& tmp, int64_t size) {
  // The rename happens under mu: outside it, an eviction between another task's rename and its
  // indexing could delete the file and leave this entry indexed without one.
  std::lock_guard lk(mu);
  if (idx.count(name)) {
    ::unlink(tmp.c_str());
    return;
  }
  if (::rename(tmp.c_str(), filePath(name).c_str()) != 0) {
    ::unlink(tmp.c_str());
    return;
  }
  lru.push_front({std::string(name), size, false});
  idx.emplace(lru.front().name, lru.begin());
  bytes += size;
  evict();
}

void DiskCache::discard(const std::string& tmp) {
  if (!tmp.empty()) ::unlink(tmp.c_str());
}

// A twentieth of the disk but at least 1 GiB, capped at a quarter: 100 GiB gives 5 GiB, 10 GiB
// gives 1 GiB, 2 GiB gives 512 MiB.
int64_t cacheDiskFloor(int64_t diskBytes) {
  const int64_t f = std::max<int64_t>(int64_t(1) << 30, diskBytes / 20);
  return std::min(f, diskBytes / 4);
}

void DiskCache::lookAtDisk(bool now) {
  const auto t = std::chrono::steady_clock::now();
  {
    std::lock_guard lk(mu);
    if (looking_ || (!now && diskFree_ >= 0 && t - lookedAt_ < std::chrono::seconds(1))) return;
    looking_ = true;
  }
  std::optional<diskSpace> s;
  if (opt_.space) {
    s = opt_.space(dir);
  } else if (struct statvfs vs; ::statvfs(dir.c_str(), &vs) == 0 && vs.f_frsize != 0) {
    s = diskSpace{static_cast<int64_t>(vs.f_blocks) * static_cast<int64_t>(vs.f_frsize),
                  static_cast<int64_t>(vs.f_bavail) * static_cast<int64_t>(vs.f_frsize)};
  }
  std::lock_guard lk(mu);
  looking_ = false;
  lookedAt_ = t;
  if (!s) return;
  diskFree_ = s->free;
  floor_ = opt_.floor >= 0 ? opt_.floor : cacheDiskFloor(s->total);
  bytesAtLook_ = bytes;
}

void DiskCache::dropLocked(std::list<ce>::iterator it) {
  ::unlink(filePath(it->name).c_str());
  goneLocked(it->name);  // its blocks are freed as its file closes, as they would by the unlink
  bytes -= it->size;
  idx.erase(it->name);
  (it->spare ? spare : lru).erase(it);
}

void DiskCache::evict(int64_t incoming) {
  // Spare entries first, then the least recently used.
  auto dropBack = [&] { dropLocked(std::prev(spare.empty() ? lru.end() : spare.end())); };
  while (bytes > max && !idx.empty()) dropBack();
  if (diskFree_ < 0) return;  // the disk never told
  // What the cache stored or deleted since the disk was asked moved its free space as much.
  auto freeNow = [&] { return diskFree_ - (bytes - bytesAtLook_); };
  const int64_t free = freeNow();
  if (floor_ + incoming - free <= 0 || idx.empty()) return;
  while (floor_ + incoming - freeNow() > 0 && !idx.empty()) dropBack();
  if (!floorLogged && bytes < max) {
    floorLogged = true;
    logf("content cache: its disk is nearly full (%d bytes free, %d kept free); the cache now "
         "holds %d bytes, below -cache-max %d",
         free, floor_, bytes, max);
  }
}

int64_t DiskCache::usedBytes() {
  std::lock_guard lk(mu);
  return bytes;
}

size_t DiskCache::entryCount() {
  std::lock_guard lk(mu);
  return idx.size();
}

// Chunks are named by the last part of their key, so "x/y/abc" gives "c_abc". Inline content, no
// chunks or an index past the end fall back to the hash.
std::string contentName(const Meta& m, size_t i) {
  if (!m.Inline && !m.Chunks.empty() && i < m.Chunks.size()) {
    const std::string& k = m.Chunks[i].Key;
    auto slash = k.find_last_of('/');
    return "c_" + (slash == std::string::npos ? k : k.substr(slash + 1));
  }
  return "i_" + m.Hash;
}

std::string blockName(int64_t n, std::string_view piece) {
  std::string s = "b" + std::to_string(n) + "_";
  s.append(piece);
  return s;
}

// Saved content changes key with its ID, version, hash or size, as in "7:2:ab:10"; pending content
// is told apart by its sequence number alone, as in "j5".
std::string contentKey(const Meta& m, int64_t pendingSeq) {
  if (m.pr && pendingSeq > 0) return "j" + std::to_string(pendingSeq);
  return std::to_string(m.ID) + ":" + std::to_string(m.Version) + ":" + m.Hash + ":" +
         std::to_string(m.Size);
}

}  // namespace lv
