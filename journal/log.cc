// The log: the append queue and its writer (which flushes the data files a batch names before
// writing it), the syncer's group commits, segments and compaction.
#include "journal/log.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <unordered_map>
#include <unordered_set>

#include "base/log.h"
#include "drive/counters.h"
#include "journal/frame.h"

namespace lv {

namespace {

// How long the flush of appends nobody waits for may lag behind them.
constexpr auto kLazyFlush = std::chrono::milliseconds(5);

int64_t usSince(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() -
                                                               t0)
      .count();
}

// "log-N" with N a decimal number; 0 for any other name.
int64_t segmentNumber(std::string_view name) {
  if (name.substr(0, 4) != "log-" || name.size() == 4) return 0;
  std::string_view d = name.substr(4);
  int64_t n = 0;
  auto r = std::from_chars(d.data(), d.data() + d.size(), n);
  if (r.ec != std::errc() || r.ptr != d.data() + d.size() || n <= 0) return 0;
  // The next segment takes the largest number plus one; none is ever near the top.
  return n <= kSeqMax ? n : 0;
}

}  // namespace

journalLog::journalLog(fileLayer& files, Counters* cnt, std::string jdir, std::string ddir,
                       int64_t compactFloor, snapshotFn snapshot, mayCompactFn mayCompact)
    : files_(files),
      cnt_(cnt),
      jdir_(std::move(jdir)),
      ddir_(std::move(ddir)),
      compactFloor_(compactFloor),
      snapshot_(std::move(snapshot)),
      mayCompact_(std::move(mayCompact)) {}

journalLog::~journalLog() { close(); }

void journalLog::start() { writerT_ = std::thread([this] { writer(); }); }

void journalLog::close() {
  {
    std::lock_guard<std::mutex> g(qMu_);
    qClosed_ = true;
  }
  qNotEmpty_.notify_all();
  qNotFull_.notify_all();
  if (writerT_.joinable()) writerT_.join();  // the writer ends the syncer after its last pass
  std::lock_guard<std::mutex> g(logMu_);
  if (seg_) seg_->close();
}

Result<std::vector<int64_t>> journalLog::segments() {
  auto names = files_.list(jdir_);
  if (!names) return names.err();
  std::vector<int64_t> out;
  for (auto& n : *names) {
    if (int64_t k = segmentNumber(n)) out.push_back(k);
  }
  std::sort(out.begin(), out.end());
  return out;
}

Error journalLog::compact() {
  // No flush pass meanwhile: compaction flushes the data files a pass would.
  std::lock_guard<std::mutex> pass(passMu_);
  std::lock_guard<std::mutex> lk(logMu_);
  auto frames = snapshot_();
  if (!frames) return frames.err();
  const std::string& buf = *frames;
  // The new segment names data files whose saves' frames may not be durable yet in the old one,
  // and leaves out saves whose data files went: both must be on the disk first.
  {
    std::vector<std::string> datas;
    {
      std::lock_guard<std::mutex> g(syncMu_);
      datas = dataSync_;
    }
    for (const std::string& p : datas) {
      Error e = files_.syncFile(p);
      if (e && e.errnum() != ENOENT) return e;  // gone already when its save landed
    }
    if (Error e = files_.syncDir(ddir_)) return e;
  }
  int64_t gen = gen_ + 1;
  std::string path = jdir_ + "/log-" + std::to_string(gen);
  auto out = files_.create(path);
  if (!out) return out.err();
  Error err = (*out)->write(buf);
  if (!err) err = (*out)->sync();
  if (err) {
    // A stale copy in a later segment would outrank the appends that go on in the current one.
    (*out)->close();
    files_.remove(path);
    if (Error e = files_.syncDir(jdir_)) logf("journal: removing %s failed: %v", path, e);
    return err;
  }
  // Until the new segment's entry is durable the old segments are all a crash would leave.
  if ((err = files_.syncDir(jdir_))) {
    (*out)->close();
    files_.remove(path);
    return err;
  }
  if (seg_) seg_->close();
  seg_ = std::move(*out);
  gen_ = gen;
  size_ = static_cast<int64_t>(buf.size());
  max_ = 2 * size_;
  if (auto segs = segments()) {
    bool removed = false;
    for (int64_t n : *segs) {
      if (n < gen) removed = !files_.remove(jdir_ + "/log-" + std::to_string(n)) || removed;
    }
    // An old segment that came back after a crash would bring back what was withdrawn since.
    if (removed) {
      if (Error e = files_.syncDir(jdir_)) logf("journal: removing old log segments failed: %v", e);
    }
  }
  return {};
}

