// Listing directories and the operations that make, remove and rename names.
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "base/log.h"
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

// Bounds the listings that run at once, the calling thread's own included: 20 directories give 7
// started threads plus the caller.
constexpr size_t kListAheadInFlight = 8;

// Lists every directory of dirs, a few at a time.
void listAll(FS* md, Counters* cnt, const std::vector<std::string>& dirs) {
  // The workers share this counter. Each next++ hands out a different index, so no directory is
  // listed twice, and a worker stops once its index is past the end.
  std::atomic<size_t> next{0};
  auto work = [&] {
    for (size_t i; (i = next++) < dirs.size();) {
      cnt->misc("listPrefetch");
      // The answer is dropped, errors included: a directory that fails here does not stop the
      // others.
      md->listing(dirs[i]);
    }
  };
  std::vector<std::thread> ts;
  // Starts no more threads than there is work for: 3 directories give 2 threads and the caller.
  // With none, n is 0, no thread starts and work() returns at once.
  const size_t n = std::min(kListAheadInFlight, dirs.size());
  for (size_t i = 1; i < n; i++) ts.emplace_back(work);
  work();
  // The joins must come before the return: the workers use next and dirs by reference, and
  // destroying a thread that is still joinable ends the program.
  for (auto& t : ts) t.join();
}

// The names the cache knows below the directory `from` still fit the drive's path limit once
// `from` is called `to`. What is not cached is left to the drive.
bool subtreeFits(FS* md, const std::string& from, const std::string& to) {
  // A new name that is no longer than the old one cannot lengthen a path below it, so the walk is
  // skipped.
  if (to.size() <= from.size()) return true;
  const size_t grow = to.size() - from.size();
  std::lock_guard lk(md->mu);
  for (const auto& [dir, st] : md->dirs) {
    if (!st->entries || !atOrBelow(dir, from)) continue;
    for (const auto& [name, m] : *st->entries) {
      // The length the full path will have. Renaming /a to /abcd makes grow 3, so f in /a/b counts
      // 4 + 1 + 1 + 3 = 9, the length of /abcd/b/f. A path of exactly kDrivePathMax still fits.
      if (dir.size() + 1 + name.size() + grow > kDrivePathMax) return false;
    }
  }
  return true;
}

}  // namespace

