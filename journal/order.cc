// Ordering, barriers and admission: which pending records may be sent now, the run loop that
// starts them within the in-flight limits, and the waits of the node layer and of shutdown.
#include <algorithm>

#include "base/clock.h"
#include "base/log.h"
#include "journal/barriers.h"
#include "drive/batcher.h"
#include "journal/journal.h"
#include "metadata/fs.h"
#include "metadata/paths.h"

namespace lv {

namespace {

constexpr int64_t kBigPromote = 4 << 20;  // larger saves are never promoted at insertion
constexpr size_t kRecentMax = 100'000;
constexpr size_t kRateMax = 4'096;
constexpr int64_t kBurst = 32;
constexpr size_t kBudget = 4'096;
constexpr int64_t kLingerManyPending = 2'000;

struct limits {
  int small;
  int64_t smallBytes;
  int big;
  int ops;
};
constexpr limits kOrdinary{2000, 32 << 20, 4, 16};
constexpr limits kPriority{2400, 40 << 20, 6, 24};

bool isSmall(const jrec& r) { return r.Op == "w" && r.Size <= kInlineMax; }

// Directories above p, from its parent up to but not including the root.
template <class F>
void eachAncestor(const std::string& p, F f) {
  for (std::string d = parentOf(p); d != "/"; d = parentOf(d)) f(d);
}

}  // namespace

void Journal::insert(const jrecPtr& rec) {
  // A save may reach the journal after records made later: its content is written first.
  auto at = order.end();
  while (at != order.begin() + static_cast<std::ptrdiff_t>(head) && (*(at - 1))->Seq > rec->Seq) {
    --at;
  }
  order.insert(at, rec);
  chain[rec->Path].push_back(rec);
  if (rec->Op == "mvd") chain[rec->From].push_back(rec);

  const int64_t now = nowMs();
  if (rec->Op == "w") {
    if (rec->Mem) memB += static_cast<int64_t>(rec->mem.size());
    bytes += rec->Size;
    rec->linger = 20;
    if (auto it = recent.find(rec->Path); it != recent.end() && now - it->second < 500) {
      rec->linger = 300;
    }
    if (recent.size() > kRecentMax) recent = {};
    recent[rec->Path] = now;
  }
  if (rec->Bar) {
    rec->dep = barrierDep(*rec);
    if (rec->dep) {
      for (size_t i = head; i < order.size(); i++) {
        const jrecPtr& o = order[i];
        if (o->Seq >= rec->Seq) break;
        if (o->state < 2 && rec->dep(*o)) {
          rec->deps.push_back(o);
          o->pin++;
        }
      }
    }
  }
  for (const jrecPtr& b : bars) {
    if (b->state >= 2 || b->Seq <= rec->Seq || !b->dep || !b->dep(*rec)) continue;
    b->deps.push_back(rec);
    rec->pin++;
    if (b->hot) promote(rec);
  }
  if (rec->Bar) bars.push_back(rec);
  count++;
  if (rec->state == kQueued) ready_.emplace(rec->Seq, rec);
  setPend(rec);

  if (rec->Bar && rec->Op == "mvd") {
    promote(rec);
  } else if (!rec->replay && !(rec->Op == "w" && rec->Size > kBigPromote)) {
    if (!bursty(rec->pid, now)) promote(rec);
  }
  wakeLocked();
}

bool Journal::bursty(uint32_t pid, int64_t now) {
  auto it = rate.find(pid);
  if (it == rate.end()) {
    if (rate.size() > kRateMax) rate = {};
    it = rate.emplace(pid, rateWin{now, 0, 0}).first;
  }
  rateWin& w = it->second;
  if (now - w.start >= 1000) {
    w.prev = now - w.start >= 2000 ? 0 : w.cur;
    w.cur = 0;
    w.start = now;
  }
  w.cur++;
  return w.cur > kBurst || w.prev > kBurst;
}

void Journal::promote(const jrecPtr& rec) {
  if (rec->hot || rec->state >= 2) return;
  rec->hot = true;
  hotQ.push_back(rec);
  if (rec->bi && batch) batch->bump(rec->bi);
  auto ahead = [&](const std::string& p) {
    auto it = chain.find(p);
    if (it == chain.end()) return;
    // Copied: promotion never changes a chain, but keeps the walk independent of it.
    std::vector<jrecPtr> before;
    for (const jrecPtr& o : it->second) {
      if (o == rec) break;
      before.push_back(o);
    }
    for (const jrecPtr& o : before) promote(o);
  };
  ahead(rec->Path);
  if (rec->Op == "mvd") ahead(rec->From);
  for (const jrecPtr& d : std::vector<jrecPtr>(rec->deps)) promote(d);
  if (rec->Op != "rd") {
    eachAncestor(rec->Path, [&](const std::string& d) {
      auto it = chain.find(d);
      if (it != chain.end() && !it->second.empty() && it->second.front()->Op == "md") {
        promote(it->second.front());
      }
    });
  }
  wakeLocked();
}

Journal::gate Journal::startable(jrec& rec, int64_t now, jrecPtr& blocker, int64_t& next) {
  if ((rec.Op == "w" || rec.Op == "md") && pauseW > now) {
    next = std::min(next, pauseW);
    return gate::later;
  }
  auto front = [&](const std::string& p) -> const jrecPtr* {
    auto it = chain.find(p);
    return it == chain.end() || it->second.empty() ? nullptr : &it->second.front();
  };
  for (const std::string* p : {&rec.Path, rec.Op == "mvd" ? &rec.From : nullptr}) {
    if (!p) continue;
    const jrecPtr* f = front(*p);
    if (f && f->get() == &rec) continue;
    if (!f) return gate::later;  // not chained: nothing to wait for but a wake
    blocker = *f;
    return gate::wait;
  }
  if (rec.moving) return gate::later;
  if (!rec.deps.empty()) {
    std::erase_if(rec.deps, [](const jrecPtr& d) { return d->state >= 2; });
    if (!rec.deps.empty()) {
      blocker = rec.deps.front();
      return gate::wait;
    }
  }
  // The directory must be created on the drive first. Saves and creations wait too: batches
  // travel side by side, and a child that overtook its parent's creation would be refused.
  if (rec.Op != "rd") {
    // Any earlier creation of the directory counts, not only one at the front of its chain: a
    // file renamed away from the path goes first, and the child must still wait for the mkdir
    // behind it. Later creations are for a directory made again after this record; a save
    // moved into the directory dates from its move.
    const int64_t since = std::max(rec.Seq, rec.movedAt);
    auto check = [&](const std::string& d) {
      if (blocker) return;
      auto it = chain.find(d);
      if (it == chain.end()) return;
      for (const jrecPtr& o : it->second) {
        if (o->Op == "md" && o->Seq < since) {
          blocker = o;
          return;
        }
      }
    };
    eachAncestor(rec.Path, check);
    if (rec.Op == "mvd") eachAncestor(rec.From, check);
    if (blocker) return gate::wait;
  }
  return gate::go;
}

void Journal::park(const jrecPtr& rec, const jrecPtr& blocker) {
  ready_.erase(rec->Seq);
  rec->parkedOn = blocker.get();
  parked_[blocker.get()].push_back(rec);
}

void Journal::unpark(const jrec* blocker) {
  auto it = parked_.find(blocker);
  if (it == parked_.end()) return;
  for (const jrecPtr& r : it->second) {
    if (r->parkedOn != blocker) continue;  // finished or parked elsewhere since
    r->parkedOn = nullptr;
    if (r->state == kQueued) ready_.emplace(r->Seq, r);
  }
  parked_.erase(it);
}

void Journal::requeueLocked(const jrecPtr& rec) {
  rec->state = kQueued;
  if (auto it = busy.find(rec->Path); it != busy.end() && it->second == rec) busy.erase(it);
  if (!rec->parkedOn) ready_.emplace(rec->Seq, rec);
  wakeLocked();
}

bool Journal::admit(const jrecPtr& rec, int64_t now, bool pri, int64_t& next) {
  const limits& l = pri ? kPriority : kOrdinary;
  if (rec->Op == "md") {
    // Directory creations are cheap batch items and never counted.
  } else if (rec->Op == "w") {
    if (!rec->urgent && count < kLingerManyPending && now < rec->At + rec->linger) {
      next = std::min(next, rec->At + rec->linger);
      return false;
    }
    if (rec->Size > kInlineMax) {
      if (nBig >= l.big) return false;
      nBig++;
    } else {
      if (nInline >= l.small || inBytes + rec->Size > l.smallBytes) return false;
      nInline++;
      inBytes += rec->Size;
    }
  } else {
    if (nOps >= l.ops) return false;
    nOps++;
  }
  rec->state = 1;
  ready_.erase(rec->Seq);
  busy[rec->Path] = rec;
  startSend(rec);
  return true;
}

void Journal::finishLocked(const jrecPtr& rec, int state, bool signal) {
  if (rec->state >= 2) return;
  rec->state = state;
  ready_.erase(rec->Seq);
  rec->parkedOn = nullptr;  // its entry under the blocker is skipped and goes with it
  unpark(rec.get());
  if (auto it = pend.find(rec->Path); it != pend.end() && it->second == rec) {
    pend.erase(it);
    addKids(rec->Path, -1);
  }
  if (state == 2) noteLanded(rec);
  if (rec->Bar) {
    for (const jrecPtr& d : rec->deps) d->pin--;
    rec->deps.clear();
    std::erase(bars, rec);
  }
  rec->bi.reset();
  auto unchain = [&](const std::string& p) {
    goneErase(p, rec);
    auto it = chain.find(p);
    if (it == chain.end()) return;
    std::erase(it->second, rec);
    if (it->second.empty()) chain.erase(it);
  };
  unchain(rec->Path);
  if (rec->Op == "mvd") unchain(rec->From);
  attrErase(rec);
  if (auto it = busy.find(rec->Path); it != busy.end() && it->second == rec) busy.erase(it);
  count--;
  if (rec->Op == "w") bytes -= rec->Size;
  if (signal && rec->done) rec->done->close();

  while (head < order.size() && order[head]->state >= 2) order[head++].reset();
  if (head > kBudget && head > order.size() / 2) {
    order.erase(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(head));
    head = 0;
  }
  if (rec->Mem) memB -= static_cast<int64_t>(rec->mem.size());
  if (state == 3) {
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
    auto tryStart = [&](const jrecPtr& r, bool pri) {
      jrecPtr blocker;
      switch (startable(*r, now, blocker, next)) {
        case gate::go:
          admit(r, now, pri, next);
          break;
        case gate::wait:
          // Looked at again only once the record it waits for has finished.
          park(r, blocker);
          break;
        case gate::later:
          break;
      }
    };
    if (now < pause) {
      next = pause;
    } else if (nf.load()) {
      // Priority pass.
      for (auto it = hotQ.begin(); it != hotQ.end();) {
        const jrecPtr r = *it;
        if (r->state >= 2) {
          it = hotQ.erase(it);
          continue;
        }
        ++it;
        if (r->state != 0 || r->parkedOn) continue;
        const limits& l = kPriority;
        if ((nInline >= l.small || inBytes >= l.smallBytes) && nBig >= l.big && nOps >= l.ops) {
          break;
        }
        tryStart(r, true);
      }
      // Ordinary pass, over the records that are not waiting for another.
      size_t budget = kBudget;
      for (auto it = ready_.begin(); it != ready_.end();) {
        const jrecPtr r = it->second;
        ++it;  // r may leave ready_ below
        const bool smallFull = nInline >= kOrdinary.small || inBytes >= kOrdinary.smallBytes;
        if (smallFull && nBig >= kOrdinary.big && nOps >= kOrdinary.ops) break;
        if (r->state != 0) continue;
        if (smallFull) {
          if (budget-- == 0) break;
          if (isSmall(*r)) continue;
        }
        tryStart(r, false);
      }
    }
    if (!fastOut_.empty()) {
      fastQ_.push([this, recs = std::move(fastOut_)] { sendMany(recs); });
      fastOut_.clear();
    }
    auto woken = [&] { return stopping || wakes_ != seen; };
    if (next == INT64_MAX) {
      cond.wait(lk, woken);
    } else {
      cond.wait_for(lk, std::chrono::milliseconds(next - now), woken);
    }
  }
}

void Journal::waitPath(const std::string& path) {
  std::unique_lock lk(mu);
  for (;;) {
    auto it = chain.find(path);
    if (it == chain.end() || it->second.empty()) return;
    const std::vector<jrecPtr> rs = it->second;
    for (const jrecPtr& r : rs) {
      r->urgent = true;
      promote(r);
    }
    wakeLocked();
    auto done = rs.back()->done;
    lk.unlock();
    done->wait();
    lk.lock();
  }
}

void Journal::waitUnder(const std::string& dir) {
  std::unique_lock lk(mu);
  for (;;) {
    jrecPtr last;
    for (size_t i = head; i < order.size(); i++) {
      const jrecPtr& r = order[i];
      if (!r || r->state >= 2) continue;
      if (!atOrBelow(r->Path, dir) && !(!r->From.empty() && atOrBelow(r->From, dir))) continue;
      r->urgent = true;
      promote(r);
      last = r;
    }
    if (!last) return;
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
  for (size_t i = head; i < order.size(); i++) {
    const jrecPtr& r = order[i];
    if (!r || r->state >= 2 || !dep(*r)) continue;
    r->urgent = true;
    promote(r);
    wait.push_back(r);
  }
  wakeLocked();
  lk.unlock();
  for (const jrecPtr& r : wait) r->done->wait();
}

std::pair<int64_t, int64_t> Journal::drain(std::chrono::milliseconds timeout) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  std::unique_lock lk(mu);
  while ((count > 0 || !busy.empty() || settling > 0) && std::chrono::steady_clock::now() < until) {
    cond.wait_until(lk, until);
  }
  const std::pair<int64_t, int64_t> left{count, bytes};
  lk.unlock();
  // The process ends right after: what was appended must be on disk first.
  if (Error e = flush()) logf("journal: flushing the log at shutdown failed: %v", e);
  return left;
}

}  // namespace lv
