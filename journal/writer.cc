// The log writer and the syncer: every append goes through one queue and one writer task, which
// writes a whole batch with one write call; the syncer flushes data files, the data directory and
// the segment once per pass for any number of waiters (group commit).
#include <cerrno>
#include <chrono>
#include <unordered_map>

#include "base/log.h"
#include "drive/counters.h"
#include "journal/frame.h"
#include "journal/journal.h"

namespace lv {

namespace {

int64_t usSince(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() -
                                                               t0)
      .count();
}

}  // namespace

Error Journal::appendW(jrecPtr rec, bool sync, bool wait) {
  // Every save not carried inline has a data file whose entry the next flush owes.
  if (rec && rec->is(op::kWrite) && !rec->Mem) dataCreated();
  jw w{std::move(rec), sync, nullptr};
  if (sync || wait) w.done = std::make_shared<oneSlot<Error>>();
  auto t0 = std::chrono::steady_clock::now();
  auto done = w.done;
  {
    std::unique_lock<std::mutex> g(qMu_);
    qNotFull_.wait(g, [&] { return q_.size() < kQueueMax || qClosed_; });
    if (qClosed_) return Error::withErrno(EIO, "journal: closed");
    q_.push_back(std::move(w));
  }
  qNotEmpty_.notify_one();
  if (!done) return {};
  Error err = done->wait();
  cnt->misc("us_appendWait", usSince(t0));
  return err;
}

size_t Journal::queued() {
  std::lock_guard<std::mutex> g(qMu_);
  return q_.size();
}

void Journal::addDataSync(std::string path) {
  std::lock_guard<std::mutex> g(syncMu);
  dataSync.push_back(std::move(path));
  dataDirty = true;
}

void Journal::dataCreated() {
  std::lock_guard<std::mutex> g(syncMu);
  dataDirty = true;
}

void Journal::kickSyncer() {
  {
    std::lock_guard<std::mutex> g(kickMu_);
    kicked_ = true;
  }
  kickCv_.notify_one();
}

void Journal::writer() {
  syncerT_ = std::thread([this] { syncer(); });
  std::vector<jw> batch;
  for (;;) {
    {
      std::unique_lock<std::mutex> g(qMu_);
      qNotEmpty_.wait(g, [&] { return !q_.empty() || qClosed_; });
      if (q_.empty()) break;  // closed and everything written
      while (!q_.empty() && batch.size() < kQueueMax) {
        batch.push_back(std::move(q_.front()));
        q_.pop_front();
      }
      }
    qNotFull_.notify_all();
    writeBatch(batch);
    batch.clear();
  }
  {
    std::lock_guard<std::mutex> g(kickMu_);
    kicked_ = true;
    syncerStop_ = true;
  }
  kickCv_.notify_one();
  syncerT_.join();
}