// Builds the answer in steps whose order matters: the entries are copied under md->mu, links are
// resolved after the lock is released, the result is sorted by name, and only then is listing
// ahead considered. A failure of the listing itself is returned before out is touched.
int node::Readdir(const fusebridge::Context& c, fusebridge::FileHandle* h,
                  std::vector<fusebridge::DirEntry>* out) {
  opTimer t(f->cnt, "readdir");
  const std::string p = drivePath();
  if (p.empty()) return ENOENT;
  listAns l = f->md->listing(p);
  if (l.err) return l.err;

  FS* md = f->md;
  bool covered = false;
  // Positions in out, not names or pointers. They stay right while entries are appended, but not
  // after the sort.
  std::vector<size_t> links;
  std::vector<std::string> subdirs;
  out->clear();
  out->reserve(l.entries->size());
  {
    std::lock_guard lk(md->mu);
    f->rdSeen.insert(p);
    covered = md->ra && md->ra->coveredLocked(p);
    for (const auto& [name, m] : *l.entries) {
      // A name can be in the listing with a null entry; it is not shown.
      if (!m) continue;
      if (m->Kind == "l" && !f->opt.allLinks) links.push_back(out->size());
      if (m->Kind == "d") {
        std::string sub = childPath(p, name);
        // Only subdirectories with no record in md->dirs are candidates for listing ahead, so
        // known ones cost no further request.
        if (!md->dirs.count(sub)) subdirs.push_back(std::move(sub));
      }
      out->push_back({name, f->ino(*m), fileType(m->Kind)});
    }
  }
  // Must run before the sort, which would move the entries away from the positions noted in links.
  for (size_t i : links) {
    fusebridge::DirEntry& e = (*out)[i];
    const std::string lp = childPath(p, e.name);
    entryAns a = md->lookup(lp);
    // A link that cannot be looked up or viewed keeps the type taken from its own kind; one bad
    // link does not fail the whole listing.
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
      // The task owns the list of names and copies the two pointers, so it needs nothing from this
      // call's frame and may run after Readdir has returned.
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
  // Keeps the permission, set-id and sticky bits and drops the file type: 040755 becomes 0755.
  mode &= 07777;
  FS* md = f->md;
  MetaPtr m;
  // The cache is updated only after the mode has accepted the change, so an error leaves the
  // cached names as they were.
  if (int e = f->mode().mkdir(p, mode, c.pid, &m)) return e;
  md->setEntry(p, m);
  md->touchDir(dir);
  if (md->live) {
    std::lock_guard lk(md->mu);
    // A directory just made has no names, so an empty listing can be installed without asking for
    // one.
    md->installLocked(p, {});
  }
  return newChild(m, out, p);
}

int node::Rmdir(const fusebridge::Context& c, std::string_view name) {
  opTimer t(f->cnt, "rmdir");
  const std::string dir = drivePath();
  if (dir.empty()) return ENOENT;
  const std::string d = childPath(dir, name);
  if (int e = f->mode().rmdir(d)) return e;
  FS* md = f->md;
  md->delEntry(d);
  md->touchDir(dir);
  std::lock_guard lk(md->mu);
  // Drops the cached state of the removed directory itself, so that a new directory of the same
  // path does not start with the old names.
  md->dirs.erase(d);
  return 0;
}

// Flags the child's node, if the tree holds one, so that neverSaved answers true and persist
// discards later writes instead of saving them under a name that is gone. It locks the child's mu,
// so the caller must not hold that lock.
void node::markUnlinked(std::string_view name) {
  if (auto ch = std::dynamic_pointer_cast<node>(child(name))) {
    std::lock_guard lk(ch->mu);
    ch->unlinked = true;
  }
}

int node::Unlink(const fusebridge::Context& c, std::string_view name) {
  opTimer t(f->cnt, "unlink");
  const std::string dir = drivePath();
  if (dir.empty()) return ENOENT;
  const std::string p = childPath(dir, name);
  if (int e = f->mode().unlink(*this, name, p, c.pid)) return e;
  FS* md = f->md;
  md->delEntry(p);
  md->touchDir(dir);
  return 0;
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

  // Comes before the two lookups, whose answers decide the errors below and are then handed on to
  // the rename.
  f->batch->drainDirs();
  if (flags & fusebridge::kRenameExchange) return ENOTSUP;
  if (int e = nameErr(tdir, newName)) return e;
  entryAns tgt = md->lookup(to);
  if ((flags & fusebridge::kRenameNoReplace) && !tgt.err) return EEXIST;
  entryAns src = md->lookup(s);
  if (src.err) return src.err;
  const bool isDir = src.m->isDir();
  if (!isDir && !tgt.err && tgt.m->isDir()) return EISDIR;
  // Only a directory takes other names along with it. This runs before the mode is asked, so a
  // refusal changes nothing.
  if (isDir && !subtreeFits(md, s, to)) return ENAMETOOLONG;
  return f->mode().rename({s, to, sdir, tdir, std::move(src), std::move(tgt), isDir, c.pid});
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
  if (int e = f->mode().symlink(p, std::string(target), &m)) return e;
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
    // Regular files and directories end here too: this call makes only the four special kinds
    // above.
    default: return EINVAL;
  }
  // Pipes and sockets need no option; device nodes are refused unless allowDev is set.
  if ((kind[0] == 'c' || kind[0] == 'b') && !f->opt.allowDev) return EPERM;
  const std::string dir = drivePath();
  if (dir.empty()) return ENOENT;
  const std::string p = childPath(dir, name);
  f->batch->drainDirs();
  // The request below goes straight to the drive rather than through the mode, so earlier changes
  // to this path have to be there first.
  f->mode().settle(p);
  // The file type travels as kind and the mode as a decimal number: a pipe with 0644 sends p and
  // 420.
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
  // A link presented as a file is not a link to the caller, so it gets the same answer as any
  // other non-link.
  if (linkFile() || !a.m->isLink()) return EINVAL;
  // An empty Data means the entry does not carry the target, so the drive is asked below and the
  // answer is kept in the parent's listing for the next call.
  if (!a.m->Data.empty()) {
    f->cnt->hit("readlink");
    *target = a.m->Data;
    return 0;
  }
  Answer r = f->api->callOn(false, "GET", "read", Query{{"path", {p}}});
  if (r.err) return toErrno(r.err);
  f->md->local(parentOf(p), [name = baseName(p), data = r.body](Listing& l) {
    auto it = l.find(name);
    // The name may have left the cached listing while the request was under way; then there is
    // nothing to update.
    if (it == l.end() || !it->second) return;
    // Entries are shared and other holders may still be reading this one, so a copy is changed and
    // put in its place.
    auto m = std::make_shared<Meta>(*it->second);
    m->Data = data;
    it->second = std::move(m);
  });
  *target = std::move(r.body);
  return 0;
}

}  // namespace lv