Error journalLog::append(jrecPtr rec, bool sync, bool wait) {
  // A program's fsync after a save that was flushed already (the close after a COMMIT).
  if (!rec && sync && allFlushed()) return {};
  // Every save not carried inline has a data file whose entry the next flush owes.
  if (rec && rec->is(op::kWrite) && !rec->Mem) dataCreated();
  request w{std::move(rec), sync, nullptr};
  if (sync || wait) w.done = std::make_shared<oneSlot<Error>>();
  auto t0 = std::chrono::steady_clock::now();
  auto done = w.done;
  bool leads = false;
  {
    std::unique_lock<std::mutex> g(qMu_);
    qNotFull_.wait(g, [&] { return q_.size() < kQueueMax || qClosed_; });
    if (qClosed_) return Error::withErrno(EIO, "journal: closed");
    w.n = ++queuedN_;
    q_.push_back(std::move(w));
    // A caller that does not wait leaves the write to the writer.
    if (done && !writing_) leads = writing_ = true;
  }
  if (leads) {
    writeTurn();
  } else {
    qNotEmpty_.notify_one();
  }
  if (!done) return {};
  Error err = done->wait();
  cnt_->misc("us_appendWait", usSince(t0));
  return err;
}

bool journalLog::allFlushed() {
  int64_t upTo;
  {
    std::lock_guard<std::mutex> g(qMu_);
    upTo = queuedN_;
  }
  std::lock_guard<std::mutex> g(syncMu_);
  return flushedN_ >= upTo && !dataErr_ && dataSync_.empty() && !dataDirty_ && dropWait_.empty();
}

size_t journalLog::queued() {
  std::lock_guard<std::mutex> g(qMu_);
  return q_.size();
}

void journalLog::addDataSync(std::string path) {
  std::lock_guard<std::mutex> g(syncMu_);
  dataSync_.push_back(std::move(path));
  dataDirty_ = true;
}

void journalLog::dataCreated() {
  std::lock_guard<std::mutex> g(syncMu_);
  dataDirty_ = true;
}

void journalLog::removeAfterFlush(const std::string& path) {
  {
    std::lock_guard<std::mutex> g(syncMu_);
    dropWait_.push_back(path);
  }
  // Soon: the journal's files should not pile up behind rewrites of one file.
  kickSyncer(true);
}

void journalLog::kickSyncer(bool urgent) {
  {
    std::lock_guard<std::mutex> g(kickMu_);
    kicked_ = true;
    urgent_ = urgent_ || urgent;
  }
  kickCv_.notify_one();
}

void journalLog::writeTurn() {
  std::vector<request> batch;
  {
    std::lock_guard<std::mutex> g(qMu_);
    while (!q_.empty() && batch.size() < kQueueMax) {
      batch.push_back(std::move(q_.front()));
      q_.pop_front();
    }
  }
  qNotFull_.notify_all();
  const bool waited = writeBatch(batch);
  {
    std::lock_guard<std::mutex> g(qMu_);
    writing_ = false;
  }
  // The writer may be waiting for its turn with what came meanwhile.
  qNotEmpty_.notify_one();
  // A flush runs outside writing_: the next batch need not wait for it.
  flushAfterBatch(waited);
}

void journalLog::writer() {
  syncerT_ = std::thread([this] { syncer(); });
  for (;;) {
    {
      std::unique_lock<std::mutex> g(qMu_);
      qNotEmpty_.wait(g, [&] { return !writing_ && (!q_.empty() || qClosed_); });
      if (q_.empty()) break;  // closed and everything written
      writing_ = true;
    }
    writeTurn();
  }
  {
    std::lock_guard<std::mutex> g(kickMu_);
    kicked_ = true;
    syncerStop_ = true;
  }
  kickCv_.notify_one();
  syncerT_.join();
}

