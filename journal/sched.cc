// Ordering, barriers and admission.
#include "journal/sched.h"

#include <algorithm>

#include "journal/barriers.h"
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

void scheduler::file(const jrecPtr& rec, int64_t now) {
  // A save may reach the journal after records made later: its content is written first.
  auto at = order_.end();
  while (at != order_.begin() + static_cast<std::ptrdiff_t>(head_) && (*(at - 1))->Seq > rec->Seq) {
    --at;
  }
  order_.insert(at, rec);
  chain_[rec->Path].push_back(rec);
  if (rec->Op == "mvd") chain_[rec->From].push_back(rec);

  if (rec->Op == "w") {
    bytes_ += rec->Size;
    rec->linger = 20;
    if (auto it = recent_.find(rec->Path); it != recent_.end() && now - it->second < 500) {
      rec->linger = 300;
    }
    if (recent_.size() > kRecentMax) recent_ = {};
    recent_[rec->Path] = now;
  }
  if (rec->Bar) {
    rec->dep = barrierDep(*rec);
    if (rec->dep) {
      for (size_t i = head_; i < order_.size(); i++) {
        const jrecPtr& o = order_[i];
        if (o->Seq >= rec->Seq) break;
        if (o->state < kFinished && rec->dep(*o)) {
          rec->deps.push_back(o);
          o->pin++;
        }
      }
    }
  }
  for (const jrecPtr& b : bars_) {
    if (b->state >= kFinished || b->Seq <= rec->Seq || !b->dep || !b->dep(*rec)) continue;
    b->deps.push_back(rec);
    rec->pin++;
    if (b->hot) promote(rec);
  }
  if (rec->Bar) bars_.push_back(rec);
  count_++;
  if (rec->state == kQueued) ready_.emplace(rec->Seq, rec);
}

void scheduler::promoteNew(const jrecPtr& rec, int64_t now) {
  if (rec->Bar && rec->Op == "mvd") {
    promote(rec);
  } else if (!rec->replay && !(rec->Op == "w" && rec->Size > kBigPromote)) {
    if (!bursty(rec->pid, now)) promote(rec);
  }
}

bool scheduler::end(const jrecPtr& rec, int state) {
  if (rec->state >= kFinished) return false;
  rec->state = state;
  unready(rec);
  rec->parkedOn = nullptr;  // its entry under the blocker is skipped and goes with it
  unpark(rec.get());
  if (rec->Bar) {
    for (const jrecPtr& d : rec->deps) d->pin--;
    rec->deps.clear();
    std::erase(bars_, rec);
  }
  auto unchain = [&](const std::string& p) {
    auto it = chain_.find(p);
    if (it == chain_.end()) return;
    std::erase(it->second, rec);
    if (it->second.empty()) chain_.erase(it);
  };
  unchain(rec->Path);
  if (rec->Op == "mvd") unchain(rec->From);
  if (auto it = busy_.find(rec->Path); it != busy_.end() && it->second == rec) busy_.erase(it);
  count_--;
  if (rec->Op == "w") bytes_ -= rec->Size;
  while (head_ < order_.size() && order_[head_]->state >= kFinished) order_[head_++].reset();
  if (head_ > kBudget && head_ > order_.size() / 2) {
    order_.erase(order_.begin(), order_.begin() + static_cast<std::ptrdiff_t>(head_));
    head_ = 0;
  }
  return true;
}

void scheduler::requeue(const jrecPtr& rec) {
  rec->state = kQueued;
  if (auto it = busy_.find(rec->Path); it != busy_.end() && it->second == rec) busy_.erase(it);
  if (!rec->parkedOn) ready_.emplace(rec->Seq, rec);
}

void scheduler::taken(const jrecPtr& rec) {
  if (rec->Op == "w") {
    if (rec->Size > kInlineMax) {
      nBig_++;
    } else {
      nInline_++;
      inBytes_ += rec->Size;
    }
  } else if (rec->Op != "md") {
    nOps_++;
  }
  rec->state = kInFlight;
  unready(rec);
  busy_[rec->Path] = rec;
}

