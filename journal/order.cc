// Filing and ending records, the run loop that starts what the scheduler lets go, and the waits
// of the node layer and of shutdown.
#include <algorithm>

#include "base/clock.h"
#include "base/log.h"
#include "drive/batcher.h"
#include "journal/barriers.h"
#include "journal/journal.h"
#include "metadata/fs.h"
#include "metadata/paths.h"

namespace lv {

void Journal::insert(const jrecPtr& rec) {
  const int64_t now = nowMs();
  if (rec->Op == "w" && rec->Mem) memB += static_cast<int64_t>(rec->mem.size());
  sched.file(rec, now);
  showLocked(rec);
  sched.promoteNew(rec, now);
  wakeLocked();
}

void Journal::bumped(const jrecPtr& r) {
  if (r->bi && batch) batch->bump(r->bi);
}

void Journal::promote(const jrecPtr& rec) {
  sched.promote(rec);
  wakeLocked();
}

void Journal::showLocked(const jrecPtr& rec) {
  for (const jrecPtr& prev : index.show(rec)) finishLocked(prev, kDropped);
}

void Journal::requeueLocked(const jrecPtr& rec) {
  sched.requeue(rec);
  wakeLocked();
}

void Journal::finishLocked(const jrecPtr& rec, int state, bool signal) {
  if (!sched.end(rec, state)) return;
  index.ended(rec, state == kFinished);
  rec->bi.reset();
  if (signal && rec->done) rec->done->close();
  if (rec->Mem) memB -= static_cast<int64_t>(rec->mem.size());
  if (state == kDropped) {
    // A reader may still hold the record: its bytes stay, and its data file until no entry
    // shows it.
    if (rec->Op == "w" && !rec->Mem) holds.dropped(*rec, data(*rec));
  } else if (compacting_) {
    memLater_.push_back(rec);  // compaction is reading it
  } else {
    std::string().swap(rec->mem);
  }
  // The entry points back at the record; dropping it here ends that cycle.
  rec->meta.reset();
  wakeLocked();
}

void Journal::run() {
  std::unique_lock lk(mu);
  while (!stopping) {
    const uint64_t seen = wakes_;
    const int64_t now = nowMs();
    // The earliest time a record held back by the clock (a pause, a linger) may start.
    int64_t next = INT64_MAX;
    if (nf.load()) next = sched.pass(now, [this](const jrecPtr& r) { startSend(r); });
    if (!fastOut_.empty()) {
      fastQ_.push([this, recs = std::move(fastOut_)] { sendMany(recs); });
      fastOut_.clear();
    }
    auto woken = [&] { return stopping || wakes_ != seen; };
    if (next == INT64_MAX) {
      cond.wait(lk, woken);
    } else {
      cond.wait_for(lk, std::chrono::milliseconds(std::max<int64_t>(next - now, 1)), woken);
    }
  }
}

void Journal::landingsDurable(bool waited) {
  if (!waited) return;
  if (Error e = flush()) logf("journal: flushing the log after a wait failed: %v", e);
}

void Journal::waitPath(const std::string& path, bool landedOnly) {
  std::unique_lock lk(mu);
  for (bool waited = false;; waited = true) {
    const std::vector<jrecPtr> rs = sched.chainOf(path);
    if (rs.empty()) {
      lk.unlock();
      landingsDurable(waited && !landedOnly);
      return;
    }
    for (const jrecPtr& r : rs) {
      r->urgent = true;
      sched.promote(r);
    }
    wakeLocked();
    auto done = rs.back()->done;
    lk.unlock();
    done->wait();
    lk.lock();
  }
}

void Journal::waitUnder(const std::string& dir, bool landedOnly) {
  std::unique_lock lk(mu);
  for (bool waited = false;; waited = true) {
    jrecPtr last;
    sched.each([&](const jrecPtr& r) {
      if (!atOrBelow(r->Path, dir) && !(!r->From.empty() && atOrBelow(r->From, dir))) return true;
      r->urgent = true;
      sched.promote(r);
      last = r;
      return true;
    });
    if (!last) {
      lk.unlock();
      landingsDurable(waited && !landedOnly);
      return;
    }
    wakeLocked();
    auto done = last->done;
    lk.unlock();
    done->wait();
    lk.lock();
  }
}

void Journal::waitDeps(const std::string& from, const std::string& to) {
  jrec probe;
  probe.Op = "mvd";
  probe.Path = to;
  probe.From = from;
  auto dep = barrierDep(probe);
  if (!dep) return;
  std::unique_lock lk(mu);
  std::vector<jrecPtr> wait;
  sched.each([&](const jrecPtr& r) {
    if (!dep(*r)) return true;
    r->urgent = true;
    sched.promote(r);
    wait.push_back(r);
    return true;
  });
  wakeLocked();
  lk.unlock();
  for (const jrecPtr& r : wait) r->done->wait();
  landingsDurable(!wait.empty());
}

std::pair<int64_t, int64_t> Journal::drain(std::chrono::milliseconds timeout) {
  std::unique_lock lk(mu);
  cond.wait_for(lk, timeout,
                [&] { return sched.count() == 0 && sched.inFlight() == 0 && settleTickets_.empty(); });
  const std::pair<int64_t, int64_t> left{sched.count(), sched.bytes()};
  lk.unlock();
  // The process ends right after: what was appended must be on disk first.
  if (Error e = flush()) logf("journal: flushing the log at shutdown failed: %v", e);
  return left;
}

}  // namespace lv