void Journal::writeBatch(std::vector<jw>& batch) {
  std::string buf;
  std::vector<Error> encErr(batch.size());
  for (size_t i = 0; i < batch.size(); i++) {
    const jrecPtr& r = batch[i].rec;
    if (!r) continue;
    auto f = encodeRec(*r);
    if (!f) {
      // One record that cannot be written fails alone; the rest of the batch goes on.
      encErr[i] = f.err();
      logf("journal: writing the log failed: %v", f.err());
      continue;
    }
    buf += *f;
    cnt->misc("journal_" + r->Op);
  }
  Error werr;
  if (!buf.empty()) {
    auto t0 = std::chrono::steady_clock::now();
    werr = log ? log->write(buf) : Error::withErrno(EIO, "journal: no open log segment");
    cnt->misc("us_logWrite", usSince(t0));
    cnt->misc("logWrites");
    unsynced = true;
    if (werr) logf("journal: writing the log failed: %v", werr);
  }
  logSize += static_cast<int64_t>(buf.size());
  // Decided before the answers go out: a caller answered may look at the log at once.
  const bool big = logSize > std::max(logMax, compactFloor);
  std::vector<syncWaiter> aside;
  for (size_t i = 0; i < batch.size(); i++) {
    jw& w = batch[i];
    if (!w.done) continue;
    Error e = encErr[i] ? encErr[i] : werr;
    if (!w.sync || e) {
      w.done->put(e);
    } else {
      const jrec* r = w.rec.get();
      aside.push_back({std::move(w.done), r && r->is(op::kWrite) && !r->Mem ? data(*r) : "", !r});
    }
  }
  if (!aside.empty()) {
    std::lock_guard<std::mutex> g(syncMu);
    for (auto& d : aside) syncWait.push_back(std::move(d));
  }
  // With nothing more to write, the writer flushes itself: a lone save then costs one task
  // switch less. While the syncer is busy (or more requests wait) the syncer does it.
  bool more;
  {
    std::lock_guard<std::mutex> g(qMu_);
    more = !q_.empty();
  }
  std::unique_lock<std::mutex> pass(passMu_, std::defer_lock);
  if (!more && !aside.empty() && pass.try_lock()) {
    syncPass();
    pass.unlock();
  } else {
    kickSyncer();
  }
  if (big && transit.load() == 0) {
    std::lock_guard<std::mutex> g(logMu);
    if (Error e = compact()) logf("journal: compacting the log failed: %v", e);
  }
}

void Journal::syncer() {
  for (;;) {
    bool last;
    {
      std::unique_lock<std::mutex> g(kickMu_);
      kickCv_.wait(g, [&] { return kicked_; });
      kicked_ = false;
      last = syncerStop_;
    }
    {
      std::lock_guard<std::mutex> pass(passMu_);
      syncPass();
    }
    if (last) return;
  }
}

void Journal::syncPass() {
  std::vector<syncWaiter> waiters;
  std::vector<std::string> datas;
  bool dirToo;
  {
    std::lock_guard<std::mutex> g(syncMu);
    if (!unsynced && syncWait.empty()) return;
    waiters.swap(syncWait);
    datas.swap(dataSync);
    unsynced = false;
    dirToo = dataDirty;
    dataDirty = false;
  }
  cnt->misc("journal_fsync");
  std::unordered_map<std::string, Error> dataErrs;
  for (auto& p : datas) {
    Error e = files.syncFile(p);
    // Gone already when its save landed or was dropped.
    if (!e || e.errnum() == ENOENT) continue;
    logf("journal: fsync of %s failed: %v", p, e);
    dataErrs[p] = e;
  }
  Error err;
  {
    std::lock_guard<std::mutex> g(logMu);
    // A directory flush costs more than a save's own; it is owed only for new data files.
    if (dirToo) err = files.syncDir(ddir);
    if (!err) err = log ? log->sync() : Error::withErrno(EIO, "journal: no open log segment");
  }
  if (err) {
    logf("journal: fsync of the log failed: %v", err);
    if (dirToo) {
      std::lock_guard<std::mutex> g(syncMu);
      dataDirty = true;  // still owed
    }
  }
  // A save waiting for its own data file hears of its flush; a failure nobody waits for goes to
  // the next pure flush request.
  std::vector<Error> ans(waiters.size(), err);
  {
    std::lock_guard<std::mutex> g(syncMu);
    for (size_t i = 0; i < waiters.size(); i++) {
      auto it = waiters[i].data.empty() ? dataErrs.end() : dataErrs.find(waiters[i].data);
      if (it == dataErrs.end()) continue;
      if (!ans[i]) ans[i] = it->second;
      dataErrs.erase(it);
    }
    if (!dataErrs.empty() && !dataErr_) dataErr_ = dataErrs.begin()->second;
    for (size_t i = 0; i < waiters.size() && dataErr_; i++) {
      if (!waiters[i].pure) continue;
      if (!ans[i]) ans[i] = dataErr_;
      dataErr_ = {};
    }
  }
  for (size_t i = 0; i < waiters.size(); i++) waiters[i].done->put(ans[i]);
}

}  // namespace lv