void scheduler::released(const jrec& rec) {
  if (rec.Op == "w") {
    if (rec.Size > kInlineMax) {
      nBig_--;
    } else {
      nInline_--;
      inBytes_ -= rec.Size;
    }
  } else if (rec.Op != "md") {
    nOps_--;
  }
}

void scheduler::holdUntil(bool savesOnly, int64_t until) {
  int64_t& t = savesOnly ? pauseW_ : pause_;
  t = std::max(t, until);
}

int64_t scheduler::pass(int64_t now, const std::function<void(const jrecPtr&)>& start) {
  int64_t next = INT64_MAX;
  if (now < pause_) return pause_;
  // Saves whose linger is over are ready again, and all of them once many records are pending.
  while (!lingering_.empty() &&
         (lingering_.begin()->first <= now || count_ >= kLingerManyPending)) {
    jrecPtr r = std::move(lingering_.begin()->second);
    lingering_.erase(lingering_.begin());
    r->lingerUntil = 0;
    if (r->state == kQueued && !r->parkedOn) ready_.emplace(r->Seq, r);
  }
  auto tryStart = [&](const jrecPtr& r, bool pri) {
    jrecPtr blocker;
    switch (startable(*r, now, blocker, next)) {
      case gate::go:
        admit(r, now, pri, next, start);
        break;
      case gate::wait:
        // Looked at again only once the record it waits for has finished.
        park(r, blocker);
        break;
      case gate::later:
        break;
    }
  };
  // Priority pass.
  for (auto it = hotQ_.begin(); it != hotQ_.end();) {
    const jrecPtr r = *it;
    if (r->state >= kFinished) {
      it = hotQ_.erase(it);
      continue;
    }
    ++it;
    if (r->state != kQueued || r->parkedOn) continue;
    const limits& l = kPriority;
    if ((nInline_ >= l.small || inBytes_ >= l.smallBytes) && nBig_ >= l.big && nOps_ >= l.ops) {
      break;
    }
    tryStart(r, true);
  }
  // Ordinary pass, over the records that are not waiting for another.
  size_t budget = kBudget;
  for (auto it = ready_.begin(); it != ready_.end();) {
    const jrecPtr r = it->second;
    ++it;  // r may leave ready_ below
    const bool smallFull = nInline_ >= kOrdinary.small || inBytes_ >= kOrdinary.smallBytes;
    if (smallFull && nBig_ >= kOrdinary.big && nOps_ >= kOrdinary.ops) break;
    if (r->state != kQueued) continue;
    if (smallFull) {
      if (budget-- == 0) break;
      if (isSmall(*r)) continue;
    }
    if (lingers(*r, now)) {
      // Out of the passes until its time: it is not looked at again on every wake.
      ready_.erase(r->Seq);
      r->lingerUntil = r->At + r->linger;
      lingering_.emplace(r->lingerUntil, r);
      continue;
    }
    tryStart(r, false);
  }
  if (!lingering_.empty()) next = std::min(next, lingering_.begin()->first);
  return next;
}

bool scheduler::alone(const jrecPtr& rec) const {
  auto it = chain_.find(rec->Path);
  return it != chain_.end() && it->second.size() == 1 && it->second.front() == rec;
}

bool scheduler::moveAlone(const jrecPtr& save, const std::string& from) {
  auto c = chain_.find(from);
  if (c == chain_.end() || c->second.size() != 1 || c->second.front() != save) return false;
  chain_.erase(c);
  chain_[save->Path].push_back(save);
  // What waited for it under its old path is judged again, and so is the save: the directories
  // above it are others now.
  unpark(save.get());
  if (save->parkedOn) {
    save->parkedOn = nullptr;
    if (save->state == kQueued) ready_.emplace(save->Seq, save);
  }
  return true;
}

std::vector<jrecPtr> scheduler::chainOf(const std::string& path) const {
  auto it = chain_.find(path);
  return it == chain_.end() ? std::vector<jrecPtr>{} : it->second;
}

void scheduler::each(const std::function<bool(const jrecPtr&)>& f) const {
  for (size_t i = head_; i < order_.size(); i++) {
    const jrecPtr& r = order_[i];
    if (!r || r->state >= kFinished) continue;
    if (!f(r)) return;
  }
}

