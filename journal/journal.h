// Journal: the write-back journal. Every change the mounted file system makes becomes a record
// (jrec) that is appended to a log on local disk before the operation returns, and is uploaded
// later by the journal's own tasks. One Journal per mount, built by openJournal (which first
// replays what an earlier run left) and kept for the life of the process.
//
// The fields are grouped by the concern that owns them: records and log files, replay, the log
// writer and syncer here; the pending-change overlay, ordering and admission, sending, refused
// saves and the entry points add theirs in the marked sections.
//
// Locks, in this order: passMu_ (one flush pass), logMu, then mu; nothing is taken while syncMu,
// qMu_ or kickMu_ is held. The journal never calls into the FS while it holds mu. Callers of
// the entry points hold no journal lock.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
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
class FS;

struct journalOptions {
  fileLayer* files = nullptr;  // null: the real file system
  Counters* cnt = nullptr;     // null: the FS's counters, or the journal's own without an FS
  // false: records are kept and never sent, and no run loop starts (tools and tests that look
  // only at the log).
  bool send = true;
  int64_t compactFloor = 64LL << 20;  // the writer compacts only past this log size
};

// One append request of the log writer: a record, or a pure flush request (rec null).
struct jw {
  jrecPtr rec;
  bool sync = false;                          // answer only after the next flush
  std::shared_ptr<oneSlot<Error>> done;       // null: nobody waits
};

class Journal {
  std::unique_ptr<Counters> ownCnt_;  // first: cnt may point at it

 public:
  Journal(FS* fs, std::string cacheDir, journalOptions opt);
  // Stops the tasks after the queued appends are written and flushed. The mount never destroys
  // its journal; tools and tests do.
  ~Journal();
  Journal(const Journal&) = delete;
  Journal& operator=(const Journal&) = delete;

  FS* const fs;  // may be null (tools and tests)
  Counters* const cnt;
  fileLayer& files;
  const bool sends;

  // --- records and log files ---
  const std::string dir;        // the cache directory
  const std::string jdir;       // dir + "/journal"
  const std::string ddir;       // jdir + "/d"
  const std::string conflicts;  // dir + "/.larkvault-conflicts"

  // journal/d/ followed by the record's sequence number.
  std::string data(const jrec& r) const;
  // Segment numbers in journal/, ascending.
  Result<std::vector<int64_t>> segments();
  // Writes every pending record into a fresh segment and deletes the older ones. Called by
  // replay before the tasks exist, and by the writer with logMu held.
  Error compact();

  // --- replay ---
  Error replay();
  std::string replayNote;  // guarded by mu once the tasks run

  // --- log writer and syncer ---
  // Appends rec (null: flush only). Without sync or wait it returns at once (blocking only while
  // the queue is full); otherwise it waits for the write or, with sync, for the flush, and
  // answers its error.
  Error appendW(jrecPtr rec, bool sync, bool wait);
  Error append(jrecPtr rec, bool sync) { return appendW(std::move(rec), sync, false); }
  // Requests waiting for the writer.
  size_t queued();
  // Adds a data file that the next flush must make durable before the segment, with its entry
  // in journal/d/.
  void addDataSync(std::string path);
  // A data file was created: the next flush makes its entry in journal/d/ durable. appendW does
  // this for every save not carried inline.
  void dataCreated();

  std::atomic<bool> unsynced{false};
  std::atomic<int64_t> transit{0};  // saves between their append and their insertion
  bool closeSync = false;           // -close-fsync; set once after opening

  std::mutex logMu;  // guards log, logGen against the syncer while compaction swaps them
  std::unique_ptr<fileOut> log;  // current segment; written only by the writer
  int64_t logGen = 0;
  int64_t logSize = 0;  // written only by the writer (and by compaction)
  int64_t logMax = 0;
  const int64_t compactFloor;

  // --- shared by every concern ---
  std::mutex mu;  // the journal mutex: guards the queues, maps and counts of every section below
  std::condition_variable cond;  // on mu; woken by every change and every 10 ms
  int64_t seq = 0;               // last sequence number handed out; guarded by mu
  // The next sequence number. With mu held.
  int64_t nextSeqLocked() { return ++seq; }

  // --- pending-change overlay (guarded by mu) ---
  int64_t memB = 0;  // inline bytes held by pending records
  // The entry a record shows, or null; called before the record is shared.
  MetaPtr metaOf(const jrecPtr& rp);

  // --- ordering, barriers and admission (guarded by mu) ---
  std::vector<jrecPtr> order;  // ascending sequence numbers; entries before head are finished
  size_t head = 0;
  int64_t count = 0;  // inserted and not finished
  int64_t bytes = 0;  // total Size of the saves among them
  // Files a new record; with mu held.
  void insert(const jrecPtr& r);
  // Ends a record with kFinished or kDropped; with mu held.
  void finishLocked(const jrecPtr& r, int st);
  // The dispatch task; returns once stopping is set.
  void run();

  // --- sending and results (guarded by mu) ---

  // --- refused saves and status ---
  // Preserves a save's content in the conflicts folder with its reason; the content file's path.
  // Takes mu only briefly.
  std::string keepRefused(const jrecPtr& r, const std::string& reason);
  std::vector<std::string> refusedList;  // guarded by mu

  // --- entry points ---

  // --- tasks ---
  std::atomic<bool> stopping{false};  // set only by the destructor
  void start();                       // writer (which starts the syncer), run loop, ticker

 private:
  void writer();
  void syncer();
  void ticker();
  void kickSyncer();
  // One flush of the data files, the data directory and the segment for everyone waiting.
  void syncPass();
  // Writes and answers one batch of requests; the writer's step.
  void writeBatch(std::vector<jw>& batch);

  // The append queue: bounded, producers block while it is full.
  static constexpr size_t kQueueMax = 4096;
  std::mutex qMu_;  // guards q_, qClosed_
  std::condition_variable qNotEmpty_, qNotFull_;
  std::deque<jw> q_;
  std::atomic<size_t> qLen_{0};  // q_.size(), for the writer to watch without the lock
  bool qClosed_ = false;

  // The syncer's one-slot wake-up.
  std::mutex kickMu_;  // guards kicked_
  std::condition_variable kickCv_;
  bool kicked_ = false;
  bool syncerStop_ = false;  // the writer has ended; one last pass, then the syncer ends

  std::mutex passMu_;  // one flush pass at a time (the syncer's, or the writer's own)
  std::mutex syncMu;  // guards syncWait, dataSync, dataDirty
  std::vector<std::shared_ptr<oneSlot<Error>>> syncWait;
  std::vector<std::string> dataSync;
  bool dataDirty = false;  // journal/d/ has entries not yet flushed

  std::thread writerT_, syncerT_, runT_, tickT_;
};

// Verifies the content of a save: its inline bytes, or the data file at path ("size mismatch",
// "checksum mismatch", "size %d, record says %d", or the stat or read error).
Error checkData(fileLayer& files, const std::string& path, const jrec& r);

// Opens the journal of cacheDir: creates journal/d/, replays, compacts, starts the tasks. An
// error leaves no journal behind.
Result<std::unique_ptr<Journal>> openJournal(FS* fs, const std::string& cacheDir,
                                             journalOptions opt = {});

}  // namespace lv
