/*
 * Performs each operation as a request to the drive and turns a refusal into an errno value.
 * Directory creation goes through the batcher, so several other flows first call waitAbove or
 * drainDirs: a request sent ahead of the batch could name a parent the drive does not have yet.
 * Files with ID 0 are unknown to the drive, so unlinking or moving them sends no request. After a
 * directory move, the cached state below it is re-keyed to the new path.
 */
#include "fsops/write_through.h"

#include <cerrno>
#include <mutex>
#include <vector>

#include <nlohmann/json.hpp>

#include "drive/api.h"
#include "drive/api_err.h"
#include "drive/batcher.h"
#include "fsops/node.h"
#include "metadata/paths.h"

namespace lv {

int writeThrough::absent(const std::string& p) {
  entryAns a = f_.md->lookup(p);
  if (!a.err) return EEXIST;
  return a.err == ENOENT ? 0 : a.err;
}

int writeThrough::mkdir(const std::string& p, uint32_t mode, uint32_t, MetaPtr* out) {
  // Nothing could report a refusal later, so the drive's answer is the answer. Mkdirs made at the
  // same time still share a batch.
  if (f_.md->live) {
    if (int e = absent(p)) return e;
  }
  f_.batch->waitAbove(p);
  auto r = f_.batch->doItem({{"op", "mkdir"}, {"path", p}, {"mode", mode}}, "");
  if (!r.ok()) return toErrno(r.err());
  // An answer without an entry counts as a failure, since *out must be filled on success.
  if (!*r) return EIO;
  *out = *r;
  return 0;
}

int writeThrough::rmdir(const std::string& d) {
  // The drive alone judges here whether d is empty, so it must first know of any child still in
  // the batch.
  f_.batch->drainDirs();
  Answer a = f_.api->callOn(false, "POST", "rmdir", Query{{"path", {d}}});
  return a.err ? toErrno(a.err) : 0;
}

int writeThrough::unlink(node& dir, std::string_view name, const std::string& p, uint32_t) {
  return unlinkOnDrive(dir, name, p, false);
}

int writeThrough::unlinkOnDrive(node& dir, std::string_view name, const std::string& p,
                                bool onlyLocal) {
  entryAns a = f_.md->lookup(p);
  // ENOENT passes only with onlyLocal. The entry is then not touched, as the test below checks
  // a.err first.
  if (a.err && !(a.err == ENOENT && onlyLocal)) return a.err;
  dir.markUnlinked(name);
  if (!a.err && a.m->ID != 0) {
    Answer r = f_.api->callOn(false, "POST", "rm", Query{{"path", {p}}});
    if (r.err) return toErrno(r.err);
  }
  return 0;
}

int writeThrough::rename(renameArgs r) { return moveOnDrive(r); }

void writeThrough::showMoved(const renameArgs& r, const MetaPtr& m) {
  FS* md = f_.md;
  // The old name goes before the new one is set, so a move onto the same name still ends with an
  // entry.
  md->delEntry(r.from);
  md->setEntry(r.to, m);
  md->touchDir(r.fromDir);
  if (r.toDir != r.fromDir) md->touchDir(r.toDir);
}

int writeThrough::moveOnDrive(const renameArgs& r) {
  const std::string &s = r.from, &to = r.to;
  if (r.src.m->ID == 0 && !r.src.m->isDir()) {
    // The entry is copied rather than changed in place, since others may hold the same shared
    // object.
    auto m = std::make_shared<Meta>(*r.src.m);
    m->Path = to;
    showMoved(r, m);
    return 0;
  }
  auto got = f_.api->meta("POST", "mv", Query{{"path", {s}}, {"to", {to}}});
  if (!got.ok()) return toErrno(got.err());
  auto ans = std::make_shared<Meta>(std::move(*got));
  ans->Data.clear();
  showMoved(r, ans);
  if (!ans->isDir()) return 0;
  FS* md = f_.md;
  std::lock_guard lk(md->mu);
  // Cached directories at or below the target describe what the move replaced. Left in place,
  // those with no counterpart under s would survive it.
  for (auto it = md->dirs.begin(); it != md->dirs.end();) {
    it = atOrBelow(it->first, to) ? md->dirs.erase(it) : std::next(it);
  }
  // Moved states are collected first and put back later, so the map is not inserted into while it
  // is walked. With s "/a" and to "/b", the key "/a/x" becomes "/b" plus "/x".
  std::vector<std::pair<std::string, std::shared_ptr<dirState>>> moved;
  for (auto it = md->dirs.begin(); it != md->dirs.end();) {
    if (atOrBelow(it->first, s)) {
      moved.emplace_back(to + it->first.substr(s.size()), std::move(it->second));
      it = md->dirs.erase(it);
    } else {
      ++it;
    }
  }
  for (auto& [k, st] : moved) md->dirs[k] = std::move(st);
  // This runs under the same hold of mu, so no other holder of the lock sees the directories moved
  // but the unsent entries not.
  md->moveUnsentLocked(s, to);
  return 0;
}

int writeThrough::symlink(const std::string& p, const std::string& target, MetaPtr* out) {
  f_.batch->waitAbove(p);
  auto r = f_.api->meta("POST", "symlink", Query{{"path", {p}}, {"target", {target}}});
  if (!r.ok()) return toErrno(r.err());
  auto a = std::make_shared<Meta>(std::move(*r));
  // The entry carries the link's target in Data, whatever the answer held there.
  a->Data = target;
  *out = a;
  return 0;
}

int writeThrough::save(node& n, const std::string& p, bool) {
  // The durable flag changes nothing here, as the upload is made before the return either way.
  f_.batch->waitAbove(p);
  return n.upload();
}

int writeThrough::fsync(node& n) {
  f_.batch->drainDirs();
  // A directory has nothing more to save once the batch is drained; a file is persisted under its
  // mu.
  if (n.isDir()) return 0;
  std::lock_guard lk(n.mu);
  return n.persist();
}

int writeThrough::attr(const std::string& p, const attrChange& a, MetaPtr* out) {
  if (p.empty()) return ENOENT;
  f_.batch->drainDirs();
  Query q{{"path", {p}}};
  // Only set fields enter the query, so a time of 0 is sent as "0" while an unset one is left out.
  if (a.mode) q["mode"] = {std::to_string(*a.mode)};
  if (a.mtime) q["mtime"] = {std::to_string(*a.mtime)};
  if (a.atime) q["atime"] = {std::to_string(*a.atime)};
  auto r = f_.api->meta("POST", "attr", q);
  if (!r.ok()) return toErrno(r.err());
  *out = std::make_shared<const Meta>(std::move(*r));
  return 0;
}

}  // namespace lv
