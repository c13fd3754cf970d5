// Journal: the write-back journal. Every change the mounted file system makes becomes a record
// (jrec) that is appended to a log on local disk before the operation returns, and is uploaded
// later by the journal's own tasks. One Journal per mount, built by openJournal (which first
// replays what an earlier run left) and kept for the life of the process.
//
// The log on disk (segments, writer, syncer, compaction) is its own part, journalLog
// (journal/log.h); the rest is grouped by the concern that owns it: replay, the pending-change
// overlay, ordering and admission, sending, refused saves and the entry points, in the marked
// sections. They meet in logThenPublish: a change is in the log before anything shows it.
//
// Locks, in this order: the log's own (see journal/log.h), then mu. The journal never calls into
// the FS while it holds mu. Callers of the entry points hold no journal lock.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <set>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "drive/one_slot.h"
#include "journal/datahold.h"
#include "journal/files.h"
#include "journal/jrec.h"
#include "journal/log.h"
#include "journal/pending.h"
#include "journal/sched.h"
#include "metadata/listing.h"
#include "metadata/tasks.h"

namespace lv {

class Batcher;
class Counters;
class DiskCache;
class FS;
class node;
class nodeFS;

// RFC 3339 in UTC with seconds, "Z" at the end.
std::string rfc3339(int64_t ms);

struct journalOptions {
  fileLayer* files = nullptr;  // null: the real file system
  Counters* cnt = nullptr;     // null: the FS's counters, or the journal's own without an FS
  // false: records are kept and never sent, and no run loop starts (tools and tests that look
  // only at the log).
  bool send = true;
  int64_t compactFloor = 64LL << 20;  // the writer compacts only past this log size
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
  Result<std::vector<int64_t>> segments() { return log_.segments(); }
  // Writes every pending record into a fresh segment and deletes the older ones. Called by
  // replay before the tasks exist, and by the writer; mu is taken only to copy what the
  // records' frames need.
  Error compact() { return log_.compact(); }
  bool compacting_ = false;         // guarded by mu; inline contents of landed saves stay
  std::vector<jrecPtr> memLater_;   // guarded by mu; contents to let go once compaction ends
  // The fields a record's frame carries (and movedAt), without the inline content.
  static jrec logFields(const jrec& r);

  // --- replay ---
  Error replay();
  std::string replayNote;  // guarded by mu once the tasks run

  // --- the log (journal/log.h) ---
  // Appends rec (null: flush only); see journalLog::append.
  Error appendW(jrecPtr rec, bool sync, bool wait) { return log_.append(std::move(rec), sync, wait); }
  Error append(jrecPtr rec, bool sync) { return appendW(std::move(rec), sync, false); }
  size_t queued() { return log_.queued(); }
  void addDataSync(std::string path) { log_.addDataSync(std::move(path)); }
  void dataCreated() { log_.dataCreated(); }
  int64_t logGen() const { return log_.gen(); }
  int64_t logSize() const { return log_.size(); }
  int64_t logMax() const { return log_.max(); }

  std::atomic<int64_t> transit{0};  // saves between their append and their insertion
  bool closeSync = false;           // -close-fsync; set once after opening

  // --- shared by every concern ---
  std::mutex mu;  // the journal mutex: guards the queues, maps and counts of every section below
  std::condition_variable cond;  // on mu; woken (wakeLocked) by every change
  // Wakes everyone waiting on cond, the run loop included; with mu held.
  void wakeLocked() {
    wakes_++;
    cond.notify_all();
  }
  int64_t seq = 0;               // last sequence number handed out; guarded by mu
  // The next sequence number. With mu held.
  int64_t nextSeqLocked() { return ++seq; }

  // --- what sending needs besides the FS; set before the node layer mounts. The run loop
  // admits nothing until nf is set, so set it last, with startSending.
  Batcher* batch = nullptr;
  DiskCache* cache = nullptr;  // may stay null: landed contents are not cached
  std::atomic<nodeFS*> nf{nullptr};
  void startSending(nodeFS* f);

  // --- pending-change overlay ---
  pendingIndex index;  // guarded by mu
  int64_t memB = 0;    // inline bytes held by pending records; guarded by mu

  // The entry a record shows, or null; called before the record is shared.
  MetaPtr metaOf(const jrecPtr& rp);
  // The index's answers; these take mu themselves.
  entryAns pending(const std::string& path);
  bool hasUnder(const std::string& dir);
  bool localDir(const std::string& dir);
  // dir's "md" record has not finished.
  bool madeHere(const std::string& dir);
  int64_t mark();
  // Brings a listing of dir fetched after mark() gave gen up to date; FS::mu may be held.
  void overlay(const std::string& dir, Listing& entries, int64_t gen);
  // Inline bytes of a pending save; none when the record holds none (any more).
  std::optional<size_t> readMem(const jrec& rec, std::span<char> buf, int64_t off);
  // A directory's temporary inode number, the same for the life of the process.
  static uint64_t dirIno(const std::string& path);

