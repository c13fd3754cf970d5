// journalLog: the journal's log on disk. Segments "log-N" in journal/ hold the records' frames;
// data files of saves not carried inline live in journal/d/. Every append goes through one
// bounded queue to one writer task, which flushes the data files the batch names, then writes
// the whole batch with one write call. Flushes are
// group commits: one pass flushes the data files owed, the data directory and the segment for
// every waiter that arrived before it began, run by the writer itself when nothing more is
// queued, else by the syncer task. Compaction writes the pending records (from the snapshot the
// owner hands it) into a fresh segment and deletes the older ones.
//
// Thread-safe. Locks, in this order: passMu_ (one flush pass), logMu_, then whatever the
// snapshot takes (the journal mutex); qMu_, syncMu_ and kickMu_ are leaves. Callers of append
// hold none of them. The log never calls into the file system's core.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "drive/one_slot.h"
#include "journal/files.h"
#include "journal/jrec.h"

namespace lv {

class Counters;

class journalLog {
 public:
  // The frames of every pending record, for a fresh segment. Called by compaction with logMu_
  // held.
  using snapshotFn = std::function<Result<std::string>()>;
  // Whether compaction may run now (no record between its append and its publication).
  using mayCompactFn = std::function<bool()>;

  journalLog(fileLayer& files, Counters* cnt, std::string jdir, std::string ddir,
             int64_t compactFloor, snapshotFn snapshot, mayCompactFn mayCompact);
  // Writes and flushes what is queued, then ends the tasks.
  ~journalLog();
  journalLog(const journalLog&) = delete;
  journalLog& operator=(const journalLog&) = delete;

  // Segment numbers in journal/, ascending.
  Result<std::vector<int64_t>> segments();
  // The segment replay found last; before start.
  void resumeAt(int64_t gen) { gen_ = gen; }
  // Writes every pending record into a fresh segment (after flushing the data files owed and
  // journal/d/) and deletes the older ones. Before start (replay), or on the writer task.
  Error compact();
  void start();  // the writer, which starts the syncer
  // Writes what is queued, flushes it and ends the tasks; appends after it fail with EIO.
  void close();

  // Appends rec (null: flush only). Without sync or wait it returns at once (blocking only while
  // the queue is full); otherwise it waits for the write or, with sync, for the flush, and
  // answers its error.
  Error append(jrecPtr rec, bool sync, bool wait);
  // Requests waiting for the writer.
  size_t queued();
  // A data file that the next flush must make durable before the segment, with its entry in
  // journal/d/.
  void addDataSync(std::string path);
  // A data file was created: the next flush makes its entry in journal/d/ durable. append does
  // this for every save not carried inline.
  void dataCreated();
  // Removes the data file of a dropped save after the next flush, which makes the record that
  // dropped it durable (a save replaces a queued one before its own frame is flushed).
  void removeAfterFlush(const std::string& path);

  // The current segment's number, its size and the size past which the writer compacts (twice
  // the size of the last compaction's segment, at least the floor).
  int64_t gen() const { return gen_; }
  int64_t size() const { return size_; }
  int64_t max() const { return max_; }

  std::string data(int64_t seq) const { return ddir_ + "/" + std::to_string(seq); }

 private:
  // One append request: a record, or a pure flush request (rec null).
  struct request {
    jrecPtr rec;
    bool sync = false;                     // answer only after the next flush
    std::shared_ptr<oneSlot<Error>> done;  // null: nobody waits
  };
  // A caller waiting for the next flush: a failed flush of a data file reaches the save that owns
  // it, or else the next pure flush request (a program's fsync).
  struct syncWaiter {
    std::shared_ptr<oneSlot<Error>> done;
    std::string data;   // the data file of the waiting save, or empty
    bool pure = false;  // a flush request without a record
  };

  void writer();
  void syncer();
  void kickSyncer();
  // One flush of the data files, the data directory and the segment for everyone waiting.
  void syncPass();
  // Writes and answers one batch of requests; the writer's step.
  void writeBatch(std::vector<request>& batch);

  fileLayer& files_;
  Counters* const cnt_;
  const std::string jdir_, ddir_;
  const int64_t compactFloor_;
  const snapshotFn snapshot_;
  const mayCompactFn mayCompact_;

  std::mutex logMu_;               // guards seg_, gen_ against the syncer while compaction swaps
  std::unique_ptr<fileOut> seg_;   // current segment; written only by the writer
  std::atomic<int64_t> gen_{0};
  std::atomic<int64_t> size_{0};  // written only by the writer (and by compaction)
  std::atomic<int64_t> max_{0};
  std::atomic<bool> unsynced_{false};

  // The append queue: bounded, producers block while it is full.
  static constexpr size_t kQueueMax = 4096;
  std::mutex qMu_;  // guards q_, qClosed_
  std::condition_variable qNotEmpty_, qNotFull_;
  std::deque<request> q_;
  bool qClosed_ = false;

  // The syncer's one-slot wake-up.
  std::mutex kickMu_;  // guards kicked_, syncerStop_
  std::condition_variable kickCv_;
  bool kicked_ = false;
  bool syncerStop_ = false;  // the writer has ended; one last pass, then the syncer ends

  std::mutex passMu_;  // one flush pass at a time (the syncer's, or the writer's own)
  std::mutex syncMu_;  // guards syncWait_, dataSync_, dataDirty_, dataErr_, dropWait_
  std::vector<syncWaiter> syncWait_;
  std::vector<std::string> dataSync_;
  Error dataErr_;           // a data file's failed flush nobody has heard of yet
  bool dataDirty_ = false;  // journal/d/ has entries not yet flushed
  std::vector<std::string> dropWait_;  // data files to remove once the log is flushed

  std::thread writerT_, syncerT_;
};

}  // namespace lv
