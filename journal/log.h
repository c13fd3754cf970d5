// journalLog: the journal's log on disk. Segments "log-N" in journal/ hold the records' frames;
// data files of saves not carried inline live in journal/d/. Every append goes through one
// bounded queue and is written a whole batch with one write call (after flushing the data files
// the batch names): by the writer task, or by a caller that waits for its append while nobody
// else writes (it spares the two task switches of a hand-off and back). Flushes are group
// commits: one pass flushes the data files owed, the data directory and the segment for every
// waiter that arrived before it began, run by whoever wrote the batch when nothing more is
// queued, else by the syncer task, which lets a moment pass first when nobody waits. A flush
// with nothing new since the last one costs nothing. Compaction writes the pending records
// (from the snapshot the owner hands it) into a fresh segment and deletes the older ones.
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
  // journal/d/) and deletes the older ones. Before start (replay), or by the holder of writing_
  // after a batch.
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
    int64_t n = 0;                         // its place in the order of the queue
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
  // urgent: someone waits for the flush; otherwise the syncer lets a moment pass first, so that
  // a run of appends nobody waits for costs one flush, not one each.
  void kickSyncer(bool urgent);
  // One flush of the data files, the data directory and the segment for everyone waiting.
  void syncPass();
  // Writes one batch, answers those that do not wait for the flush and sets the others aside
  // for it, then compacts when the log is past its mark: the writer's step, or a waiting
  // caller's (writeTurn). Only the holder of writing_ calls it. True when some wait for the flush.
  bool writeBatch(std::vector<request>& batch);
  // One turn of whoever set writing_ (the writer, or a waiting caller with its own request
  // queued): takes what is queued, writes it, gives writing_ back, then flushes as needed.
  void writeTurn();
  // After a batch, without writing_: flushes at once for those waiting, or leaves the flush to
  // the syncer.
  void flushAfterBatch(bool waited);
  // Whether every request queued before the call is on stable storage, with no failure or
  // removal owed.
  bool allFlushed();

  fileLayer& files_;
  Counters* const cnt_;
  const std::string jdir_, ddir_;
  const int64_t compactFloor_;
  const snapshotFn snapshot_;
  const mayCompactFn mayCompact_;

  std::mutex logMu_;               // guards seg_, gen_ against the syncer while compaction swaps
  std::unique_ptr<fileOut> seg_;   // current segment; written only by the holder of writing_
  std::atomic<int64_t> gen_{0};
  std::atomic<int64_t> size_{0};  // written only by the holder of writing_ (and by compaction)
  std::atomic<int64_t> max_{0};
  std::atomic<bool> unsynced_{false};

  // The append queue: bounded, producers block while it is full.
  static constexpr size_t kQueueMax = 4096;
  std::mutex qMu_;  // guards q_, qClosed_, writing_, queuedN_
  std::condition_variable qNotEmpty_, qNotFull_;
  std::deque<request> q_;
  bool qClosed_ = false;
  // Whoever holds it (the writer, or a caller in lead) alone writes the segment and changes
  // seg_, gen_, size_ and max_.
  bool writing_ = false;
  int64_t queuedN_ = 0;  // requests queued so far (request::n of the last)

  // The syncer's one-slot wake-up.
  std::mutex kickMu_;  // guards kicked_, urgent_, syncerStop_
  std::condition_variable kickCv_;
  bool kicked_ = false;
  bool urgent_ = false;
  bool syncerStop_ = false;  // the writer has ended; one last pass, then the syncer ends

  std::mutex passMu_;  // one flush pass at a time (the syncer's, or the writer's own)
  std::mutex syncMu_;  // guards syncWait_, dataSync_, dataDirty_, dataErr_, dropWait_,
                      // writtenN_, flushedN_
  std::vector<syncWaiter> syncWait_;
  std::vector<std::string> dataSync_;
  Error dataErr_;           // a data file's failed flush nobody has heard of yet
  bool dataDirty_ = false;  // journal/d/ has entries not yet flushed
  std::vector<std::string> dropWait_;  // data files to remove once the log is flushed
  // The last request (request::n) written, and the last that a flush of this process covered
  // (-1 before the first), so that a flush with nothing new to flush is free.
  int64_t writtenN_ = 0, flushedN_ = -1;

  std::thread writerT_, syncerT_;
};

}  // namespace lv
