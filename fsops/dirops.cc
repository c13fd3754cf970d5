// Listing directories and the operations that make, remove and rename names.
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "base/log.h"
#include "base/strings.h"
#include "content/read_ahead.h"
#include "content/reads.h"
#include "drive/api.h"
#include "drive/api_err.h"
#include "drive/batcher.h"
#include "fsops/node.h"
#include "fsops/timer.h"
#include "metadata/paths.h"

namespace lv {

namespace {

// Answers directory requests from a cached view of the drive's tree and sends changes by one of
// two routes: the local journal when it is present, otherwise direct or batched calls to the
// drive. A handler that makes a change builds the full path from its parent node, makes the
// change, and only then updates the cached entry and touches the parent directory. Unlinks of
// names ending in ".lock" and renames to such names go straight to the drive even with a journal.
// Work sent straight there first waits for queued changes it depends on. md->mu guards the cached
// directory map.
constexpr size_t kListAheadInFlight = 8;

// Directories above path, from its parent up to but not including the root.
std::vector<std::string> dirsAbove(const std::string& path) {
  std::vector<std::string> out;
  // Stops only at "/", so path must be absolute: /a/b/c gives /a/b and then /a, nearest first, and
  // /a gives nothing.
  for (std::string d = parentOf(path); d != "/"; d = parentOf(d)) out.push_back(d);
  return out;
}

void touchParents(FS* md, const std::string& a, const std::string& b) {
  md->touchDir(a);
  if (b != a) md->touchDir(b);
}

// Lists every directory of dirs, a few at a time.
void listAll(FS* md, Counters* cnt, const std::vector<std::string>& dirs) {
  // The threads share this index. Each atomic increment claims one directory, so none is listed
  // twice however the threads interleave.
  std::atomic<size_t> next{0};
  auto work = [&] {
    for (size_t i; (i = next++) < dirs.size();) {
      cnt->misc("listPrefetch");
      // The answer is dropped, errors included: one directory that fails does not stop the others.
      md->listing(dirs[i]);
    }
  };
  std::vector<std::thread> ts;
  // The caller is a worker too, so the loop starts at 1: 20 directories give 7 new threads plus
  // the caller, and one directory or none starts no thread.
  const size_t n = std::min(kListAheadInFlight, dirs.size());
  for (size_t i = 1; i < n; i++) ts.emplace_back(work);
  work();
  // The threads use next, dirs and work by reference, so they must end before this frame does.
  for (auto& t : ts) t.join();
}

// The names the cache knows below the directory `from` still fit the drive's path limit once
// `from` is called `to`. What is not cached is left to the drive.
bool subtreeFits(FS* md, const std::string& from, const std::string& to) {
  // A name that gets no longer cannot push a path below it over the limit, so neither the lock nor
  // the scan is needed.
  if (to.size() <= from.size()) return true;
  const size_t grow = to.size() - from.size();
  std::lock_guard lk(md->mu);
  for (const auto& [dir, st] : md->dirs) {
    // A directory without entries has nothing to measure. The renamed directory itself is scanned
    // along with those below it.
    if (!st->entries || !atOrBelow(dir, from)) continue;
    for (const auto& [name, m] : *st->entries) {
      // Renaming /a to /abc grows every path by 2, so the cached /a/x/file (4 + 1 + 4 = 9 bytes)
      // counts as 11. A path of exactly kDrivePathMax still passes.
      if (dir.size() + 1 + name.size() + grow > kDrivePathMax) return false;
    }
  }
  return true;
}

}  // namespace

int node::Readdir(const fusebridge::Context& c, fusebridge::FileHandle* h,
                  std::vector<fusebridge::DirEntry>* out) {
  opTimer t(f->cnt, "readdir");
  const std::string p = drivePath();
  if (p.empty()) return ENOENT;
  listAns l = f->md->listing(p);
  if (l.err) return l.err;

  FS* md = f->md;
  bool covered = false;
  // Positions in out of the entries to resolve later. They hold only until the sort, so the link
  // pass has to come before it.
  std::vector<size_t> links;
  std::vector<std::string> subdirs;
  out->clear();
  out->reserve(l.entries->size());
  {
    // The coverage test and the search for unlisted subdirectories share one hold of the lock, so
    // both judge the same state of the cache.
    std::lock_guard lk(md->mu);
    f->rdSeen.insert(p);
    covered = md->ra && md->ra->coveredLocked(p);
    for (const auto& [name, m] : *l.entries) {
      if (!m) continue;
      if (m->Kind == "l" && !f->opt.allLinks) links.push_back(out->size());
      if (m->Kind == "d") {
        std::string sub = childPath(p, name);
        // A directory already in the map is left out, so the listing ahead asks only for new ones.
        if (!md->dirs.count(sub)) subdirs.push_back(std::move(sub));
      }
      out->push_back({name, f->ino(*m), fileType(m->Kind)});
    }
  }
  for (size_t i : links) {
    fusebridge::DirEntry& e = (*out)[i];
    const std::string lp = childPath(p, e.name);
    entryAns a = md->lookup(lp);
    // A link that cannot be looked up or viewed keeps the link type it got above; it does not fail
    // the whole listing.
    if (a.err) continue;
    a = f->view(lp, std::move(a.m));
    if (!a.err) e.type = fileType(a.m->Kind);
  }
  std::sort(out->begin(), out->end(),
            [](const fusebridge::DirEntry& a, const fusebridge::DirEntry& b) {
              return a.name < b.name;  // byte order: char_traits compares as unsigned char
            });

  // The read-ahead starts the tree fetch at the parent and the walk over the files itself; the
  // same test tells whether this listing is covered by that tree from now on.
  if (f->ahead) f->ahead->dirListed(p);
  if (md->live) {
    // With tree read-ahead on, listing one of these is what starts the tree here: listing them
    // all ahead only races the tree's pages with requests of their own.
    if (md->treeMax > 0 && md->ra) covered = true;
    if (!covered && !subdirs.empty()) {
      // The task owns the moved path list, because this call's own vector is gone once Readdir
      // returns.
      f->go([md, cnt = f->cnt, subdirs = std::move(subdirs)] { listAll(md, cnt, subdirs); });
    }
  }
  return 0;
}

int node::Mkdir(const fusebridge::Context& c, std::string_view name, uint32_t mode,
                fusebridge::EntryOut* out) {
  opTimer t(f->cnt, "mkdir");
  if (int e = nameErr(drivePath(), name)) return e;
  const std::string dir = drivePath();
  if (dir.empty()) return ENOENT;
  const std::string p = childPath(dir, name);
  mode &= 07777;
  FS* md = f->md;
  MetaPtr m;
  // Only ENOENT means the name is free. Another lookup error is handed on, since it does not prove
  // that the name is absent.
  auto mustBeNew = [&]() -> int {
    entryAns a = md->lookup(p);
    if (!a.err) return EEXIST;
    return a.err == ENOENT ? 0 : a.err;
  };
  if (f->j->present()) {
    if (int e = mustBeNew()) return e;
    if (int e = f->j->mkdir(p, mode, c.pid, &m)) return e;
    md->setEntry(p, m);
  } else {
    // Nothing could report a refusal later, so the drive's answer is the answer. Mkdirs made at
    // the same time still share a batch.
    if (md->live) {
      if (int e = mustBeNew()) return e;
    }
    // Directories above p may still be queued in the batcher, and the drive could not make p
    // inside a parent it does not have yet.
    f->batch->waitAbove(p);
    auto r = f->batch->doItem({{"op", "mkdir"}, {"path", p}, {"mode", mode}}, "");
    if (!r.ok()) return toErrno(r.err());
    // A success that brings no entry leaves nothing to cache or to build the child from, so it
    // counts as a failure.
    if (!*r) return EIO;
    m = *r;
    md->setEntry(p, m);
  }
  md->touchDir(dir);
  if (md->live) {
    std::lock_guard lk(md->mu);
    // A directory just made is known to be empty, so its empty listing can be installed without
    // asking the drive.
    md->installLocked(p, {});
  }
  return newChild(m, out, p);
}

int node::Rmdir(const fusebridge::Context& c, std::string_view name) {
  opTimer t(f->cnt, "rmdir");
  const std::string dir = drivePath();
  if (dir.empty()) return ENOENT;
  const std::string d = childPath(dir, name);
  FS* md = f->md;
  // Changes still in the journal below d make it non-empty, whatever the cached listing or the
  // drive would say.
  if (f->j->hasUnder(d)) return ENOTEMPTY;
  if (f->j->present()) {
    entryAns a = md->lookup(d);
    if (a.err) return a.err;
    if (!a.m->isDir()) return ENOTDIR;
    listAns l = md->listing(d);
    if (l.err) return l.err;
    if (!l.entries->empty()) return ENOTEMPTY;
    // The removal is recorded for the drive only when rmdirLocal did not settle it locally.
    if (!f->j->rmdirLocal(d)) {
      if (int e = f->j->rmdir(d, *a.m)) return e;
    }
  } else {
    // Queued directory creations land first, so that the drive judges d with everything that was
    // made in it.
    f->batch->drainDirs();
    Answer a = f->api->callOn(false, "POST", "rmdir", Query{{"path", {d}}});
    if (a.err) return toErrno(a.err);
  }
  md->delEntry(d);
  md->touchDir(dir);
  std::lock_guard lk(md->mu);
  // Without this, a directory made later under the same name could show the old listing.
  md->dirs.erase(d);
  return 0;
}

int node::Unlink(const fusebridge::Context& c, std::string_view name) {
  opTimer t(f->cnt, "unlink");
  const std::string dir = drivePath();
  if (dir.empty()) return ENOENT;
  const std::string p = childPath(dir, name);
  FS* md = f->md;
  // Flags the child node, if there is one, under its own lock. Its persist then drops unsaved
  // bytes instead of bringing the removed name back.
  auto markUnlinked = [&] {
    if (auto ch = std::dynamic_pointer_cast<node>(child(name))) {
      std::lock_guard lk(ch->mu);
      ch->unlinked = true;
    }
  };
  if (f->j->present() && !endsWith(p, ".lock")) {
    entryAns a = md->lookup(p);
    if (a.err) return a.err;
    if (a.m->isDir()) return EISDIR;
    // Set before the removal is recorded, so a save that takes the child's lock after this point
    // cannot follow the removal with a new write.
    markUnlinked();
    // An entry with neither an ID nor pr, such as a fresh one from Create that was never saved,
    // needs no journal record; dropping it from the cache is enough.
    if (a.m->ID != 0 || a.m->pr) {
      if (int e = f->j->unlink(p, *a.m, c.pid)) return e;
    }
  } else {
    bool onlyLocal = false;
    if (int e = f->j->cancel(p, &onlyLocal)) return e;
    entryAns a = md->lookup(p);
    // After the cancel the name may be gone. ENOENT is then a success if onlyLocal says it existed
    // only here, and no request is sent below.
    if (a.err && !(a.err == ENOENT && onlyLocal)) return a.err;
    markUnlinked();
    if (!a.err && a.m->ID != 0) {
      Answer r = f->api->callOn(false, "POST", "rm", Query{{"path", {p}}});
      if (r.err) return toErrno(r.err);
    }
  }
  md->delEntry(p);
  md->touchDir(dir);
  return 0;
}

// Tells whether from holds a git symbolic reference about to be renamed to a name ending in HEAD,
// by reading its first five bytes. A failed condition gives false, which makes Rename keep its
// barrier, so doubt costs time and not order.
bool symref(nodeFS* f, const std::string& from, const std::string& to, const MetaPtr& m) {
  const std::string last = baseName(to);
  if (last.size() < 4 || !endsWith(last, "HEAD")) return false;
  if (f->j->gitRepo(from).empty()) return false;
  // Fewer than 5 bytes cannot hold "ref: ", and the upper bound keeps large files from being read
  // for this test.
  if (m->Size < 5 || m->Size > 4096 || !f->rd) return false;
  char head[5];
  readN r = f->rd->readContent(from, m, std::span<char>(head, 5), 0, true);
  return r.n == 5 && std::string_view(head, 5) == "ref: ";
}

int node::Rename(const fusebridge::Context& c, std::string_view name,
                 fusebridge::Node* newParent, std::string_view newName, uint32_t flags) {
  opTimer t(f->cnt, "rename");
  auto* np = dynamic_cast<node*>(newParent);
  if (!np) return EINVAL;
  const std::string sdir = drivePath(), tdir = np->drivePath();
  if (sdir.empty() || tdir.empty()) return ENOENT;
  const std::string s = childPath(sdir, name), to = childPath(tdir, newName);
  FS* md = f->md;
  nodeJournal* j = f->j;

  // Directories queued earlier must reach the drive before the two names are looked up and moved.
  f->batch->drainDirs();
  if (flags & fusebridge::kRenameExchange) return ENOTSUP;
  if (int e = nameErr(tdir, newName)) return e;
  entryAns tgt = md->lookup(to);
  if ((flags & fusebridge::kRenameNoReplace) && !tgt.err) return EEXIST;
  entryAns src = md->lookup(s);
  if (src.err) return src.err;
  const bool isDir = src.m->isDir();
  if (!isDir && !tgt.err && tgt.m->isDir()) return EISDIR;
  // nameErr looked at the new name alone, but a longer directory name lengthens every path below
  // it too.
  if (isDir && !subtreeFits(md, s, to)) return ENAMETOOLONG;

  if (src.m->pr && j->present()) {
    bool moved = false;
    // The journal may decline without an error. moved then stays false and the next branches
    // handle the rename.
    if (j->moveLocal(s, to, tgt.err ? nullptr : tgt.m, &moved)) return EIO;
    if (moved) {
      md->delEntry(s);
      md->setEntry(to, j->pending(to).m);
      touchParents(md, sdir, tdir);
      return 0;
    }
  }
  // Directories, targets ending in ".lock" and entries with neither an ID nor pr fall through to
  // the direct route below.
  if (j->present() && !isDir && !endsWith(to, ".lock") && (src.m->ID != 0 || src.m->pr)) {
    // Moving a file away from its ".lock" name is what makes a guarded update visible, so its
    // order against earlier changes matters. symref is tested last because it may read content.
    const bool barrier = endsWith(s, ".lock") && f->opt.lockBarrier && !symref(f, s, to, src.m);
    MetaPtr m;
    if (j->rename(s, to, src.m, barrier, c.pid, &m)) return EIO;
    md->delEntry(s);
    md->setEntry(to, m);
    touchParents(md, sdir, tdir);
    return 0;
  }

  // This route makes no journal record that could carry the barrier, so the wait happens here,
  // before the move.
  if (endsWith(s, ".lock") && f->opt.lockBarrier) j->waitDeps(s, to);
  if (j->present()) {
    // The move needs the target's parent directories on the drive, and for a directory also the
    // pending changes below both names.
    for (const auto& d : dirsAbove(to)) j->waitPath(d);
    if (isDir) {
      j->waitUnder(s);
      j->waitUnder(to);
    } else {
      j->waitPath(s);
    }
    bool local = false;
    if (int e = j->cancel(to, &local)) return e;
    // The waits may have changed the entry: a file without an ID can have one by now, and the
    // choice below depends on it.
    src = md->lookup(s);
    if (src.err) return src.err;
  }
  // A file that still has no ID is unknown to the drive, so only its cached entry moves, in the
  // else branch.
  if (src.m->ID != 0 || src.m->isDir()) {
    auto r = f->api->meta("POST", "mv", Query{{"path", {s}}, {"to", {to}}});
    if (!r.ok()) return toErrno(r.err());
    auto ans = std::make_shared<Meta>(std::move(*r));
    ans->Data.clear();
    md->delEntry(s);
    md->setEntry(to, ans);
    touchParents(md, sdir, tdir);
    if (ans->isDir()) {
      std::lock_guard lk(md->mu);
      for (auto it = md->dirs.begin(); it != md->dirs.end();) {
        // Listings kept under the target name describe what was replaced and must not mix with
        // those moved in below.
        it = atOrBelow(it->first, to) ? md->dirs.erase(it) : std::next(it);
      }
      // Collected first and inserted afterwards, so the loop never changes the map by adding keys
      // while walking it.
      std::vector<std::pair<std::string, std::shared_ptr<dirState>>> moved;
      for (auto it = md->dirs.begin(); it != md->dirs.end();) {
        if (atOrBelow(it->first, s)) {
          // With /a renamed to /b, the key /a/x becomes "/b" + "/x"; the key /a itself leaves an
          // empty rest and becomes /b.
          moved.emplace_back(to + it->first.substr(s.size()), std::move(it->second));
          it = md->dirs.erase(it);
        } else {
          ++it;
        }
      }
      for (auto& [k, st] : moved) md->dirs[k] = std::move(st);
      md->moveUnsentLocked(s, to);
    }
  } else {
    // Entries are shared through pointers, for example with open read handles, so the path is
    // changed in a copy.
    auto m = std::make_shared<Meta>(*src.m);
    m->Path = to;
    md->delEntry(s);
    md->setEntry(to, m);
    touchParents(md, sdir, tdir);
  }
  return 0;
}

int node::Symlink(const fusebridge::Context& c, std::string_view target, std::string_view name,
                  fusebridge::EntryOut* out) {
  opTimer t(f->cnt, "symlink");
  if (int e = nameErr(drivePath(), name)) return e;
  if (int e = targetErr(target)) return e;
  const std::string dir = drivePath();
  if (dir.empty()) return ENOENT;
  const std::string p = childPath(dir, name);
  FS* md = f->md;
  MetaPtr m;
  if (f->j->present()) {
    // The journal accepts the link before the drive has seen it, so a taken name must be found
    // here. Without a journal the drive's own answer decides.
    entryAns a = md->lookup(p);
    if (!a.err) return EEXIST;
    if (a.err != ENOENT) return a.err;
    if (int e = f->j->symlink(p, std::string(target), &m)) return e;
  } else {
    f->batch->waitAbove(p);
    auto r = f->api->meta("POST", "symlink",
                          Query{{"path", {p}}, {"target", {std::string(target)}}});
    if (!r.ok()) return toErrno(r.err());
    auto a = std::make_shared<Meta>(std::move(*r));
    // Keeping the target in the entry lets Readlink answer from the cache.
    a->Data = std::string(target);
    m = a;
  }
  md->setEntry(p, m);
  md->touchDir(dir);
  return newChild(m, out);
}

int node::Mknod(const fusebridge::Context& c, std::string_view name, uint32_t mode, uint64_t rdev,
                fusebridge::EntryOut* out) {
  if (int e = nameErr(drivePath(), name)) return e;
  const char* kind = nullptr;
  switch (mode & S_IFMT) {
    case S_IFIFO: kind = "p"; break;
    case S_IFSOCK: kind = "s"; break;
    case S_IFCHR: kind = "c"; break;
    case S_IFBLK: kind = "b"; break;
    default: return EINVAL;
  }
  // Character and block devices need the allowDev option; pipes and sockets do not.
  if ((kind[0] == 'c' || kind[0] == 'b') && !f->opt.allowDev) return EPERM;
  const std::string dir = drivePath();
  if (dir.empty()) return ENOENT;
  const std::string p = childPath(dir, name);
  // The node is made on the drive directly, even with a journal, so queued directories and pending
  // changes to p and its parents must land first.
  f->batch->drainDirs();
  f->j->waitPath(p);
  for (const auto& d : dirsAbove(p)) f->j->waitPath(d);
  auto r = f->api->meta("POST", "mknod",
                        Query{{"path", {p}},
                              {"kind", {kind}},
                              {"mode", {std::to_string(mode & 07777)}},
                              {"rdev", {std::to_string(rdev)}}});
  if (!r.ok()) return toErrno(r.err());
  MetaPtr m = std::make_shared<const Meta>(std::move(*r));
  f->md->setEntry(p, m);
  f->md->touchDir(dir);
  return newChild(m, out);
}

int node::Readlink(const fusebridge::Context& c, std::string* target) {
  opTimer t(f->cnt, "readlink");
  const std::string p = drivePath();
  if (p.empty()) return ENOENT;
  entryAns a = f->md->lookup(p);
  if (a.err) return a.err;
  // A link presented as a regular file has no target to read, so it is refused like any other
  // non-link.
  if (linkFile() || !a.m->isLink()) return EINVAL;
  if (!a.m->Data.empty()) {
    f->cnt->hit("readlink");
    *target = a.m->Data;
    return 0;
  }
  Answer r = f->api->callOn(false, "GET", "read", Query{{"path", {p}}});
  if (r.err) return toErrno(r.err);
  // Stores the target in the parent's cached listing for the next call. The entry may have
  // vanished during the request, hence the checks, and it is replaced by a copy because others may
  // hold the old one. data is a copy too, as the body is moved out below.
  f->md->local(parentOf(p), [name = baseName(p), data = r.body](Listing& l) {
    auto it = l.find(name);
    if (it == l.end() || !it->second) return;
    auto m = std::make_shared<Meta>(*it->second);
    m->Data = data;
    it->second = std::move(m);
  });
  *target = std::move(r.body);
  return 0;
}

}  // namespace lv
