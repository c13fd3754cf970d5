/*
 * Hands name and file operations to the journal, after checks made against the looked-up entries.
 * Directory renames, saves of exclusive creates, and unlinks, saves and attribute changes of names
 * ending in ".lock" leave that path and use the inherited drive flows. Before they do, they wait
 * for or cancel the journal's records at the names involved; without that, an older recorded
 * change could reach the drive after the direct one. Failures come back as errno values.
 */
#include "fsops/write_back.h"

#include <cerrno>
#include <mutex>
#include <string>
#include <vector>

#include "content/reads.h"
#include "fsops/node.h"
#include "metadata/paths.h"

namespace lv {

namespace {

// Directories above path, from its parent up to but not including the root.
std::vector<std::string> dirsAbove(const std::string& path) {
  std::vector<std::string> out;
  // For "/a/b/c" this gives "/a/b" and then "/a"; a child of the root gives an empty list, so
  // callers wait for no directory.
  for (std::string d = parentOf(path); d != "/"; d = parentOf(d)) out.push_back(d);
  return out;
}

}  // namespace

int writeBack::mkdir(const std::string& p, uint32_t mode, uint32_t pid, MetaPtr* out) {
  if (int e = absent(p)) return e;
  return j_.mkdir(p, mode, pid, out);
}

int writeBack::rmdir(const std::string& d) {
  // Changes still in the journal count as content, so they refuse the removal before the listing
  // is read.
  if (j_.hasUnder(d)) return ENOTEMPTY;
  FS* md = f_.md;
  entryAns a = md->lookup(d);
  if (a.err) return a.err;
  if (!a.m->isDir()) return ENOTDIR;
  listAns l = md->listing(d);
  if (l.err) return l.err;
  if (!l.entries->empty()) return ENOTEMPTY;
  // When rmdirLocal answers true the removal is complete, and j_.rmdir is not called.
  if (j_.rmdirLocal(d)) return 0;
  return j_.rmdir(d, *a.m);
}

int writeBack::unlink(node& dir, std::string_view name, const std::string& p, uint32_t pid) {
  if (lockFile(p)) {
    // cancel reports in onlyLocal whether what it dropped existed only here; unlinkOnDrive then
    // accepts a missing p.
    bool onlyLocal = false;
    if (int e = j_.cancel(p, &onlyLocal)) return e;
    return unlinkOnDrive(dir, name, p, onlyLocal);
  }
  entryAns a = f_.md->lookup(p);
  if (a.err) return a.err;
  if (a.m->isDir()) return EISDIR;
  dir.markUnlinked(name);
  // An entry with ID 0 and no pr needs no more than the mark above, so the journal gets no record.
  if (a.m->ID == 0 && !a.m->pr) return 0;
  return j_.unlink(p, *a.m, pid);
}

bool writeBack::symref(const std::string& from, const std::string& to, const MetaPtr& m) {
  const std::string last = baseName(to);
  if (last.size() < 4 || !endsWith(last, "HEAD")) return false;
  if (j_.gitRepo(from).empty()) return false;
  // Fewer than 5 bytes cannot hold "ref: ". A size out of range, a missing reader or a short read
  // answers false, which keeps the barrier.
  if (m->Size < 5 || m->Size > 4096 || !f_.rd) return false;
  char head[5];
  readN r = f_.rd->readContent(from, m, std::span<char>(head, 5), 0, true);
  return r.n == 5 && std::string_view(head, 5) == "ref: ";
}

int writeBack::rename(renameArgs r) {
  const std::string &s = r.from, &to = r.to;
  if (r.src.m->pr) {
    // A file that never reached the drive moves inside the journal.
    bool moved = false;
    if (j_.moveLocal(s, to, r.tgt.err ? nullptr : r.tgt.m, &moved)) return EIO;
    if (moved) {
      showMoved(r, j_.pending(to).m);
      return 0;
    }
  }
  const bool lockBarrier = f_.opt.lockBarrier;
  // A file is recorded only if its new name is no lock file: "x.lock" onto "x" goes to the
  // journal, with a barrier if lockBarrier is on and symref says no, while "x" onto "x.lock" goes
  // to the drive below.
  if (!r.isDir && !lockFile(to) && (r.src.m->ID != 0 || r.src.m->pr)) {
    const bool barrier = lockFile(s) && lockBarrier && !symref(s, to, r.src.m);
    MetaPtr m;
    if (j_.rename(s, to, r.src.m, barrier, r.pid, &m)) return EIO;
    showMoved(r, m);
    return 0;
  }
  // To the drive at once, after what the move depends on.
  if (lockFile(s) && lockBarrier) j_.waitDeps(s, to);
  for (const auto& d : dirsAbove(to)) j_.waitPath(d);
  if (r.isDir) {
    j_.waitUnder(s);
    j_.waitUnder(to);
  } else {
    j_.waitPath(s);
  }
  bool local = false;
  if (int e = j_.cancel(to, &local)) return e;
  // The waits above may have changed the entry, for example by giving it a drive id, and
  // moveOnDrive decides by that id, so the caller's earlier lookup is replaced.
  r.src = f_.md->lookup(s);
  if (r.src.err) return r.src.err;
  return moveOnDrive(r);
}

int writeBack::symlink(const std::string& p, const std::string& target, MetaPtr* out) {
  if (int e = absent(p)) return e;
  return j_.symlink(p, target, out);
}

void writeBack::settle(const std::string& p) {
  j_.waitPath(p);
  for (const auto& d : dirsAbove(p)) j_.waitPath(d);
}

bool writeBack::exclusiveDirect() const { return !f_.opt.exclAsync; }

int writeBack::save(node& n, const std::string& p, bool durable) {
  if (n.excl || lockFile(p)) {
    // Earlier records of p must land first, or one of them could overwrite the content uploaded
    // here.
    j_.waitPath(p);
    return writeThrough::save(n, p, durable);
  }
  if (int e = j_.write(n, p, durable)) return e;
  // The pending state is cleared only once the journal has taken the write; after an error the
  // node is still dirty.
  n.dirty = n.created = false;
  n.pendMode.reset();
  n.pendMtime.reset();
  n.pendAtime.reset();
  n.pendCtime = 0;
  n.dropAttrs();
  return 0;
}

int writeBack::fsync(node& n) {
  // The root gets the stronger fsync: it also waits for the records under it to land, where other
  // directories stop at the journal's sync.
  if (n.isRoot()) {
    if (int e = j_.sync()) return e;
    j_.waitUnderLanded("/");
    return 0;
  }
  if (n.isDir()) return j_.sync() ? EIO : 0;
  {
    // The save and its flush in one pass: a flush asked for after it would wait behind the
    // background flush its append starts.
    std::lock_guard lk(n.mu);
    if (int e = n.persist(true)) return e;
  }
  // n.mu is released by now, so the waits below do not hold up other users of the node.
  const std::string p = n.drivePath();
  if (lockFile(p)) {
    j_.waitPath(p);
    return 0;
  }
  return j_.sync() ? EIO : 0;
}

int writeBack::attr(const std::string& p, const attrChange& a, MetaPtr* out) {
  if (lockFile(p)) {
    j_.waitPath(p);
    return writeThrough::attr(p, a, out);
  }
  // The journal call needs the current entry, so a name that cannot be looked up fails before
  // anything is recorded.
  entryAns cur = f_.md->lookup(p);
  if (cur.err) return cur.err;
  return j_.attr(p, cur.m, a.mode, a.mtime.value_or(0), a.atime.value_or(0), out);
}

}  // namespace lv
