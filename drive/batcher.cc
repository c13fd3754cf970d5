/*
 * Groups queued items into batch requests, sends them on its own threads and hands each item its
 * result. Items wait in a normal or a priority queue until a lane is free; a batch taken off a
 * queue becomes a job, which a worker sends with mu released. Afterwards the worker lowers the
 * counts and fills the freed lanes, so one batch ending can start the next. The counts cover an
 * item from queueing until its callbacks have run, and the waiting calls rest on them.
 */
#include "drive/batcher.h"

#include "drive/json_in.h"

#include <algorithm>

#include "base/log.h"
#include "drive/api.h"
#include "drive/api_err.h"
#include "drive/counters.h"

namespace lv {

namespace {

// Asked of the same item when it is queued, taken and finished, so "op" and "path" must not change
// in between, or dirs and dirPaths would not return to empty.
bool isMkdir(const bItem& it) {
  auto op = it.hdr.find("op");
  return op != it.hdr.end() && op->is_string() && *op == "mkdir";
}

std::string pathOf(const bItem& it) {
  auto p = it.hdr.find("path");
  return p != it.hdr.end() && p->is_string() ? p->get<std::string>() : std::string();
}

// "/a" is above "/a/b" but not above "/ab", where the character after the prefix is 'b', nor above
// itself, as path must be longer.
bool isAbove(const std::string& dir, const std::string& path) {
  return path.size() > dir.size() && path.compare(0, dir.size(), dir) == 0 &&
         (dir == "/" || path[dir.size()] == '/');
}

bRes itemResult(const nlohmann::json& r) {
  if (!r.is_object()) return {nullptr, Error::msg("batch: result is not an object")};
  int status = 0;
  if (auto s = r.find("status"); s != r.end() && s->is_number_integer()) status = s->get<int>();
  // Without a status of its own the result says nothing about the item: an unreadable answer.
  if (status < 100 || status > 599) return {nullptr, Error::msg("batch: result without a status")};
  if (status == 200) {
    nlohmann::json m = r;
    m.erase("status");
    m.erase("missing");
    auto d = decodeMeta(m);
    if (!d) return {nullptr, d.err().wrap("batch")};
    return {std::make_shared<const Meta>(std::move(d.value())), Error()};
  }
  std::string name;
  if (auto e = r.find("errno"); e != r.end() && e->is_string()) name = e->get<std::string>();
  std::vector<std::string> missing;
  if (auto ms = r.find("missing"); ms != r.end() && ms->is_array()) {
    for (auto& k : *ms) {
      if (k.is_string()) missing.push_back(k.get<std::string>());
    }
  }
  return {nullptr, refusal(status, std::move(name), {}, std::move(missing))};
}

}  // namespace

// The first item is taken whatever its size, so one above 4 MiB travels alone instead of blocking
// the queue. With 3, 2 and 1 MiB queued the batch stops after the first, since 3 + 2 > 4; the 1
// MiB item does not overtake.
std::vector<bItemPtr> takeBatch(std::deque<bItemPtr>& q) {
  std::vector<bItemPtr> out;
  if (q.empty()) return out;
  size_t data = q.front()->data.size();
  out.push_back(std::move(q.front()));
  q.pop_front();
  while (!q.empty() && out.size() < kBatchMaxItems && data + q.front()->data.size() <= kBatchMaxData) {
    data += q.front()->data.size();
    out.push_back(std::move(q.front()));
    q.pop_front();
  }
  return out;
}

std::string encodeBatchBody(const std::vector<bItemPtr>& items) {
  nlohmann::json arr = nlohmann::json::array();
  size_t data = 0;
  for (auto& it : items) {
    arr.push_back(it->hdr);
    data += it->data.size();
  }
  // Names are checked before they get here; should one slip through, a sender thread must not
  // die of it.
  std::string hdr = nlohmann::json{{"items", std::move(arr)}}.dump(
      -1, ' ', false, nlohmann::json::error_handler_t::replace);
  std::string body;
  body.reserve(4 + hdr.size() + data);
  uint32_t n = static_cast<uint32_t>(hdr.size());
  // High byte first on any machine: a header of 300 bytes gives 00 00 01 2C.
  body += static_cast<char>(n >> 24);
  body += static_cast<char>(n >> 16);
  body += static_cast<char>(n >> 8);
  body += static_cast<char>(n);
  body += hdr;
  for (auto& it : items) body += it->data;
  return body;
}

Result<std::vector<bRes>> decodeBatchAnswer(std::string_view body, size_t items) {
  auto j = parseWire(body);
  if (!j.is_object()) return Error::msg("batch: answer is not a JSON object");
  auto r = j.find("results");
  size_t got = 0;
  if (r != j.end() && !r->is_null()) {
    if (!r->is_array()) return Error::msg("batch: \"results\" is not a list");
    got = r->size();
  }
  // Results match items by position alone, so a wrong count makes the whole answer unusable. A
  // missing or null list counts as 0 results. A single unreadable result, by contrast, fails just
  // its own item.
  if (got != items) return Error::msg(strf("batch: %d results for %d items", got, items));
  std::vector<bRes> out;
  out.reserve(items);
  for (size_t i = 0; i < got; i++) out.push_back(itemResult((*r)[i]));
  return out;
}

// Without at least one normal lane, normal items would never be sent.
Batcher::Batcher(API* api_, Counters* cnt_, int max_) : api(api_), cnt(cnt_), max(max_ < 1 ? 1 : max_) {}

Batcher::~Batcher() {
  {
    std::lock_guard<std::mutex> g(mu);
    stop_ = true;
    work_.notify_all();
  }
  // Workers need mu to finish, so it is not held here. With stop_ set no batch is started and no
  // thread added to workers_, but a job already in jobs_ is still sent.
  for (auto& w : workers_) w.join();
  // Nobody will send these any more; fail them rather than leave a waiter hanging.
  std::vector<bItemPtr> left(q.begin(), q.end());
  left.insert(left.end(), hq.begin(), hq.end());
  for (auto& j : jobs_) left.insert(left.end(), j.items.begin(), j.items.end());
  Error closed = Error::msg("batcher closed");
  for (auto& it : left) {
    if (it->after) it->after(nullptr, closed);
    if (it->done) it->done->put({nullptr, closed});
  }
}

void Batcher::queueLocked(bItemPtr it) {
  if (isMkdir(*it)) {
    dirs++;
    dirPaths.insert(pathOf(*it));
  }
  load_.items++;
  load_.bytes += static_cast<int64_t>(it->data.size());
  (it->pri ? hq : q).push_back(std::move(it));
}

void Batcher::add(bItemPtr it) {
  std::lock_guard<std::mutex> g(mu);
  queueLocked(std::move(it));
  kickLocked();
}

// Kicks once, after the last item: with free lanes, eight separate add calls could leave as eight
// requests, while eight small items queued here share one.
void Batcher::addAll(const std::vector<bItemPtr>& items) {
  std::lock_guard<std::mutex> g(mu);
  for (const auto& it : items) queueLocked(it);
  kickLocked();
}

Result<MetaPtr> Batcher::doItem(nlohmann::json hdr, std::string data) {
  auto it = std::make_shared<bItem>();
  it->hdr = std::move(hdr);
  it->data = std::move(data);
  it->pri = true;
  it->done = std::make_shared<oneSlot<bRes>>();
  auto done = it->done;
  add(std::move(it));
  bRes r = done->wait();
  if (r.err) return r.err;
  return r.m;
}

void Batcher::bump(const bItemPtr& it) {
  std::lock_guard<std::mutex> g(mu);
  if (it->pri) return;
  it->pri = true;
  auto pos = std::find(q.begin(), q.end(), it);
  if (pos == q.end()) return;
  q.erase(pos);
  hq.push_back(it);
  kickLocked();
}

void Batcher::drainDirs() {
  std::unique_lock<std::mutex> g(mu);
  idle.wait(g, [&] { return dirs == 0; });
}

void Batcher::waitAbove(const std::string& path) {
  std::unique_lock<std::mutex> g(mu);
  idle.wait(g, [&] {
    // Paths sort their ancestors first, so only the entries before path can be above it.
    for (auto it = dirPaths.begin(); it != dirPaths.end() && *it < path; ++it) {
      if (isAbove(*it, path)) return false;
    }
    return true;
  });
}

void Batcher::kick() {
  std::lock_guard<std::mutex> g(mu);
  kickLocked();
}

bLoad Batcher::load() {
  std::lock_guard<std::mutex> g(mu);
  return load_;
}

bLoad Batcher::drain(std::chrono::nanoseconds timeout) {
  std::unique_lock<std::mutex> g(mu);
  empty_.wait_for(g, timeout, [&] { return load_.items == 0; });
  return load_;
}

// Priority batches fill their own two lanes first, then normal lanes; normal items get what is
// left. With max 8, all lanes free and 1,200 small priority items, 500 and 500 take the priority
// lanes, 200 a normal one, and seven remain for q.
void Batcher::kickLocked() {
  if (stop_) return;
  while (!hq.empty() && hotIn < 2) {
    hotIn++;
    startLocked(hq, true);
  }
  while (inflight < max) {
    // Items held back here are looked at again only at the next kickLocked, so the end of the last
    // urgent upload has to call kick.
    if (hq.empty() && (q.empty() || api->urgent.load() > 0)) break;
    inflight++;
    startLocked(hq.empty() ? q : hq, false);
  }
}

void Batcher::startLocked(std::deque<bItemPtr>& from, bool hot) {
  job j;
  j.items = takeBatch(from);
  j.hot = hot;
  // from must not be empty. A batch comes from one queue, so its first item speaks for the rest.
  j.bulk = !j.items.front()->pri;
  j.dirs = 0;
  for (auto& it : j.items) j.dirs += isMkdir(*it) ? 1 : 0;
  jobs_.push_back(std::move(j));
  // Each idle worker takes one job; start a thread for any job none of them will take.
  if (jobs_.size() > static_cast<size_t>(idleWorkers_)) {
    // idleWorkers_ still counts a worker that was notified but has not woken, hence the comparison
    // with the number of jobs. With one idle worker and two new jobs, the first wakes it and the
    // second gets a new thread.
    workers_.emplace_back([this] { worker(); });
  } else {
    work_.notify_one();
  }
}

void Batcher::worker() {
  std::unique_lock<std::mutex> g(mu);
  for (;;) {
    while (jobs_.empty() && !stop_) {
      idleWorkers_++;
      work_.wait(g);
      idleWorkers_--;
    }
    if (jobs_.empty()) return;  // stopping
    job j = std::move(jobs_.front());
    jobs_.pop_front();
    int64_t n = static_cast<int64_t>(j.items.size()), bytes = 0;
    for (auto& it : j.items) bytes += static_cast<int64_t>(it->data.size());
    load_.sending += n;
    g.unlock();
    send(j);
    g.lock();
    // Lowered only after send has run the callbacks, so drain reaching 0 means they are over. A
    // waiter on done can wake earlier and still find its item counted.
    load_.sending -= n;
    load_.items -= n;
    load_.bytes -= bytes;
    if (load_.items == 0) empty_.notify_all();
    finishedLocked(j);
    kickLocked();
  }
}

void Batcher::finishedLocked(const job& j) {
  (j.hot ? hotIn : inflight)--;
  dirs -= j.dirs;
  for (const auto& it : j.items) {
    if (!isMkdir(*it)) continue;
    auto at = dirPaths.find(pathOf(*it));
    // Erasing by iterator removes one entry. Erasing by value would drop all equal paths, and with
    // two mkdirs of "/a" under way waitAbove("/a/b") could return after the first.
    if (at != dirPaths.end()) dirPaths.erase(at);
  }
  if (j.dirs > 0 || (hotIn == 0 && inflight == 0)) idle.notify_all();
}

void Batcher::send(job& j) {
  std::string body = encodeBatchBody(j.items);
  cnt->misc("batchItems", static_cast<int64_t>(j.items.size()));
  // Priority batches stay on the normal client at any size.
  bool bulk = j.bulk && body.size() > kBatchBulkBody;
  Answer a = api->callOn(bulk, "POST", "batch", Query{}, body);

  std::vector<bRes> res;
  Error all = a.err;
  if (!all) {
    auto d = decodeBatchAnswer(a.body, j.items.size());
    if (d) {
      res = std::move(d.value());
    } else {
      all = d.err();
    }
  }
  if (all) res.assign(j.items.size(), bRes{nullptr, all});
  for (size_t i = 0; i < j.items.size(); i++) {
    bItem& it = *j.items[i];
    if (it.after) it.after(res[i].m, res[i].err);
    if (it.done) it.done->put(res[i]);
  }
}

}  // namespace lv
