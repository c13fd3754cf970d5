// scheduler: which pending records may be sent, and when. It keeps the records in sequence
// order, each path's chain of unfinished records (only the first of a chain may be sent), the
// barriers and what they wait for, the promoted records that go first, and the in-flight counts
// that bound what is sent at once. A record found waiting for another one (the record before it
// on its path, a barrier's dependency, the creation of a directory above it) is parked under that
// one and looked at again only once it has finished, so a pass costs what is ready, not what is
// pending. Holds (a pause after failures, a full drive) and lingering saves delay by the clock:
// a pass answers when it must run again.
//
// Not thread-safe: every call is made with the journal mutex (Journal::mu) held. It never calls
// out except through the start function handed to pass.
#pragma once

#include <algorithm>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

#include "journal/jrec.h"
#include "metadata/listing.h"

namespace lv {

class scheduler {
 public:
  // promoted (when set) hears of every record promoted, its mutex still held.
  explicit scheduler(std::function<void(const jrecPtr&)> promoted = nullptr)
      : promoted_(std::move(promoted)) {}

  // Files rec (state queued, or in flight for replay's sake never): its place in the order,
  // its chains, what a barrier among it and the barriers filed waits for.
  void file(const jrecPtr& rec, int64_t now);
  // After file and the index's show: promotes rec unless it is replayed, large or part of a
  // burst of its process.
  void promoteNew(const jrecPtr& rec, int64_t now);
  // rec finished (kFinished) or was dropped (kDropped): it leaves every queue, what waited for
  // it is looked at again. Answers false when it had finished already.
  bool end(const jrecPtr& rec, int state);
  // Sends rec, and everything it waits for, before the ordinary records.
  void promote(const jrecPtr& rec);
  // rec goes back to the queue (a retry, a resend after a conflict).
  void requeue(const jrecPtr& rec);
  // rec goes in flight: counted against the limits, its path busy. The pass does this for what
  // it starts.
  void taken(const jrecPtr& rec);
  // rec's answer came: its slot is free again.
  void released(const jrec& rec);

  // One pass over the ready records: starts (with `start`) what may go now. Answers the earliest
  // time (ms since the epoch) a record held back by the clock may go, or INT64_MAX.
  int64_t pass(int64_t now, const std::function<void(const jrecPtr&)>& start);

  // No record starts before until; with savesOnly, only saves and directory creations wait.
  void holdUntil(bool savesOnly, int64_t until);
  int64_t heldUntil(bool savesOnly) const { return savesOnly ? pauseW_ : pause_; }
  int64_t resumeAt() const { return std::max(pause_, pauseW_); }

  // rec is the only unfinished record of its path.
  bool alone(const jrecPtr& rec) const;
  // The queued save `save`, alone on from, now stands at to (save->Path is already to): false
  // (and nothing changed) when it is not alone on from any more.
  bool moveAlone(const jrecPtr& save, const std::string& from);
  // The unfinished records of path, oldest first.
  std::vector<jrecPtr> chainOf(const std::string& path) const;
  bool busy(const std::string& path) const { return busy_.count(path) != 0; }

  int64_t count() const { return count_; }  // filed and unfinished
  int64_t bytes() const { return bytes_; }  // the sizes of the unfinished saves
  size_t inFlight() const { return busy_.size(); }
  // The unfinished records, in sequence order; f may stop the walk by answering false.
  void each(const std::function<bool(const jrecPtr&)>& f) const;
  std::vector<jrecPtr> unfinished() const;
  // Records filed since the oldest unfinished one, dropped ones among them included.
  size_t filed() const { return order_.size() - head_; }

 private:
  // go: rec may be sent now; wait: not before blocker has finished; later: not yet, for a
  // reason that ends with a wake or at `next` (lowered to it).
  enum class gate { go, wait, later };
  gate startable(jrec& rec, int64_t now, jrecPtr& blocker, int64_t& next);
  bool admit(const jrecPtr& rec, int64_t now, bool pri, int64_t& next,
             const std::function<void(const jrecPtr&)>& start);
  bool bursty(uint32_t pid, int64_t now);
  void park(const jrecPtr& rec, const jrecPtr& blocker);
  void unpark(const jrec* blocker);
  // A save that waits a moment for the next save of its path.
  bool lingers(const jrec& r, int64_t now) const;
  // rec leaves ready_ and lingering_.
  void unready(const jrecPtr& rec);

  // A process's change rate over the current and the previous second.
  struct rateWin {
    int64_t start = 0;
    int64_t cur = 0;
    int64_t prev = 0;
  };

  const std::function<void(const jrecPtr&)> promoted_;
  std::vector<jrecPtr> order_;  // ascending sequence numbers; entries before head_ are finished
  size_t head_ = 0;
  int64_t count_ = 0;
  int64_t bytes_ = 0;
  pathMap<std::vector<jrecPtr>> chain_;  // unfinished records per path, in insertion order
  pathMap<jrecPtr> busy_;                // the record of a path that is in flight
  std::vector<jrecPtr> bars_;            // unfinished barriers
  std::deque<jrecPtr> hotQ_;             // promoted records, in promotion order
  std::unordered_map<uint32_t, rateWin> rate_;
  pathMap<int64_t> recent_;  // when the last save of a path was filed (ms)
  int nOps_ = 0, nInline_ = 0, nBig_ = 0;
  int64_t inBytes_ = 0;
  int64_t pause_ = 0, pauseW_ = 0;  // ms since the epoch: nothing / no save starts before
  // Queued records that wait for no other one, by sequence number; the rest are parked under the
  // record they wait for, or linger until a time (lingerUntil).
  std::map<int64_t, jrecPtr> ready_;
  std::multimap<int64_t, jrecPtr> lingering_;
  std::unordered_map<const jrec*, std::vector<jrecPtr>> parked_;
};

}  // namespace lv
