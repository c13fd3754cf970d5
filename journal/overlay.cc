// The pending-change overlay: which pending record decides what a path looks like, the entry a
// record shows, and listings brought up to date with the journal.
#include <cstring>

#include "base/clock.h"
#include "base/rand.h"
#include "journal/journal.h"
#include "metadata/fs.h"
#include "metadata/paths.h"

namespace lv {

namespace {

// Sits just above the 52 random bits that freshIno keeps, so its numbers run from 2^52 to 2^53 -
// 1. None is ever 0, the value metaOf reads as no number given yet.
constexpr uint64_t kTmpBit = uint64_t(1) << 52;
constexpr int64_t kLandedPrune = 4096;
constexpr int64_t kLandedKeepMs = 60'000;

uint64_t freshIno() { return (randU64() & (kTmpBit - 1)) | kTmpBit; }

// Directories shown only through the journal keep one number for the life of the process.
struct inoTable {
  std::mutex mu;  // a leaf
  std::unordered_map<std::string, uint64_t> byPath;
};
inoTable& dirInos() {
  // Allocated once and never freed, so threads still running during static destruction can use the
  // table.
  static auto* t = new inoTable;
  return *t;
}

MetaPtr localDirEntry(const std::string& path) {
  auto m = std::make_shared<Meta>();
  m->Path = path;
  m->Kind = "d";
  m->Mode = 0755;
  m->Mtime = nowMs();
  m->Version = 1;
  m->tmpIno = Journal::dirIno(path);
  return m;
}

// Folds the records in list order, field by field, so the last to set a field wins: mode 0600,
// then an mtime, then mode 0644 gives 0644 with that mtime. An unset mode or zero time keeps the
// earlier value, while ctime follows the last record whatever it changed.
attrPatch patchOf(const std::vector<jrecPtr>& recs) {
  attrPatch p;
  for (const jrecPtr& r : recs) {
    if (r->Mode) p.mode = r->Mode;
    if (r->Mtime) p.mtime = r->Mtime;
    if (r->Atime) p.atime = r->Atime;
    p.ctime = r->At;
  }
  return p;
}

}  // namespace

uint64_t Journal::dirIno(const std::string& path) {
  auto& t = dirInos();
  std::lock_guard lk(t.mu);
  auto [it, fresh] = t.byPath.try_emplace(path, 0);
  if (fresh) it->second = freshIno();
  return it->second;
}

MetaPtr Journal::metaOf(const jrecPtr& rp) {
  jrec& rec = *rp;
  auto m = std::make_shared<Meta>();
  auto tmp = [&] {
    // The number is stored back in the record, so building the entry again shows the same inode.
    if (rec.Ino == 0) rec.Ino = freshIno();
    m->tmpIno = rec.Ino;
  };
  if (rec.Op == "w") {
    m->ID = rec.ID;
    m->Path = rec.Path;
    m->Kind = "f";
    m->Mode = rec.Mode ? *rec.Mode : 0644;
    m->Size = rec.Size;
    m->Mtime = rec.Mtime;
    m->Atime = rec.Atime;
    m->Ctime = rec.Ctime ? rec.Ctime : rec.At;
    if (m->ID == 0) tmp();
  } else if (rec.Op == "md") {
    m->Path = rec.Path;
    m->Kind = "d";
    m->Mode = rec.Mode ? *rec.Mode : 0755;
    m->Mtime = m->Ctime = rec.At;
    m->Version = 1;
    tmp();
    auto& t = dirInos();
    std::lock_guard lk(t.mu);
    // If the path is later shown only because of changes below it, localDirEntry finds this same
    // number.
    t.byPath[rec.Path] = rec.Ino;
  } else if (rec.Op == "sl") {
    m->Path = rec.Path;
    m->Kind = "l";
    m->Mode = 0777;
    m->Size = static_cast<int64_t>(rec.Target.size());
    m->Data = rec.Target;
    m->Mtime = m->Ctime = rec.At;
    m->Version = 1;
    m->Own = true;
    tmp();
  } else if (rec.Op == "mvd") {
    if (rec.srcM) {
      *m = *rec.srcM;
    } else if (rec.Src) {
      *m = *rec.Src;
    }
    m->Path = rec.Path;
    // A link keeps its target, which readlink needs before the rename reaches the drive.
    if (!m->isLink()) m->Data.clear();
    m->Ctime = rec.At;
    if (m->ID == 0 && m->tmpIno == 0) m->tmpIno = freshIno();
  } else {
    return nullptr;
  }
  // The record drops its entry when it finishes, which ends this cycle.
  m->pr = rec.Op == "w" && !rec.Mem ? holds.shown(rp, data(rec)) : rp;
  return m;
}

void Journal::landedData(Meta& m, const jrec& r, const Meta* shown) {
  if (r.Op == "sl") {
    m.Data = r.Target;
  } else if (!m.isLink()) {
    m.Data.clear();
  } else if (m.Data.empty() && shown && shown->isLink()) {
    m.Data = shown->Data;
  }
}

// Keeps, for each ancestor directory, how many pending entries lie at or below each child name.
// Adding /a/b/c raises c in /a/b, b in /a and a in /. Names that fall to zero are erased, and so
// are emptied directories. Each +1 needs its matching -1 when the entry leaves pend, or a
// directory stays visible with nothing below it.
void Journal::addKids(const std::string& path, int delta) {
  for (std::string p = path; p != "/";) {
    std::string parent = parentOf(p);
    auto& names = kids[parent];
    int& n = names[baseName(p)];
    n += delta;
    if (n <= 0) {
      names.erase(baseName(p));
      if (names.empty()) kids.erase(parent);
    }
    p = std::move(parent);
  }
}

void Journal::goneSet(const std::string& p, const jrecPtr& rec) {
  auto [it, fresh] = gone.insert_or_assign(p, rec);
  if (fresh && p != "/") goneIn[parentOf(p)][baseName(p)] = 1;
}

// With a record given, the mark goes only if that record still owns it, so an older delete cannot
// clear a newer one's mark. Null clears the mark whoever set it.
void Journal::goneErase(const std::string& p, const jrecPtr& rec) {
  auto it = gone.find(p);
  if (it == gone.end() || (rec && it->second != rec)) return;
  gone.erase(it);
  if (p == "/") return;
  auto d = goneIn.find(parentOf(p));
  if (d == goneIn.end()) return;
  d->second.erase(baseName(p));
  if (d->second.empty()) goneIn.erase(d);
}

void Journal::attrErase(const jrecPtr& rec) {
  if (rec->Op != "at" || rec->Path == "/") return;
  auto d = attrIn.find(parentOf(rec->Path));
  if (d == attrIn.end()) return;
  auto e = d->second.find(baseName(rec->Path));
  if (e == d->second.end()) return;
  std::erase(e->second, rec);
  if (e->second.empty()) d->second.erase(e);
  if (d->second.empty()) attrIn.erase(d);
}

// Takes the record now deciding p out of pend, with its kids counts. A save still in state 0 and
// unpinned is also finished when the new record replaces its content. A rename away from p does
// not count as replacing, because the save's content is still needed under the new name.
void Journal::supersede(const std::string& p, const jrecPtr& rec) {
  auto it = pend.find(p);
  if (it == pend.end() || it->second == rec) return;
  // Held by value, because the erase below drops the map's own reference while prev is still in
  // use.
  jrecPtr prev = it->second;
  if (auto at = pend.find(prev->Path); at != pend.end() && at->second == prev) {
    pend.erase(at);
    addKids(prev->Path, -1);
  }
  const bool replaces = rec->Op == "w" || rec->Op == "rm" || (rec->Op == "mvd" && rec->Path == p);
  if (prev->Op == "w" && prev->state == 0 && prev->pin == 0 && replaces) finishLocked(prev, 3);
}

// Call once per record, since a repeat would count its path twice in kids. supersede must run
// before pend is assigned, or it would find the new record and leave the old one's counts behind.
// Renaming a pending /a/x to /b/y moves the pend entry and its counts to /b/y and marks /a/x gone.
void Journal::setPend(const jrecPtr& rec) {
  const std::string& op = rec->Op;
  if (op == "w" || op == "sl" || op == "md") {
    supersede(rec->Path, rec);
    goneErase(rec->Path, nullptr);
    pend[rec->Path] = rec;
    addKids(rec->Path, +1);
  } else if (op == "mvd") {
    supersede(rec->Path, rec);
    supersede(rec->From, rec);
    goneErase(rec->Path, nullptr);
    goneSet(rec->From, rec);
    pend[rec->Path] = rec;
    addKids(rec->Path, +1);
  } else if (op == "rm" || op == "rd") {
    supersede(rec->Path, rec);
    goneSet(rec->Path, rec);
  } else if (op == "at" && rec->Path != "/") {
    attrIn[parentOf(rec->Path)][baseName(rec->Path)].push_back(rec);
  }
}

void Journal::noteLanded(const jrecPtr& rec) {
  finGen++;
  const int64_t now = nowMs();
  auto file = [&](const std::string& p) {
    if (p == "/") return;
    // One slot per name, so a later landing replaces an earlier one. A rename is filed under both
    // its paths, and overlay tells the two sides apart by comparing with From.
    landedIn[parentOf(p)][baseName(p)] = landed{finGen, now, rec};
  };
  file(rec->Path);
  if (rec->Op == "mvd") file(rec->From);
  // Sweeps on every 4096th landing and drops entries more than 60 seconds old, so a mark stays
  // good for at least that long.
  if (finGen % kLandedPrune != 0) return;
  for (auto d = landedIn.begin(); d != landedIn.end();) {
    for (auto e = d->second.begin(); e != d->second.end();) {
      e = now - e->second.at > kLandedKeepMs ? d->second.erase(e) : std::next(e);
    }
    d = d->second.empty() ? landedIn.erase(d) : std::next(d);
  }
}

attrPatch Journal::pendingAttrsLocked(const std::string& path) const {
  if (path == "/") return {};
  auto d = attrIn.find(parentOf(path));
  if (d == attrIn.end()) return {};
  auto e = d->second.find(baseName(path));
  return e == d->second.end() ? attrPatch{} : patchOf(e->second);
}

// The order matters. If /a is deleted and /a/x is then saved, /a is still marked gone but has a
// pending child, so it must show as a directory. Attribute changes alone give no answer here, as
// they never enter pend.
entryAns Journal::pending(const std::string& path) {
  std::lock_guard lk(mu);
  if (auto it = pend.find(path); it != pend.end()) return {it->second->meta, 0, true};
  if (auto it = kids.find(path); it != kids.end() && !it->second.empty()) {
    return {localDirEntry(path), 0, true};
  }
  if (gone.count(path)) return {nullptr, ENOENT, true};
  return {};
}

bool Journal::hasUnder(const std::string& dir) {
  std::lock_guard lk(mu);
  auto it = kids.find(dir);
  return it != kids.end() && !it->second.empty();
}

// Also true for a directory that merely has pending entries below it: after a mkdir of /a/b alone,
// this holds for /a while madeHere does not.
bool Journal::localDir(const std::string& dir) {
  std::lock_guard lk(mu);
  if (auto it = kids.find(dir); it != kids.end() && !it->second.empty()) return true;
  auto it = pend.find(dir);
  return it != pend.end() && it->second->Op == "md";
}

bool Journal::madeHere(const std::string& dir) {
  std::lock_guard lk(mu);
  auto it = pend.find(dir);
  return it != pend.end() && it->second->Op == "md";
}

// Take the mark before fetching a listing. A landing during the fetch then gets a higher number,
// such as 8 against a mark of 7, and overlay applies it.
int64_t Journal::mark() {
  std::lock_guard lk(mu);
  return finGen;
}

// Later passes override earlier ones: landings since gen, then deletions, then attribute changes,
// then pending entries. A deleted directory with a new save inside thus loses its old entry and
// gets a local one.
void Journal::overlay(const std::string& dir, Listing& entries, int64_t gen) {
  std::lock_guard lk(mu);
  if (auto d = landedIn.find(dir); d != landedIn.end()) {
    for (const auto& [name, l] : d->second) {
      if (l.gen <= gen) continue;
      const std::string full = joinPath(dir, name);
      // A path with a newer pending change is left to the passes below.
      if (pend.count(full) || gone.count(full)) continue;
      const jrec& r = *l.r;
      if (r.Op == "rm" || r.Op == "rd" || (r.Op == "mvd" && r.From == full)) {
        entries.erase(name);
      } else if (r.up) {
        auto m = std::make_shared<Meta>(*r.up);
        landedData(*m, r, r.srcM.get());
        entries[name] = std::move(m);
      }
    }
  }
  if (auto d = goneIn.find(dir); d != goneIn.end()) {
    for (const auto& [name, n] : d->second) {
      if (!pend.count(joinPath(dir, name))) entries.erase(name);
    }
  }
  if (auto d = attrIn.find(dir); d != attrIn.end()) {
    for (const auto& [name, recs] : d->second) {
      auto e = entries.find(name);
      if (e == entries.end() || !e->second || pend.count(joinPath(dir, name))) continue;
      // Entries are shared pointers, so the patch goes on a copy and other holders keep theirs
      // unchanged.
      auto m = std::make_shared<Meta>(*e->second);
      patchOf(recs).apply(*m);
      e->second = std::move(m);
    }
  }
  if (auto d = kids.find(dir); d != kids.end()) {
    for (const auto& [name, n] : d->second) {
      const std::string full = joinPath(dir, name);
      if (auto p = pend.find(full); p != pend.end()) {
        entries[name] = p->second->meta;
      } else if (!entries.count(name)) {
        entries[name] = localDirEntry(full);
      }
    }
  }
}

std::optional<size_t> Journal::readMem(const jrec& rec, std::span<char> buf, int64_t off) {
  std::lock_guard lk(mu);
  // A landed save has let its bytes go; the reader then follows the drive's entry.
  if (!rec.Mem || rec.state == 2) return std::nullopt;
  const auto size = static_cast<int64_t>(rec.mem.size());
  // Zero means end of data, unlike nullopt, which sends the reader elsewhere. The check also keeps
  // size - off positive for the unsigned cast below: 10 bytes read at 8 into a 4-byte buffer give
  // 2.
  if (off >= size) return size_t{0};
  const size_t n = std::min(buf.size(), static_cast<size_t>(size - off));
  std::memcpy(buf.data(), rec.mem.data() + off, n);
  return n;
}

}  // namespace lv
