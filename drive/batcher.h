// Queues "mkdir" and "commit" items and sends them to the drive in "batch" requests of up to 500
// items or 4 MiB of data, with at most `max` requests in flight on the normal lanes plus two lanes
// that carry only priority items. Every item gets its own result through `after` (called first,
// in item order, on the sending thread) and `done`. Normal items wait while an urgent upload runs
// (API::urgent > 0). The Batcher's mutex is a leaf: no callback runs under it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/error.h"
#include "drive/meta.h"
#include "drive/one_slot.h"

namespace lv {

class API;
class Counters;

// Items queued or in flight and the bytes they carry.
struct bLoad {
  int64_t items = 0;
  int64_t bytes = 0;
  int64_t sending = 0;  // of which in a request now
};

struct bRes {
  MetaPtr m;  // null on error
  Error err;
};

struct bItem {
  nlohmann::json hdr;  // the item's JSON object; always has "op"
  std::string data;    // bytes carried after the header; may be empty
  std::shared_ptr<oneSlot<bRes>> done;                       // optional
  std::function<void(const MetaPtr&, const Error&)> after;  // optional; runs before done is filled
  bool pri = false;  // guarded by the Batcher's mutex once the item is added
};
using bItemPtr = std::shared_ptr<bItem>;

inline constexpr size_t kBatchMaxItems = 500;
inline constexpr size_t kBatchMaxData = 4 << 20;
inline constexpr size_t kBatchBulkBody = 256 << 10;  // larger normal batches go on the bulk client

// Removes a batch from the head of q: the first item, then more while fewer than 500 are taken
// and the data so far plus the next item's stays within 4 MiB.
std::vector<bItemPtr> takeBatch(std::deque<bItemPtr>& q);
// The request body: header length (big-endian u32), {"items":[hdr...]}, the items' data.
std::string encodeBatchBody(const std::vector<bItemPtr>& items);
// One result per item, or the error every item gets (unusable answer, wrong number of results).
Result<std::vector<bRes>> decodeBatchAnswer(std::string_view body, size_t items);

class Batcher {
 public:
  Batcher(API* api, Counters* cnt, int max = 8);
  // Waits for batches being sent; items still queued fail with "batcher closed".
  ~Batcher();
  Batcher(const Batcher&) = delete;
  Batcher& operator=(const Batcher&) = delete;

  // Queues an item; returns at once.
  void add(bItemPtr it);
  // Queues items together, so that they can share batches; returns at once.
  void addAll(const std::vector<bItemPtr>& items);
  // Queues a priority item and waits for its result. (The operation is "do"; that is a keyword.)
  Result<MetaPtr> doItem(nlohmann::json hdr, std::string data);
  // Moves a queued normal item to the priority queue; an item already sent stays where it is.
  void bump(const bItemPtr& it);
  // Waits until no "mkdir" item is queued or in flight.
  void drainDirs();
  // Waits while a directory above path (a proper ancestor) is queued or in flight as "mkdir".
  void waitAbove(const std::string& path);
  // Starts as many batches as the lanes allow (used when the last urgent upload ends).
  void kick();
  bLoad load();
  // Waits until no item is queued or in flight, or until timeout has passed; answers what is
  // left. A zero timeout answers at once.
  bLoad drain(std::chrono::nanoseconds timeout);

  API* const api;
  Counters* const cnt;
  const int max;

 private:
  struct job {
    std::vector<bItemPtr> items;
    bool hot;   // on a priority-only lane
    bool bulk;  // may go on the bulk client
    int dirs;   // "mkdir" items among them
  };
  // Files one item in its queue, its load and its directory; with mu held.
  void queueLocked(bItemPtr it);
  void finishedLocked(const job& j);
  void kickLocked();
  void startLocked(std::deque<bItemPtr>& from, bool hot);
  void worker();
  void send(job& j);

  std::mutex mu;  // guards everything below
  std::deque<bItemPtr> q;   // normal queue, arrival order
  std::deque<bItemPtr> hq;  // priority queue, arrival order
  int inflight = 0;         // batches on the normal lanes
  int hotIn = 0;            // batches on the two priority-only lanes
  int64_t dirs = 0;         // "mkdir" items queued or in flight
  std::multiset<std::string> dirPaths;  // their paths
  std::condition_variable idle;  // a batch with "mkdir" items, or the last batch, finished
  bLoad load_;                   // every item from add until its results are out
  std::condition_variable empty_;  // load_.items dropped to 0

  std::deque<job> jobs_;  // batches taken, waiting for a worker
  std::condition_variable work_;
  std::vector<std::thread> workers_;
  int idleWorkers_ = 0;
  bool stop_ = false;
};

}  // namespace lv
