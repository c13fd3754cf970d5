/*
 * Keeps the maps that turn pending journal records into a view of the file system, and lays that
 * view over lookups and drive listings. show files a record, first unhooking whatever the path
 * showed, and hands back the queued saves it makes pointless; ended takes the record out and, if
 * it landed, remembers it under a new generation. A listing caller reads mark before fetching and
 * passes it to overlay, which then applies only later landings, followed by what is still pending.
 * Map updates compare record pointers, so an old record that ends late cannot undo a newer one.
 */
#include "journal/pending.h"

#include <mutex>
#include <unordered_map>

#include "base/clock.h"
#include "base/rand.h"
#include "metadata/paths.h"

namespace lv {

namespace {

// Bit 52 is set in every temporary number, so they run from 2^52 to 2^53 - 1 and are never 0,
// which metaOf takes as not yet numbered.
constexpr uint64_t kTmpBit = uint64_t(1) << 52;
constexpr int64_t kLandedPrune = 4096;
constexpr int64_t kLandedKeepMs = 60'000;

// Directories shown only through the journal keep one number for the life of the process.
struct inoTable {
  // Needed because Journal::dirIno gets here without the journal mutex.
  std::mutex mu;  // a leaf
  std::unordered_map<std::string, uint64_t> byPath;
};
inoTable& dirInos() {
  // Allocated once and never freed, so the table stays usable while static objects are destroyed
  // at exit.
  static auto* t = new inoTable;
  return *t;
}

// Folds the records oldest first, so a later value wins field by field: a mode change at 100
// followed by an mtime change at 200 gives that mode, that mtime and ctime 200. An mtime or atime
// of 0 means the record leaves it alone.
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

uint64_t freshIno() { return (randU64() & (kTmpBit - 1)) | kTmpBit; }

uint64_t dirIno(const std::string& path) {
  auto& t = dirInos();
  std::lock_guard lk(t.mu);
  auto [it, fresh] = t.byPath.try_emplace(path, 0);
  if (fresh) it->second = freshIno();
  return it->second;
}

void setDirIno(const std::string& path, uint64_t ino) {
  auto& t = dirInos();
  std::lock_guard lk(t.mu);
  t.byPath[path] = ino;
}

MetaPtr pendingIndex::localDirEntry(const std::string& path) {
  auto m = std::make_shared<Meta>();
  m->Path = path;
  m->Kind = "d";
  m->Mode = 0755;
  m->Mtime = nowMs();
  m->Version = 1;
  m->tmpIno = dirIno(path);
  return m;
}

// The branch order matters: a symlink record's own target wins, a non-link loses its Data, and a
// link that came back without a target borrows the one shown before.
void pendingIndex::landedData(Meta& m, const jrec& r, const Meta* shown) {
  if (r.Op == "sl") {
    m.Data = r.Target;
  } else if (!m.isLink()) {
    m.Data.clear();
  } else if (m.Data.empty() && shown && shown->isLink()) {
    m.Data = shown->Data;
  }
}

// Counts pending entries along the whole ancestor chain: +1 for /a/b/c raises c in /a/b, b in /a
// and a in /. Names that reach 0 are erased, and then empty directories, because hasUnder takes a
// non-empty map as proof that something is pending below.
void pendingIndex::addKids(const std::string& path, int delta) {
  for (std::string p = path; p != "/";) {
    std::string parent = parentOf(p);
    auto& names = kids_[parent];
    int& n = names[baseName(p)];
    n += delta;
    if (n <= 0) {
      names.erase(baseName(p));
      if (names.empty()) kids_.erase(parent);
    }
    p = std::move(parent);
  }
}

void pendingIndex::goneSet(const std::string& p, const jrecPtr& rec) {
  auto [it, fresh] = gone_.insert_or_assign(p, rec);
  // An existing key already has its name in goneIn_; the value 1 is only a marker. The root has no
  // parent to be listed in.
  if (fresh && p != "/") goneIn_[parentOf(p)][baseName(p)] = 1;
}

void pendingIndex::goneErase(const std::string& p, const jrecPtr& rec) {
  auto it = gone_.find(p);
  // A null rec clears the path whoever took it away; otherwise only the record that still holds
  // the path may clear it.
  if (it == gone_.end() || (rec && it->second != rec)) return;
  gone_.erase(it);
  if (p == "/") return;
  auto d = goneIn_.find(parentOf(p));
  if (d == goneIn_.end()) return;
  d->second.erase(baseName(p));
  if (d->second.empty()) goneIn_.erase(d);
}

void pendingIndex::attrErase(const jrecPtr& rec) {
  if (rec->Op != "at" || rec->Path == "/") return;
  auto d = attrIn_.find(parentOf(rec->Path));
  if (d == attrIn_.end()) return;
  auto e = d->second.find(baseName(rec->Path));
  if (e == d->second.end()) return;
  std::erase(e->second, rec);
  if (e->second.empty()) d->second.erase(e);
  if (d->second.empty()) attrIn_.erase(d);
}

void pendingIndex::showAt(const jrecPtr& rec) {
  // A path that is shown again is no longer gone. Callers unhook the previous record first, or its
  // count in kids_ would never be taken back.
  goneErase(rec->Path, nullptr);
  pend_[rec->Path] = rec;
  addKids(rec->Path, +1);
}

void pendingIndex::unshowAt(const std::string& p, const jrecPtr& rec) {
  auto it = pend_.find(p);
  if (it == pend_.end() || it->second != rec) return;
  pend_.erase(it);
  addKids(p, -1);
}

void pendingIndex::supersede(const std::string& p, const jrecPtr& rec,
                             std::vector<jrecPtr>& dropped) {
  auto it = pend_.find(p);
  if (it == pend_.end() || it->second == rec) return;
  jrecPtr prev = it->second;
  unshowAt(prev->Path, prev);
  // A save at a rename's source is not replaced: its bytes are what the rename moves. Only a save
  // still queued and unpinned can be dropped; any other just stops being shown and runs on.
  const bool replaces = rec->Op == "w" || rec->Op == "rm" || (rec->Op == "mvd" && rec->Path == p);
  if (prev->Op == "w" && prev->state == kQueued && prev->pin == 0 && replaces) {
    dropped.push_back(prev);
  }
}

std::vector<jrecPtr> pendingIndex::show(const jrecPtr& rec) {
  std::vector<jrecPtr> dropped;
  const std::string& op = rec->Op;
  if (op == "w" || op == "sl" || op == "md") {
    supersede(rec->Path, rec, dropped);
    showAt(rec);
  } else if (op == "mvd") {
    supersede(rec->Path, rec, dropped);
    supersede(rec->From, rec, dropped);
    showAt(rec);
    goneSet(rec->From, rec);
  } else if (op == "rm" || op == "rd") {
    supersede(rec->Path, rec, dropped);
    goneSet(rec->Path, rec);
  } else if (op == "at" && rec->Path != "/") {
    attrIn_[parentOf(rec->Path)][baseName(rec->Path)].push_back(rec);
  }
  return dropped;
}

std::vector<jrecPtr> pendingIndex::moved(const jrecPtr& save, const std::string& from) {
  // save->Path already holds the new path, so the old entry can only be found through from.
  unshowAt(from, save);
  return show(save);
}

void pendingIndex::ended(const jrecPtr& rec, bool landed) {
  unshowAt(rec->Path, rec);
  if (landed) noteLanded(rec);
  goneErase(rec->Path, rec);
  if (rec->Op == "mvd") goneErase(rec->From, rec);
  attrErase(rec);
}

void pendingIndex::noteLanded(const jrecPtr& rec) {
  finGen_++;
  const int64_t now = nowMs();
  auto file = [&](const std::string& p) {
    if (p == "/") return;
    landedIn_[parentOf(p)][baseName(p)] = landed{finGen_, now, rec};
  };
  file(rec->Path);
  if (rec->Op == "mvd") file(rec->From);
  // Every 4096th landing sweeps out those older than 60 s, which keeps the map from growing for
  // the life of the process.
  if (finGen_ % kLandedPrune != 0) return;
  for (auto d = landedIn_.begin(); d != landedIn_.end();) {
    for (auto e = d->second.begin(); e != d->second.end();) {
      e = now - e->second.at > kLandedKeepMs ? d->second.erase(e) : std::next(e);
    }
    d = d->second.empty() ? landedIn_.erase(d) : std::next(d);
  }
}

jrecPtr pendingIndex::shownAt(const std::string& path) const {
  auto it = pend_.find(path);
  return it == pend_.end() ? nullptr : it->second;
}

jrecPtr pendingIndex::goneAt(const std::string& path) const {
  auto it = gone_.find(path);
  return it == gone_.end() ? nullptr : it->second;
}

attrPatch pendingIndex::attrsOf(const std::string& path) const {
  if (path == "/") return {};
  auto d = attrIn_.find(parentOf(path));
  if (d == attrIn_.end()) return {};
  auto e = d->second.find(baseName(path));
  return e == d->second.end() ? attrPatch{} : patchOf(e->second);
}

entryAns pendingIndex::lookup(const std::string& path) const {
  if (auto it = pend_.find(path); it != pend_.end()) return {it->second->meta, 0, true};
  // Checked before gone_, since a directory taken away may have pending records below it again and
  // must then exist.
  if (hasUnder(path)) return {localDirEntry(path), 0, true};
  if (gone_.count(path)) return {nullptr, ENOENT, true};
  return {};
}

bool pendingIndex::hasUnder(const std::string& dir) const {
  auto it = kids_.find(dir);
  return it != kids_.end() && !it->second.empty();
}

bool pendingIndex::madeHere(const std::string& dir) const {
  auto it = pend_.find(dir);
  return it != pend_.end() && it->second->Op == "md";
}

void pendingIndex::overlay(const std::string& dir, Listing& entries, int64_t gen) const {
  if (auto d = landedIn_.find(dir); d != landedIn_.end()) {
    for (const auto& [name, l] : d->second) {
      // With a mark of 7, landing 7 is already in the fetched listing, while landing 8 may have
      // been missed and is replayed.
      if (l.gen <= gen) continue;
      const std::string full = joinPath(dir, name);
      // A record still pending on this name is newer than the landing, and the steps below apply
      // it.
      if (pend_.count(full) || gone_.count(full)) continue;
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
  if (auto d = goneIn_.find(dir); d != goneIn_.end()) {
    for (const auto& [name, n] : d->second) {
      if (!pend_.count(joinPath(dir, name))) entries.erase(name);
    }
  }
  if (auto d = attrIn_.find(dir); d != attrIn_.end()) {
    for (const auto& [name, recs] : d->second) {
      auto e = entries.find(name);
      if (e == entries.end() || !e->second || pend_.count(joinPath(dir, name))) continue;
      // Entries are shared pointers, so the patch goes on a copy and other holders do not see it
      // change.
      auto m = std::make_shared<Meta>(*e->second);
      patchOf(recs).apply(*m);
      e->second = std::move(m);
    }
  }
  // Runs last so that a name erased above returns if something pending lies at or below it. The
  // drive's own entry for a directory is kept; a local one is made up only when the listing has
  // none.
  if (auto d = kids_.find(dir); d != kids_.end()) {
    for (const auto& [name, n] : d->second) {
      const std::string full = joinPath(dir, name);
      if (auto p = pend_.find(full); p != pend_.end()) {
        entries[name] = p->second->meta;
      } else if (!entries.count(name)) {
        entries[name] = localDirEntry(full);
      }
    }
  }
}

}  // namespace lv
