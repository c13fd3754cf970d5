// Opening and reading files. Opens for writing need the staging of written files and are refused
// until this layer has it.
#include <fcntl.h>

#include <cerrno>
#include <cstring>

#include "base/log.h"
#include "content/read_ahead.h"
#include "content/reads.h"
#include "fsops/node.h"
#include "fsops/timer.h"

namespace lv {

namespace {
constexpr int64_t kNfsSeqMin = 4 << 20;
}

int node::Open(const fusebridge::Context& c, int flags, fusebridge::OpenOut* out) {
  opTimer t(f->cnt, "open");
  if ((flags & O_ACCMODE) != O_RDONLY) {
    if (linkFile()) return EACCES;
    return EROFS;
  }
  entryAns a = current();
  if (a.err) return a.err;
  auto h = std::make_shared<fileHandle>();
  h->m = a.m;
  std::lock_guard lk(mu);
  out->keepCache = a.m->Version != 0 && a.m->Version == lastVer;
  seen(*a.m);
  const auto window = 2 * f->opt.ttl + std::chrono::seconds(1);
  if (changedAt != std::chrono::steady_clock::time_point{} &&
      std::chrono::steady_clock::now() - changedAt < window) {
    f->cnt->hit("directOpen");
    out->directIo = true;
    out->keepCache = false;
  }
  lastVer = a.m->Version;
  out->handle = std::move(h);
  return 0;
}

int node::Read(const fusebridge::Context& c, fusebridge::FileHandle* h, char* buf, size_t size,
               int64_t off, size_t* n) {
  *n = 0;
  {
    std::lock_guard lk(mu);
    if (stage) {
      const std::string& s = stage->mem;
      if (off < static_cast<int64_t>(s.size())) {
        *n = std::min(size, s.size() - static_cast<size_t>(off));
        std::memcpy(buf, s.data() + off, *n);
      }
      return 0;
    }
  }
  auto* fh = dynamic_cast<fileHandle*>(h);
  if (!fh || !fh->m) return EBADF;
  const MetaPtr& m = fh->m;
  if (m->linkFile) {
    const std::string& d = m->Data;
    if (off < static_cast<int64_t>(d.size())) {
      *n = std::min(size, d.size() - static_cast<size_t>(off));
      std::memcpy(buf, d.data() + off, *n);
    }
    return 0;
  }
  std::string p = drivePath();
  if (p.empty()) p = m->Path;  // removed while open: the entry still names its content
  const int64_t last = fh->lastEnd.load();
  bool seq;
  if (f->opt.nfs) {
    seq = off >= kNfsSeqMin && off == last;
  } else {
    seq = off == 0 || off == last;
    if (off == 0 && f->ahead) f->ahead->noteRead(p);
  }
  if (!f->rd) return EIO;
  readN r = f->rd->readContent(p, m, std::span<char>(buf, size), off, seq);
  if (r.err) {
    // A short answer would read as the end of the file to the kernel.
    logf("read %s: %v", p, r.err);
    return EIO;
  }
  *n = r.n;
  fh->lastEnd.store(off + static_cast<int64_t>(r.n));
  return 0;
}

int node::Release(const fusebridge::Context& c, fusebridge::FileHandle* h) {
  opTimer t(f->cnt, "release");
  return 0;
}

}  // namespace lv
