#include "journal/journal.h"

#include <algorithm>
#include <charconv>

#include "base/log.h"
#include "drive/batcher.h"
#include "drive/counters.h"
#include "journal/frame.h"
#include "metadata/fs.h"

namespace lv {

namespace {

Counters* pickCounters(FS* fs, const journalOptions& opt, std::unique_ptr<Counters>& own) {
  if (opt.cnt) return opt.cnt;
  if (fs) return fs->cnt;
  own = std::make_unique<Counters>();
  return own.get();
}

}  // namespace

Journal::Journal(FS* fs, std::string cacheDir, journalOptions opt)
    : fs(fs),
      cnt(pickCounters(fs, opt, ownCnt_)),
      files(opt.files ? *opt.files : osFiles()),
      sends(opt.send),
      dir(std::move(cacheDir)),
      jdir(dir + "/journal"),
      ddir(jdir + "/d"),
      conflicts(dir + "/.larkvault-conflicts"),
      log_(files, cnt, jdir, ddir, opt.compactFloor, [this] { return pendingFrames(); },
           [this] { return transit.load() == 0; }) {}

Journal::~Journal() {
  {
    std::lock_guard<std::mutex> g(mu);
    stopping = true;
    wakeLocked();
  }
  if (runT_.joinable()) runT_.join();
  // Send tasks still settling append to the log: they end before the writer does. Items still
  // in the Batcher settle through a task of ours when they are answered.
  tasks_.wait();
  if (batch && sends) {
    batch->drain(std::chrono::hours(1));
    tasks_.wait();
  }
  holds.removeNow();  // the log ends here
  log_.close();
  // A record's entry points back at the record (Meta::pr).
  sched.each([](const jrecPtr& r) {
    r->meta.reset();
    return true;
  });
}

jrec Journal::logFields(const jrec& r) {
  jrec c;
  c.Seq = r.Seq;
  c.Op = r.Op;
  c.Path = r.Path;
  c.Ref = r.Ref;
  c.Base = r.Base;
  c.Size = r.Size;
  c.Sha = r.Sha;
  c.Mode = r.Mode;
  c.Mtime = r.Mtime;
  c.ID = r.ID;
  c.Ino = r.Ino;
  c.At = r.At;
  c.Mem = r.Mem;
  c.From = r.From;
  c.Bar = r.Bar;
  c.Src = r.Src;
  c.Atime = r.Atime;
  c.Ctime = r.Ctime;
  c.Target = r.Target;
  c.movedAt = r.movedAt;
  return c;
}

std::string Journal::data(const jrec& r) const { return log_.data(r.Seq); }

Result<std::string> Journal::pendingFrames() {
  // The pending records' log fields are taken under mu, their frames made without it: an inline
  // content stays untouched while compacting_ is set (finishLocked leaves it to us).
  std::vector<std::pair<jrec, jrecPtr>> recs;
  std::vector<int64_t> landed;
  {
    std::lock_guard<std::mutex> g(mu);
    landed.assign(landedFiles_.begin(), landedFiles_.end());
    sched.each([&](const jrecPtr& r) {
      recs.emplace_back(logFields(*r), r);
      return true;
    });
    if (recs.empty() && seq > 0) {
      // Nothing pending: a withdrawal of nothing keeps the segment from being empty, which
      // replay takes for a segment that lost its records (and then keeps data files that are
      // only left over, their removal cut short), and carries the sequence counter.
      jrec x;
      x.Seq = nextSeqLocked();
      x.Op = std::string(op::kWithdraw);
      recs.emplace_back(std::move(x), nullptr);
    }
    compacting_ = true;
  }
  std::string buf;
  Error encErr;
  for (auto& [c, r] : recs) {
    if (c.Mem && r) c.mem = r->mem;
    // Only the log's own ops never enter the list; a pending record must not be lost here.
    auto f = encodeRec(c);
    std::string().swap(c.mem);
    if (!f) {
      encErr = f.err();
      break;
    }
    buf += *f;
    if (c.movedAt) {
      // The move stays in the log: it dates the save for ordering after the next start.
      jrec mv;
      mv.Seq = c.movedAt;
      mv.Op = op::kMv;
      mv.Path = c.Path;
      mv.Ref = c.Seq;
      mv.Base = c.Base;
      auto g = encodeRec(mv);
      if (!g) {
        encErr = g.err();
        break;
      }
      buf += *g;
    }
  }
  {
    std::lock_guard<std::mutex> g(mu);
    compacting_ = false;
    for (const jrecPtr& r : memLater_) std::string().swap(r->mem);
    memLater_.clear();
  }
  for (int64_t s : landed) {
    if (encErr) break;
    // The landing of a save whose data file has not gone yet: replay then knows the file.
    jrec d;
    d.Seq = s;
    d.Op = op::kDone;
    d.Ref = s;
    auto f = encodeRec(d);
    if (!f) {
      encErr = f.err();
      break;
    }
    buf += *f;
  }
  if (encErr) return encErr;
  return buf;
}

void Journal::start() {
  log_.start();
  if (sends) runT_ = std::thread([this] { run(); });
}

void Journal::startSending(nodeFS* f) {
  std::lock_guard<std::mutex> g(mu);
  nf = f;
  wakeLocked();
}

Result<std::unique_ptr<Journal>> openJournal(FS* fs, const std::string& cacheDir,
                                             journalOptions opt) {
  auto j = std::make_unique<Journal>(fs, cacheDir, opt);
  if (Error e = j->files.mkdirAll(j->ddir, 0700)) return e;
  if (Error e = j->replay()) return e;
  j->start();
  return j;
}

}  // namespace lv
