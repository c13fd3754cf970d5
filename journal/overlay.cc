// Stand-in for the pending-change overlay: the entry a record shows. Replaced by the overlay code.
#include "base/rand.h"
#include "journal/journal.h"

namespace lv {

namespace {

uint64_t tmpIno() { return (randU64() & ((1ULL << 52) - 1)) | (1ULL << 52); }

}  // namespace

MetaPtr Journal::metaOf(const jrecPtr& rp) {
  jrec& r = *rp;
  auto m = std::make_shared<Meta>();
  if (r.is(op::kWrite)) {
    m->ID = r.ID;
    m->Path = r.Path;
    m->Kind = "f";
    m->Mode = r.Mode.value_or(0644);
    m->Size = r.Size;
    m->Mtime = r.Mtime;
    m->Ctime = r.Ctime ? r.Ctime : r.At;
    if (r.ID == 0) {
      if (r.Ino == 0) r.Ino = tmpIno();
      m->tmpIno = r.Ino;
    }
  } else if (r.is(op::kMd) || r.is(op::kSl)) {
    m->Path = r.Path;
    m->Kind = r.is(op::kMd) ? "d" : "l";
    m->Mode = r.is(op::kMd) ? r.Mode.value_or(0755) : 0777;
    if (r.is(op::kSl)) {
      m->Size = static_cast<int64_t>(r.Target.size());
      m->Data = r.Target;
      m->Own = true;
    }
    m->Mtime = m->Ctime = r.At;
    m->Version = 1;
    if (r.Ino == 0) r.Ino = tmpIno();
    m->tmpIno = r.Ino;
  } else if (r.is(op::kMvd)) {
    if (r.srcM) *m = *r.srcM;
    else if (r.Src) *m = *r.Src;
    m->Path = r.Path;
    m->Data.clear();
    m->Ctime = r.At;
    if (m->ID == 0 && m->tmpIno == 0) m->tmpIno = tmpIno();
  } else {
    return nullptr;
  }
  m->pr = rp;
  return m;
}

}  // namespace lv
