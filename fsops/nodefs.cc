/*
 * Turns drive entries into what the kernel is shown: inode numbers, attributes and links. The
 * constructor picks write-back when it is given a journal and write-through otherwise, then builds
 * the tree around the root node. view() decides whether a link stays a link or becomes a read-only
 * file, and fill() converts an entry to attributes, numbered by ino(). ino() consults the alias
 * table that setAlias() fills, both under aliasMu_.
 */
#include "fsops/nodefs.h"

#include <sys/stat.h>

#include <vector>

#include "base/clock.h"
#include "base/log.h"
#include "base/rand.h"
#include "drive/api.h"
#include "drive/api_err.h"
#include "fsops/node.h"
#include "fsops/write_back.h"
#include "fsops/write_through.h"
#include "metadata/paths.h"

namespace lv {

uint32_t fileType(std::string_view kind) {
  if (kind == "d") return S_IFDIR;
  if (kind == "l") return S_IFLNK;
  if (kind == "p") return S_IFIFO;
  if (kind == "s") return S_IFSOCK;
  if (kind == "c") return S_IFCHR;
  if (kind == "b") return S_IFBLK;
  return S_IFREG;
}

// Tracks how deep the link's directory lies while walking the target. For a link at /a/b/l the
// depth starts at 2, so "../../x" passes and "../../../x" fails.
bool linkInside(std::string_view linkPath, std::string_view target) {
  if (target.empty() || target.front() == '/' || target.find('\0') != std::string_view::npos) {
    return false;
  }
  const std::string dir = parentOf(linkPath);
  int depth = 0;
  if (dir != "/") {
    for (char ch : dir) depth += ch == '/';
  }
  bool ordinary = false;
  size_t at = 0;
  while (at <= target.size()) {
    size_t end = target.find('/', at);
    if (end == std::string_view::npos) end = target.size();
    std::string_view c = target.substr(at, end - at);
    at = end + 1;
    if (c.empty() || c == ".") continue;
    if (c == "..") {
      // "d/../x" stays inside only if d is a real directory, which the text alone cannot tell.
      if (ordinary || depth == 0) return false;
      depth--;
      continue;
    }
    ordinary = true;
  }
  return true;
}

std::string childPath(std::string_view dir, std::string_view name) { return joinPath(dir, name); }

nodeFS::nodeFS(nodeDeps d, nodeOptions o)
    : md(d.md),
      api(d.api),
      cnt(d.cnt),
      cache(d.cache),
      rd(d.rd),
      batch(d.batch),
      ahead(d.ahead),
      opt(std::move(o)),
      bornMs(nowMs()),
      mode_(d.j ? std::unique_ptr<writeMode>(new writeBack(*this, *d.j))
                : std::make_unique<writeThrough>(*this)) {
  root_ = std::make_shared<node>(this);
  tree_ = std::make_unique<fusebridge::InodeTree>(root_);
}

// Waits while every member still exists, since tasks may use them.
nodeFS::~nodeFS() { tasks_.wait(); }

uint64_t nodeFS::ino(const Meta& m) {
  // Without an alias the number is ID + 1, so ID 41 gives 42.
  if (m.ID == 0 && m.tmpIno != 0) return m.tmpIno;
  {
    std::lock_guard lk(aliasMu_);
    if (auto it = alias_.find(m.ID); it != alias_.end()) return it->second;
  }
  return static_cast<uint64_t>(m.ID) + 1;
}

void nodeFS::setAlias(int64_t id, uint64_t n) {
  if (id == 0 || n == 0) return;
  std::function<void(int64_t, uint64_t)> hook;
  {
    std::lock_guard lk(aliasMu_);
    alias_[id] = n;
    // Copied so that it runs unlocked; a hook calling ino() would otherwise lock aliasMu_ twice.
    hook = aliasHook_;
  }
  if (hook) hook(id, n);
}

void nodeFS::onAlias(std::function<void(int64_t id, uint64_t ino)> f) {
  std::vector<std::pair<int64_t, uint64_t>> made;
  {
    std::lock_guard lk(aliasMu_);
    // Installing the hook and copying the table under one lock means an alias made concurrently is
    // not missed.
    aliasHook_ = f;
    made.assign(alias_.begin(), alias_.end());
  }
  if (!f) return;
  for (auto& [id, n] : made) f(id, n);
}

uint64_t nodeFS::tmpIno() { return (randU64() & (kTmpInoBit - 1)) | kTmpInoBit; }

namespace {

timespec fromMs(int64_t ms) {
  timespec t{};
  int64_t s = ms / 1000, r = ms % 1000;
  // For -1 ms, s = 0 and r = -1 become -1 s and 999 ms.
  if (r < 0) {  // times before 1970 keep a non-negative nanosecond part
    s--;
    r += 1000;
  }
  t.tv_sec = static_cast<time_t>(s);
  t.tv_nsec = static_cast<long>(r * 1'000'000);
  return t;
}

}  // namespace

fusebridge::Attr nodeFS::fill(const Meta& m) {
  fusebridge::Attr a;
  a.ino = ino(m);
  a.mode = fileType(m.Kind) | (m.Mode & 07777);
  const uint64_t size = m.Size > 0 ? static_cast<uint64_t>(m.Size) : 0;
  a.size = size;
  // Rounds up to 512-byte units: 513 bytes count as 2.
  a.blocks = (size + 511) / 512;
  a.blksize = 4096;
  a.nlink = 1;
  if (m.Kind == "d") {
    a.nlink = 2;
    a.size = 4096;
  } else if (m.Kind == "c" || m.Kind == "b") {
    // A device entry carries its device number in Size, so it moves to rdev.
    a.rdev = size;
    a.size = 0;
    a.blocks = 0;
  }
  // Comes after the directory case so that it overrides the 2 set there.
  if (m.gone) a.nlink = 0;
  a.mtime = fromMs(m.Mtime);
  a.atime = m.Atime != 0 ? fromMs(m.Atime) : a.mtime;
  a.ctime = fromMs(std::max(m.Ctime, m.Mtime));
  a.uid = opt.uid;
  a.gid = opt.gid;
  return a;
}

entryAns nodeFS::view(const std::string& path, MetaPtr m) {
  if (!m || m->Kind != "l" || opt.allLinks) return {std::move(m), 0, true};
  std::string target = m->Data;
  if (target.empty()) {
    Answer a = api->callOn(false, "GET", "read", Query{{"path", {path}}});
    if (a.err) return {nullptr, toErrno(a.err), false};
    target = std::move(a.body);
    const int64_t id = m->ID;
    // The listing may have changed during the request, so the target is stored only if the name
    // still has the same ID. The entry is replaced by a copy because others may hold the old one.
    md->local(parentOf(path), [name = baseName(path), id, target](Listing& l) {
      auto it = l.find(name);
      if (it == l.end() || !it->second || it->second->ID != id) return;
      auto c = std::make_shared<Meta>(*it->second);
      c->Data = target;
      it->second = std::move(c);
    });
    auto c = std::make_shared<Meta>(*m);
    c->Data = target;
    m = std::move(c);
  }
  if (m->Own || linkInside(path, target)) return {std::move(m), 0, true};

  bool first;
  {
    // The NUL keeps path and target apart in the key, so each pair is logged once.
    std::string key = path;
    key.push_back('\0');
    key += target;
    std::lock_guard lk(logMu_);
    first = linkLogged_.insert(std::move(key)).second;
  }
  if (first) {
    logf("link %s -> %q points outside the drive and was made with another key; shown as a "
         "read-only file (-symlinks=all shows it as a link)",
         path, target);
  }
  // Changes a copy, leaving the cached entry a link. Size is the text's length: 10 for
  // "/etc/hosts".
  auto f = std::make_shared<Meta>(*m);
  f->Kind = "f";
  f->Mode = 0444;
  f->Size = static_cast<int64_t>(target.size());
  f->Data = target;
  f->Chunks.clear();
  f->linkFile = true;
  return {std::move(f), 0, true};
}

}  // namespace lv