  // --- ordering, barriers and admission (journal/sched.h) ---
  // Guarded by mu. Promotions reach the Batcher, so that a promoted item in it goes first.
  scheduler sched{[this](const jrecPtr& r) { bumped(r); }};
  void bumped(const jrecPtr& r);
  // Files a new record: the scheduler takes it, the index shows it; with mu held.
  void insert(const jrecPtr& r);
  // Ends a record with kFinished or kDropped; with mu held. signal false: the caller closes
  // the record's done itself, once it has shown the outcome.
  void finishLocked(const jrecPtr& r, int st, bool signal = true);
  // With mu held: sends rec (and what it waits for) first; sends it back to the queue (a retry,
  // a resend after a conflict).
  void promote(const jrecPtr& rec);
  void requeueLocked(const jrecPtr& rec);
  // The dispatch task; returns once stopping is set.
  void run();
  // Without mu; each returns once the records it names have finished and, for a caller that
  // goes on to change the drive directly, the log holds their landings durably: a landing lost
  // with a crash would send its change again behind that caller's. landedOnly: the changes
  // need only be on the drive.
  void waitPath(const std::string& path, bool landedOnly = false);
  void waitUnder(const std::string& dir, bool landedOnly = false);
  void waitDeps(const std::string& from, const std::string& to);
  // After a wait (waited): the landings it waited for are made durable.
  void landingsDurable(bool waited);
  // Waits until nothing is pending or the time is up, then flushes the log; the records and
  // bytes left.
  std::pair<int64_t, int64_t> drain(std::chrono::milliseconds timeout);

  // --- sending and results (guarded by mu) ---
  pathMap<std::pair<int64_t, int64_t>> own;  // path -> (base of our save, version it got)
  int fails = 0;
  std::string heldWhy;  // "full", "quota", "key", "rate" or empty
  int64_t uploaded = 0, conflictN = 0, merged = 0, refused = 0;
  std::string lastErr;
  int64_t lastErrAt = 0;
  // A send task's work; the results settle with mu taken inside.
  void send(const jrecPtr& rec);
  // Cuts the pieces of a save handed over by a stage while it waits to be sent (held: a hold on
  // its data file, so that the stage cannot take it back meanwhile).
  void cutAhead(const jrecPtr& rec, const jrecPtr& held);
  void sendOp(const jrecPtr& rec);
  // Small saves and directory creations go to the Batcher together.
  void sendMany(const std::vector<jrecPtr>& recs);
  void result(const jrecPtr& rec, MetaPtr m, Error err, std::optional<std::string> sent);
  // Entered with lk (on mu) held; releases it.
  void opResult(const jrecPtr& rec, MetaPtr m, Error err, std::unique_lock<std::mutex>& lk);
  // The one settle step, entered with lk (on mu) held once rec's answer is known: rec finishes
  // in memory; when op is given its "done" or "x" is appended and waited for (lk released): an
  // "x" until it is durable, a "done" until it is written. Then show runs without journal locks
  // so that the caches take the outcome (written: the record got to the log), then rec's data
  // file goes (ownsData, and only once the log is flushed), and last rec's waiters wake.
  void settle(const jrecPtr& rec, std::optional<std::string_view> op, bool ownsData,
              std::unique_lock<std::mutex>& lk, const std::function<void(bool written)>& show);
  // The settle step's log half, entered with lk held after rec was finished in memory: appends
  // `op` (a "done" or an "x") for rec, releases lk and waits until that record is written, or
  // with sync durable; the error says whether it got there.
  Error logSettled(const jrecPtr& rec, std::string_view op, std::unique_lock<std::mutex>& lk,
                   bool sync);
  // Results between their finish in memory and their durable record, by ticket, and the last
  // ticket handed out; guarded by mu.
  std::set<int64_t> settleTickets_;
  int64_t settleTicket_ = 0;
  // Before a move is sent: every landing finished in memory so far has its record in the log,
  // and so has the move; the flush's error otherwise. Takes mu.
  Error durableBeforeMove();
  // Landed saves whose data files are still there; guarded by mu.
  std::set<int64_t> landedFiles_;
  // With mu held.
  // adds: the record adds data (a save or a directory creation), which a full drive holds.
  bool retry(const Error& err, const std::string& what, bool adds);
  void noteErr(const std::string& msg);

  // When the data files of dropped saves go: after the next flush, which makes the record that
  // dropped the save durable.
  dataHolds holds{files, [this](const std::string& p) { log_.removeAfterFlush(p); }};

  // --- refused saves and status ---
  // Preserves a save's content in the conflicts folder with its reason; the content file's path,
  // or why the content could not be kept. Takes mu only briefly.
  Result<std::string> keepRefused(const jrecPtr& r, const std::string& reason);
  // Stores the content of save seq (mem, or its data file moved) with a sidecar; the content
  // file's path. path is empty and at 0 when they are not known. *failed (when given): why the
  // content could not be kept.
  std::string keepIn(int64_t seq, const std::string& path, const std::string& reason, int64_t at,
                     int64_t size, std::optional<std::string> mem, Error* failed = nullptr);
  std::vector<std::string> refusedList;  // guarded by mu
  // The status map, consistent in itself (built under mu). Besides the counters it lists the
  // oldest kStatusPathsMax unfinished records ("pendingPaths": path, op, size, at in ms) and how
  // many more there are ("pendingMore").
  static constexpr size_t kStatusPathsMax = 20;
  nlohmann::json status();

