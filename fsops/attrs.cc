// Lookup, attributes and file-system statistics.
#include <cerrno>

#include "base/clock.h"
#include "base/log.h"
#include "content/disk_cache.h"
#include "drive/api.h"
#include "fsops/node.h"
#include "fsops/timer.h"
#include "metadata/paths.h"

namespace lv {

namespace {

int64_t toMs(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

// Works on a copy because the Meta is shared: setting gone in place would show the entry as
// removed to every other holder.
MetaPtr goneCopy(const MetaPtr& m) {
  auto c = std::make_shared<Meta>(*m);
  c->gone = true;
  return c;
}

}  // namespace

// Empty means the node no longer has a path, which callers must test before using it; a path "a/b"
// gives "/a/b".
std::string node::drivePath() const {
  if (isRoot()) return "/";
  std::string p = path();
  if (p.empty()) return p;
  return "/" + p;
}

int node::Lookup(const fusebridge::Context& c, std::string_view name, fusebridge::EntryOut* out) {
  opTimer t(f->cnt, "lookup");
  const std::string dir = drivePath();
  if (dir.empty()) return ENOENT;  // this directory itself was removed
  // Nothing the drive cannot hold can be there; a name too long is still too long.
  if (int e = nameErr(dir, name)) return e == ENAMETOOLONG ? e : ENOENT;
  const std::string p = childPath(dir, name);
  entryAns a = f->md->lookup(p);
  if (a.err) return a.err;
  a = f->view(p, std::move(a.m));
  if (a.err) return a.err;
  MetaPtr m = std::move(a.m);
  if (auto ch = std::dynamic_pointer_cast<node>(child(name))) {
    std::lock_guard lk(ch->mu);
    // Staged content is newer than what the drive reports, so the kernel must get the local size
    // and times.
    if (ch->stage) m = ch->localMeta();
  }
  return newChild(m, out, p);
}

int node::newChild(const MetaPtr& m, fusebridge::EntryOut* out, const std::string& path) {
  const uint64_t n = f->ino(*m);
  if (n <= fusebridge::InodeTree::kRootIno) {
    // Only the root is 1; an entry that maps there has neither an id nor a temporary number.
    logf("node: entry %q has no inode number", m->Path);
    return EIO;
  }
  out->attr = f->fill(*m);
  // Most answers name an inode the tree already holds: no new node for those.
  fusebridge::InodeRef ref = f->tree().newInode(nullptr, n, fileType(m->Kind));
  if (!ref) ref = f->tree().newInode(std::make_shared<node>(f), n, fileType(m->Kind));
  if (!ref) return EIO;
  node* ch = ref.as<node>();
  // Must come before ch->mu is taken below, since dirLinks locks that same mutex.
  if (m->Kind == "d" && !m->gone) out->attr.nlink = ch->dirLinks(path.empty() ? m->Path : path);
  {
    std::lock_guard lk(ch->mu);
    ch->seen(*m);
    ch->meta = m;
  }
  out->node = std::move(ref);
  return 0;
}

int node::Getattr(const fusebridge::Context& c, fusebridge::FileHandle* h,
                  fusebridge::AttrOut* out) {
  opTimer t(f->cnt, "getattr");
  if (isRoot()) {
    Meta m;
    m.Kind = "d";
    m.Mode = 0755;
    m.Mtime = m.Ctime = f->bornMs;
    out->attr = f->fill(m);
    out->attr.ino = ino();
    out->attr.nlink = dirLinks("/");
    return 0;
  }
  {
    std::lock_guard lk(mu);
    if (stage) {
      out->attr = f->fill(*localMeta());
      out->attr.ino = ino();
      return 0;
    }
  }
  // current() takes mu itself, so the lock of the staged case has to be released by now.
  entryAns a = current();
  if (a.err) return a.err;
  out->attr = f->fill(*a.m);
  out->attr.ino = ino();
  if (a.m->Kind == "d" && !a.m->gone) out->attr.nlink = dirLinks(drivePath());
  std::lock_guard lk(mu);
  seen(*a.m);
  return 0;
}

// Two links plus one for each live subdirectory: a listing of five files, three directories and
// one directory marked gone gives 5. It uses a cached listing only and answers 2 when there is
// none, so a stat never causes a listing.
uint32_t node::dirLinks(const std::string& path) {
  ListingPtr l;
  uint64_t gen = 0;
  {
    // Listing and generation are read under one lock so that they belong together. It is released
    // before mu is taken, because localMeta calls into the metadata while mu is held.
    std::lock_guard g(f->md->mu);
    l = f->md->cachedLocked(path);
    gen = f->md->gen;
  }
  if (!l) return 2;
  std::lock_guard lk(mu);
  // A listing nobody else holds changes in place; the generation moves with every change.
  if (linksGen == gen && linksOf.lock() == l) return links;
  uint32_t n = 2;
  for (auto& [name, e] : *l) {
    if (e && e->Kind == "d" && !e->gone) n++;
  }
  linksOf = l;
  linksGen = gen;
  links = n;
  return n;
}

entryAns node::current() {
  const std::string p = drivePath();
  if (p.empty()) {
    std::lock_guard lk(mu);
    if (!meta) return {nullptr, ENOENT, false};
    f->cnt->hit("orphan");
    return {goneCopy(meta), 0, true};
  }
  entryAns a = f->md->lookup(p);
  if (!a.err) a = f->view(p, std::move(a.m));
  std::lock_guard lk(mu);
  // The path may now lead to another file. If this node is inode 40 and the path gives 57, the
  // answer is this node's last known attributes marked gone, not those of the newcomer.
  if (!a.err && f->ino(*a.m) == ino()) {
    meta = a.m;
    return a;
  }
  // Only ENOENT proves the entry is gone; other errors are passed on, so a failed request isn't
  // mistaken for a removal.
  if ((a.err && a.err != ENOENT) || !meta) return a;
  f->cnt->hit("replaced");
  return {goneCopy(meta), 0, true};
}

// Caller holds mu. changedAt moves only when two known keys differ and neither starts with 'j';
// the first key seen just sets the baseline.
void node::seen(const Meta& m) {
  if (!m.isFile()) return;
  std::string key = contentKey(m, f->mode().pendingSeq(m));
  if (!lastKey.empty() && lastKey != key && lastKey[0] != 'j' && key[0] != 'j') {
    changedAt = std::chrono::steady_clock::now();
  }
  lastKey = std::move(key);
}

// Caller holds mu and stage is set. Later layers win: defaults, the drive's entry, the staged size
// and time, then pending changes. With a drive Ctime of 5000, a dirty stage at 7000, pendMtime
// 1000 and pendCtime 8000, Mtime ends as 1000 and Ctime as 8000.
MetaPtr node::localMeta() {
  auto m = std::make_shared<Meta>();
  m->Kind = "f";
  m->Mode = 0644;
  m->Mtime = nowMs();
  const std::string p = drivePath();
  if (!p.empty()) {
    entryAns a = f->md->lookup(p);
    if (!a.err && a.m) *m = *a.m;
  }
  m->Size = stage->Size();
  if (dirty) {
    m->Mtime = toMs(stage->ModTime());
    m->Ctime = std::max(m->Ctime, m->Mtime);
  }
  if (pendMode) m->Mode = *pendMode;
  if (pendMtime) m->Mtime = *pendMtime;
  if (pendAtime) m->Atime = *pendAtime;
  m->Ctime = std::max(m->Ctime, pendCtime);
  m->gone = unlinked;
  return m;
}

bool node::linkFile() {
  std::lock_guard lk(mu);
  return meta && meta->linkFile;
}

int node::Statfs(const fusebridge::Context& c, fusebridge::StatfsOut* out) {
  constexpr uint64_t kBlock = 4096;
  constexpr uint64_t kNoLimit = uint64_t(1) << 38;  // blocks: 1 PiB
  out->bsize = kBlock;
  out->frsize = kBlock;
  API* api = f->api;
  usageAns u = f->usage.get([api] { return api->fetchUsage(); });
  // The exchange lets a single call, the first to find no usage, make this second attempt; later
  // ones go straight to the fallback.
  if (!u.have && !f->usageAsked.exchange(true)) {
    f->usage.idle();
    u = f->usage.get([api] { return api->fetchUsage(); });
  }
  if (u.have && u.limit != 0) {
    out->blocks = u.limit / kBlock;
    // Capping used at the limit keeps the unsigned subtraction from wrapping when the drive is
    // over quota: 12 GiB used of 10 GiB gives 0 free blocks.
    out->bfree = (u.limit - std::min(u.used, u.limit)) / kBlock;
  } else {
    out->blocks = out->bfree = kNoLimit;
  }
  out->bavail = out->bfree;
  out->files = uint64_t(1) << 30;
  out->ffree = uint64_t(1) << 29;
  out->namemax = kNameMax;
  return 0;
}

int node::Getxattr(const fusebridge::Context& c, std::string_view name, std::string* value) {
  return ENODATA;
}

}  // namespace lv
