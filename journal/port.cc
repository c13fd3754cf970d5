/*
 * Adapts the journal to the interfaces of the layers around it. Most methods pass their arguments
 * straight on. Where the journal answers with an Error or a Result, the port returns an int
 * instead: 0 for success, otherwise an error number chosen by logErrno. A new entry comes back
 * through the out pointer, which is written only on success. The port keeps no state beyond the
 * journal pointer, and takes the journal's mutex itself only where it reads a record's changing
 * fields directly.
 */
#include "journal/port.h"

#include "drive/api_err.h"
#include "journal/barriers.h"
#include "journal/journal.h"
#include "metadata/fs.h"

namespace lv {

entryAns journalPort::pending(const std::string& path) { return j_->pending(path); }
bool journalPort::hasUnder(const std::string& dir) { return j_->hasUnder(dir); }
namespace {

// The error number of a change the journal could not log.
int logErrno(const Error& e) {
  // A full disk and an exhausted quota both become ENOSPC. Every other number, even 0, becomes
  // EIO, so a failure can't be mistaken for success.
  const int n = e.errnum();
  return n == ENOSPC || n == EDQUOT ? ENOSPC : EIO;
}

}  // namespace

int journalPort::cancel(const std::string& path, bool* local) {
  Error e = j_->cancel(path, local);
  return e ? logErrno(e) : 0;
}
// 0 stands for an entry not linked to a journal record.
int64_t journalPort::pendingSeq(const Meta& m) { return m.pr ? m.pr->Seq : 0; }
void journalPort::waitPath(const std::string& path) { j_->waitPath(path); }
void journalPort::waitUnder(const std::string& dir) { j_->waitUnder(dir); }
void journalPort::waitUnderLanded(const std::string& dir) { j_->waitUnder(dir, true); }
void journalPort::waitDeps(const std::string& from, const std::string& to) {
  j_->waitDeps(from, to);
}
// The lv:: is needed: a bare gitRepo would find this method first and call itself without end.
std::string journalPort::gitRepo(const std::string& path) { return lv::gitRepo(path); }

int journalPort::mkdir(const std::string& path, uint32_t mode, uint32_t pid, MetaPtr* out) {
  auto r = j_->mkdir(path, mode, pid);
  if (!r.ok()) return logErrno(r.err());
  *out = *r;
  return 0;
}

int journalPort::symlink(const std::string& path, const std::string& target, MetaPtr* out) {
  auto r = j_->symlink(path, target);
  if (!r.ok()) return logErrno(r.err());
  *out = *r;
  return 0;
}

int journalPort::unlink(const std::string& path, const Meta& gone, uint32_t pid) {
  Error e = j_->unlink(path, pid, &gone);
  return e ? logErrno(e) : 0;
}

int journalPort::rename(const std::string& from, const std::string& to, const MetaPtr& entry,
                        bool barrier, uint32_t pid, MetaPtr* out) {
  auto r = j_->rename(from, to, entry, barrier, pid);
  if (!r.ok()) return logErrno(r.err());
  *out = *r;
  return 0;
}

// A return of 0 says only that nothing failed; whether the move took place is told through moved.
int journalPort::moveLocal(const std::string& from, const std::string& to, const MetaPtr& over,
                           bool* moved) {
  Error e = j_->moveLocal(from, to, over, moved);
  return e ? logErrno(e) : 0;
}

int journalPort::rmdir(const std::string& dir, const Meta& gone) {
  Error e = j_->rmdir(dir, &gone);
  return e ? logErrno(e) : 0;
}

bool journalPort::rmdirLocal(const std::string& dir) { return j_->rmdirLocal(dir); }
// The journal's int is returned as it is, without passing through logErrno.
int journalPort::write(node& n, const std::string& path, bool durable) {
  return j_->write(n, path, durable);
}

int journalPort::attr(const std::string& path, const MetaPtr& cur, std::optional<uint32_t> mode,
                      int64_t mtime, int64_t atime, MetaPtr* out) {
  auto r = j_->attr(path, cur, mode, mtime, atime);
  if (!r.ok()) return logErrno(r.err());
  *out = *r;
  return 0;
}

int journalPort::sync() {
  Error e = j_->flush();
  return e ? logErrno(e) : 0;
}

int64_t journalPort::mark() { return j_->mark(); }
void journalPort::overlay(const std::string& dir, Listing& entries, int64_t gen) {
  j_->overlay(dir, entries, gen);
}
bool journalPort::localDir(const std::string& dir) { return j_->localDir(dir); }
bool journalPort::madeHere(const std::string& dir) { return j_->madeHere(dir); }

pendingReads::renameSrc journalPort::renameSource(const jrec& r) {
  // Held to the end, so that srcM and state belong to the same moment.
  std::lock_guard lk(j_->mu);
  if (r.Op != "mvd") return {};
  renameSrc s;
  s.isRename = true;
  s.src = r.srcM;
  // srcM goes first because it can be linked to a pending save, whose content is then found
  // through it; Src is only the entry stored in the record.
  if (!s.src && r.Src) s.src = std::make_shared<const Meta>(*r.Src);
  // The old path is given only while the rename is unfinished: for /a to /b, state 1 gives /a and
  // state 2 leaves path empty.
  if (r.state < 2) s.path = r.From;
  return s;
}

std::optional<size_t> journalPort::readMem(const jrec& r, std::span<char> buf, int64_t off) {
  return j_->readMem(r, buf, off);
}

std::string journalPort::dataFile(const jrec& r) {
  // Only a save kept outside memory has a data file; an empty string tells the caller there is
  // none.
  if (r.Op != "w" || r.Mem) return "";
  return j_->data(r);
}

MetaPtr journalPort::uploaded(const jrec& r) {
  // The pointer is copied under the lock, so the caller's copy stays valid if the record's field
  // is replaced later.
  std::lock_guard lk(j_->mu);
  return r.up;
}

}  // namespace lv
