/*
 * Gives callers the last stored usage at once; when a refresh is due, one background task fetches
 * it, so new numbers show only in a later call.
 */
#include "fsops/usage.h"

#include "drive/api_err.h"

namespace lv {

usageAns usageCache::get(const fetcher& f) {
  std::lock_guard lk(mu);
  if (!busy && !denied && clock::now() >= next) {
    busy = true;
    tasks_.go([this, f] {
      auto r = f();
      std::lock_guard lk(mu);
      // Counted from the end of the fetch, failed ones included.
      next = clock::now() + every_;
      busy = false;
      if (r.ok()) {
        used = r->used;
        limit = r->limit;
        have = true;
      } else if (const apiErr* e = asApiErr(r.err()); e && (e->status == 403 || e->status == 404)) {
        denied = true;
      }
    });
  }
  return {used, limit, have};
}

bool usageCache::deniedForGood() {
  std::lock_guard lk(mu);
  return denied;
}

}  // namespace lv