  // --- the one way a change enters the journal ---
  // Appends rec (flushed first when sync) and only then runs publish with mu held: publish files
  // and shows the change, and the run loop is woken after it. On a failed append publish never
  // runs, a withdrawal of rec is appended in case its frame reached the log all the same, and
  // the error is returned; *withdrawn (when given) says whether that withdrawal was written.
  // Compaction waits while a record is between its append and its publication. Called without
  // journal locks; rec is not shared yet.
  Error logThenPublish(const jrecPtr& rec, bool sync, const std::function<void()>& publish,
                       bool* withdrawn = nullptr);

  // --- entry points (callers hold no journal lock; a node's mu may be held) ---
  // Each answers only once its record is in the log; an error (the log write's) leaves nothing
  // queued, shown or sent.
  // The staged content of n (its mu held) becomes the save of path: 0, ENOSPC or EIO. durable
  // (or -close-fsync) waits for the flush too.
  int write(node& n, const std::string& path, bool durable = false);
  // over: the entry at `to` the move replaces, or null.
  Error moveLocal(const std::string& from, const std::string& to, const MetaPtr& over,
                  bool* moved);
  // Drops what is queued for path; *local: what it dropped was a file that existed only here.
  Error cancel(const std::string& path, bool* local);
  // gone: the entry removed, when the caller knows it. A replayed delete checks that the drive
  // still has that entry (its id) at the path.
  Error unlink(const std::string& path, uint32_t pid, const Meta* gone = nullptr);
  Result<MetaPtr> rename(const std::string& from, const std::string& to, const MetaPtr& src,
                         bool bar, uint32_t pid);
  Result<MetaPtr> mkdir(const std::string& path, uint32_t mode, uint32_t pid);
  Result<MetaPtr> symlink(const std::string& path, const std::string& target);
  Error rmdir(const std::string& path, const Meta* gone = nullptr);
  // False when the creation of path has left the journal, or its withdrawal could not be logged.
  bool rmdirLocal(const std::string& path);
  Result<MetaPtr> attr(const std::string& path, const MetaPtr& cur, std::optional<uint32_t> mode,
                       int64_t mtime, int64_t atime);
  // Makes everything appended so far durable.
  Error flush() { return appendW(nullptr, true, true); }

  // --- tasks ---
  std::atomic<bool> stopping{false};  // set only by the destructor
  void start();                       // writer (which starts the syncer), run loop

 private:
  // With mu held.
  jrecPtr newRecLocked(std::string_view op, const std::string& path);
  // Withdraws r, queued and pinned (moving) by the caller, who holds lk: the "x" is logged
  // first, then r ends. Releases lk. On a failed log write r stays queued, unpinned.
  Error withdraw(const jrecPtr& r, bool sync, std::unique_lock<std::mutex>& lk);
  // The index shows rec; the queued saves it replaces are dropped.
  void showLocked(const jrecPtr& rec);
  bool brandNewLocked(const jrecPtr& r);
  void noteGoneLocked(jrec& r, const Meta* gone);
  // The drive's entry that m stands for: m itself when nothing local is pending in it, the
  // drive's answer when the record it shows has landed, null while it is only local.
  MetaPtr drivesOwnLocked(const MetaPtr& m);
  void startSend(const jrecPtr& rec);
  nlohmann::json commitHeader(const jrec& rec);
  // The batch item of a small save or directory creation; null when the record settled.
  std::shared_ptr<bItem> itemFor(const jrecPtr& rec);
  // A record of rec's path landed as m: the queued saves behind it follow that file.
  void adoptId(const jrecPtr& rec, const Meta& m);
  std::vector<jrecPtr> fastOut_;  // admitted in this pass, for sendMany; guarded by mu
  uint64_t wakes_ = 0;  // counts wakeLocked calls; guarded by mu
  // The frames of the pending records, for compaction; takes mu.
  Result<std::string> pendingFrames();

  std::thread runT_;

  // The log. After the fields it is made from; closed by the destructor once no task can append.
  journalLog log_;

  // Sends run as tasks: chunked saves and direct requests on many workers, small saves into the
  // Batcher and batch results on few. Last, so that they go first: a running task locks the
  // mutexes above.
  taskGroup tasks_;
  taskQueue slowQ_{tasks_, 40};
  taskQueue fastQ_{tasks_, 8};
  // Batch results: each waits for its record's flush (group commit), so many wait together and
  // none holds up the batches being made.
  taskQueue resultQ_{tasks_, 64};
};

// Verifies the content of a save: its inline bytes, or the data file at path ("size mismatch",
// "checksum mismatch", "size %d, record says %d", or the stat or read error).
Error checkData(fileLayer& files, const std::string& path, const jrec& r);

// Opens the journal of cacheDir: creates journal/d/, replays, compacts, starts the tasks. An
// error leaves no journal behind.
Result<std::unique_ptr<Journal>> openJournal(FS* fs, const std::string& cacheDir,
                                             journalOptions opt = {});

}  // namespace lv