std::vector<jrecPtr> scheduler::unfinished() const {
  std::vector<jrecPtr> out;
  each([&](const jrecPtr& r) {
    out.push_back(r);
    return true;
  });
  return out;
}

bool scheduler::bursty(uint32_t pid, int64_t now) {
  auto it = rate_.find(pid);
  if (it == rate_.end()) {
    if (rate_.size() > kRateMax) rate_ = {};
    it = rate_.emplace(pid, rateWin{now, 0, 0}).first;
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

void scheduler::promote(const jrecPtr& rec) {
  if (rec->hot || rec->state >= 2) return;
  rec->hot = true;
  hotQ_.push_back(rec);
  if (promoted_) promoted_(rec);
  auto ahead = [&](const std::string& p) {
    auto it = chain_.find(p);
    if (it == chain_.end()) return;
    // Copied: promotion never changes a chain_, but keeps the walk independent of it.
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
      auto it = chain_.find(d);
      if (it != chain_.end() && !it->second.empty() && it->second.front()->Op == "md") {
        promote(it->second.front());
      }
    });
  }
}

scheduler::gate scheduler::startable(jrec& rec, int64_t now, jrecPtr& blocker, int64_t& next) {
  if ((rec.Op == "w" || rec.Op == "md") && pauseW_ > now) {
    next = std::min(next, pauseW_);
    return gate::later;
  }
  auto front = [&](const std::string& p) -> const jrecPtr* {
    auto it = chain_.find(p);
    return it == chain_.end() || it->second.empty() ? nullptr : &it->second.front();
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
    // Any earlier creation of the directory counts, not only one at the front of its chain_: a
    // file renamed away from the path goes first, and the child must still wait for the mkdir
    // behind it. Later creations are for a directory made again after this record; a save
    // moved into the directory dates from its move.
    const int64_t since = std::max(rec.Seq, rec.movedAt);
    auto check = [&](const std::string& d) {
      if (blocker) return;
      auto it = chain_.find(d);
      if (it == chain_.end()) return;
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

bool scheduler::lingers(const jrec& r, int64_t now) const {
  return r.Op == "w" && !r.urgent && count_ < kLingerManyPending && now < r.At + r.linger;
}

void scheduler::unready(const jrecPtr& rec) {
  ready_.erase(rec->Seq);
  if (!rec->lingerUntil) return;
  auto [a, b] = lingering_.equal_range(rec->lingerUntil);
  for (auto it = a; it != b; ++it) {
    if (it->second == rec) {
      lingering_.erase(it);
      break;
    }
  }
  rec->lingerUntil = 0;
}

void scheduler::park(const jrecPtr& rec, const jrecPtr& blocker) {
  unready(rec);
  rec->parkedOn = blocker.get();
  parked_[blocker.get()].push_back(rec);
}

void scheduler::unpark(const jrec* blocker) {
  auto it = parked_.find(blocker);
  if (it == parked_.end()) return;
  for (const jrecPtr& r : it->second) {
    if (r->parkedOn != blocker) continue;  // finished or parked elsewhere since
    r->parkedOn = nullptr;
    if (r->state == kQueued) ready_.emplace(r->Seq, r);
  }
  parked_.erase(it);
}

bool scheduler::admit(const jrecPtr& rec, int64_t now, bool pri, int64_t& next,
                      const std::function<void(const jrecPtr&)>& start) {
  const limits& l = pri ? kPriority : kOrdinary;
  if (rec->Op == "md") {
    // Directory creations are cheap batch items and never counted.
  } else if (rec->Op == "w") {
    if (lingers(*rec, now)) {
      next = std::min(next, rec->At + rec->linger);
      return false;
    }
    if (rec->Size > kInlineMax) {
      if (nBig_ >= l.big) return false;
    } else {
      if (nInline_ >= l.small || inBytes_ + rec->Size > l.smallBytes) return false;
    }
  } else {
    if (nOps_ >= l.ops) return false;
  }
  taken(rec);
  start(rec);
  return true;
}

}  // namespace lv