bool journalLog::writeBatch(std::vector<request>& batch) {
  std::string buf;
  std::vector<Error> encErr(batch.size());
  // A frame written may be on the disk after a crash, flushed or not: the data files its saves
  // name get there first, or the save would come back without its content.
  Error dirErr;
  bool dirDone = false;
  std::unordered_set<std::string> flushed;
  int64_t lastN = 0;
  for (size_t i = 0; i < batch.size(); i++) {
    lastN = std::max(lastN, batch[i].n);
    const jrecPtr& r = batch[i].rec;
    if (!r || !r->is(op::kWrite) || r->Mem) continue;
    // Larger contents were flushed by the save itself.
    if (r->Size <= kShaMax) {
      encErr[i] = files_.syncFile(data(r->Seq));
      if (!encErr[i]) flushed.insert(data(r->Seq));
    }
    if (!dirDone) {
      dirErr = files_.syncDir(ddir_);
      dirDone = true;
    }
    if (!encErr[i]) encErr[i] = dirErr;
    if (encErr[i]) logf("journal: fsync of %s failed: %v", data(r->Seq), encErr[i]);
  }
  if (dirDone && !dirErr) {
    // The flush pass owes these no second flush.
    std::lock_guard<std::mutex> g(syncMu_);
    std::erase_if(dataSync_, [&](const std::string& p) { return flushed.count(p) > 0; });
    dataDirty_ = false;
  }
  for (size_t i = 0; i < batch.size(); i++) {
    const jrecPtr& r = batch[i].rec;
    if (!r || encErr[i]) continue;
    auto f = encodeRec(*r);
    if (!f) {
      // One record that cannot be written fails alone; the rest of the batch goes on.
      encErr[i] = f.err();
      logf("journal: writing the log failed: %v", f.err());
      continue;
    }
    buf += *f;
    cnt_->misc("journal_" + r->Op);
  }
  Error werr;
  if (!buf.empty()) {
    auto t0 = std::chrono::steady_clock::now();
    werr = seg_ ? seg_->write(buf) : Error::withErrno(EIO, "journal: no open log segment");
    cnt_->misc("us_logWrite", usSince(t0));
    cnt_->misc("logWrites");
    unsynced_ = true;
    if (werr) logf("journal: writing the log failed: %v", werr);
  }
  size_ += static_cast<int64_t>(buf.size());
  // Decided before the answers go out: a caller answered may look at the log at once.
  const bool big = size_ > std::max(max_.load(), compactFloor_);
  std::vector<syncWaiter> aside;
  for (size_t i = 0; i < batch.size(); i++) {
    request& w = batch[i];
    if (!w.done) continue;
    Error e = encErr[i] ? encErr[i] : werr;
    if (!w.sync || e) {
      w.done->put(e);
    } else {
      const jrec* r = w.rec.get();
      aside.push_back(
          {std::move(w.done), r && r->is(op::kWrite) && !r->Mem ? data(r->Seq) : "", !r});
    }
  }
  {
    std::lock_guard<std::mutex> g(syncMu_);
    if (!werr) writtenN_ = std::max(writtenN_, lastN);
    for (auto& d : aside) syncWait_.push_back(std::move(d));
  }
  if (big && mayCompact_()) {
    if (Error e = compact()) logf("journal: compacting the log failed: %v", e);
  }
  return !aside.empty();
}

void journalLog::flushAfterBatch(bool waited) {
  // With nothing more to write, whoever wrote flushes itself: a lone save then costs one task
  // switch less. While the syncer is busy (or more requests wait) the syncer does it.
  bool more;
  {
    std::lock_guard<std::mutex> g(qMu_);
    more = !q_.empty();
  }
  std::unique_lock<std::mutex> pass(passMu_, std::defer_lock);
  if (!more && waited && pass.try_lock()) {
    syncPass();
  } else {
    kickSyncer(waited);
  }
}

void journalLog::syncer() {
  for (;;) {
    bool last;
    {
      std::unique_lock<std::mutex> g(kickMu_);
      kickCv_.wait(g, [&] { return kicked_; });
      // Outside passMu_: a save that wants its flush meanwhile makes it itself.
      kickCv_.wait_for(g, kLazyFlush, [&] { return urgent_ || syncerStop_; });
      kicked_ = urgent_ = false;
      last = syncerStop_;
    }
    {
      std::lock_guard<std::mutex> pass(passMu_);
      syncPass();
    }
    if (last) return;
  }
}

void journalLog::syncPass() {
  std::vector<syncWaiter> waiters;
  std::vector<std::string> datas, drops;
  bool dirToo;
  int64_t upTo;
  auto removeDrops = [&] {
    for (const std::string& p : drops) files_.remove(p);
  };
  {
    std::unique_lock<std::mutex> g(syncMu_);
    drops.swap(dropWait_);
    if (!unsynced_ && syncWait_.empty()) {
      // Everything written is durable, the records that dropped these saves too.
      g.unlock();
      removeDrops();
      return;
    }
    upTo = writtenN_;
    waiters.swap(syncWait_);
    datas.swap(dataSync_);
    unsynced_ = false;
    dirToo = dataDirty_;
    dataDirty_ = false;
  }
  cnt_->misc("journal_fsync");
  std::unordered_map<std::string, Error> dataErrs;
  for (auto& p : datas) {
    Error e = files_.syncFile(p);
    // Gone already when its save landed or was dropped.
    if (!e || e.errnum() == ENOENT) continue;
    logf("journal: fsync of %s failed: %v", p, e);
    dataErrs[p] = e;
  }
  Error err;
  {
    std::lock_guard<std::mutex> g(logMu_);
    // A directory flush costs more than a save's own; it is owed only for new data files.
    if (dirToo) err = files_.syncDir(ddir_);
    if (!err) err = seg_ ? seg_->sync() : Error::withErrno(EIO, "journal: no open log segment");
  }
  if (err) {
    logf("journal: fsync of the log failed: %v", err);
    std::lock_guard<std::mutex> g(syncMu_);
    if (dirToo) dataDirty_ = true;  // still owed
    unsynced_ = true;               // and so is the segment
    dropWait_.insert(dropWait_.end(), drops.begin(), drops.end());
  } else {
    removeDrops();
  }
  // A save waiting for its own data file hears of its flush; a failure nobody waits for goes to
  // the next pure flush request.
  std::vector<Error> ans(waiters.size(), err);
  {
    std::lock_guard<std::mutex> g(syncMu_);
    if (!err) flushedN_ = std::max(flushedN_, upTo);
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
