// The entries pending records show, their inline bytes, and the overlay's queries (the maps
// are the pending index's).
#include <cstring>

#include "base/clock.h"
#include "journal/pending.h"
#include "journal/journal.h"
#include "metadata/fs.h"
#include "metadata/paths.h"

namespace lv {

uint64_t Journal::dirIno(const std::string& path) { return lv::dirIno(path); }

MetaPtr Journal::metaOf(const jrecPtr& rp) {
  jrec& rec = *rp;
  auto m = std::make_shared<Meta>();
  auto tmp = [&] {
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
    setDirIno(rec.Path, rec.Ino);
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

entryAns Journal::pending(const std::string& path) {
  std::lock_guard lk(mu);
  return index.lookup(path);
}

bool Journal::hasUnder(const std::string& dir) {
  std::lock_guard lk(mu);
  return index.hasUnder(dir);
}

bool Journal::localDir(const std::string& dir) {
  std::lock_guard lk(mu);
  return index.hasUnder(dir) || index.madeHere(dir);
}

bool Journal::madeHere(const std::string& dir) {
  std::lock_guard lk(mu);
  return index.madeHere(dir);
}

int64_t Journal::mark() {
  std::lock_guard lk(mu);
  return index.mark();
}

void Journal::overlay(const std::string& dir, Listing& entries, int64_t gen) {
  std::lock_guard lk(mu);
  index.overlay(dir, entries, gen);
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
