// The journal's status map; app/status_writer keeps status.json current from it.
#include <ctime>

#include "base/clock.h"
#include "journal/journal.h"
#include "metadata/fs.h"

namespace lv {

// Builds a JSON snapshot of the journal under its mutex, from the scheduler's counts and records
// and the journal's own fields. Times kept in milliseconds pass through rfc3339, which drops the
// fraction and prints UTC: 1500 becomes 1970-01-01T00:00:01Z.
std::string rfc3339(int64_t ms) {
  const time_t s = static_cast<time_t>(ms / 1000);
  struct tm t;
  gmtime_r(&s, &t);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &t);
  return buf;
}

// Takes mu itself, so a caller must not already hold it.
nlohmann::json Journal::status() {
  std::lock_guard lk(mu);
  const int64_t count = sched.count();
  nlohmann::json s = {{"pending", count},
                      {"pendingBytes", sched.bytes()},
                      {"uploading", sched.inFlight()},
                      {"uploaded", uploaded},
                      {"conflicts", conflictN},
                      {"merged", merged},
                      {"refused", refused},
                      {"conflictsDir", conflicts},
                      {"lastError", lastErr},
                      {"journal", jdir}};
  // The oldest unfinished records, for -status: what is waiting, how big, since when.
  nlohmann::json waiting = nlohmann::json::array();
  // Oldest first; the size is tested after the push, so the walk ends with the record that reaches
  // the limit.
  sched.each([&](const jrecPtr& rp) {
    const jrec& r = *rp;
    waiting.push_back({{"path", r.Path}, {"op", r.Op}, {"size", r.Size}, {"at", r.At}});
    return waiting.size() < kStatusPathsMax;
  });
  if (!waiting.empty()) {
    s["pendingPaths"] = waiting;
    // With 12 pending and 5 listed this gives 7.
    s["pendingMore"] = std::max<int64_t>(0, count - static_cast<int64_t>(waiting.size()));
  }
  if (lastErrAt) s["lastErrorAt"] = rfc3339(lastErrAt);
  if (!refusedList.empty()) s["kept"] = refusedList;
  if (!replayNote.empty()) s["replay"] = replayNote;
  // The later of the two holds, so a time can show while only saves wait. Once it has passed, a
  // leftover heldWhy is not reported.
  const int64_t until = sched.resumeAt();
  if (until > nowMs()) {
    s["retryAt"] = rfc3339(until);
    if (!heldWhy.empty()) s["held"] = heldWhy;
  }
  return s;
}

}  // namespace lv
