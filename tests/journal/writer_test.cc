// The log writer and the syncer: group commit, who is answered when, the bounded queue, and
// what happens when the disk refuses a write or a flush.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <thread>

#include "base/log.h"
#include "drive/counters.h"
#include "fsops/node.h"
#include "metadata/fs.h"
#include "tests/journal/jfix.h"

namespace lv::test {
namespace {

// Holds calls of one kind on paths containing `within` until released. Armed before the
// journal opens (the file system's hook is set once).
class gate {
 public:
  gate(std::string kind, std::string within) : kind_(std::move(kind)), within_(std::move(within)) {}
  void check(const std::string& k, const std::string& p) {
    if (k != kind_ || p.find(within_) == std::string::npos) return;
    std::unique_lock<std::mutex> g(mu_);
    if (!armed_) return;
    held_++;
    cv_.notify_all();
    cv_.wait(g, [&] { return open_; });
  }
  void arm() {
    std::lock_guard<std::mutex> g(mu_);
    armed_ = true;
  }
  void waitHeld(int n = 1) {
    std::unique_lock<std::mutex> g(mu_);
    cv_.wait(g, [&] { return held_ >= n; });
  }
  void release() {
    std::lock_guard<std::mutex> g(mu_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  const std::string kind_, within_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool armed_ = false;
  int held_ = 0;
  bool open_ = false;
};

int64_t misc(Journal& j, const std::string& name) {
  std::lock_guard<std::mutex> g(j.cnt->mu);
  auto it = j.cnt->Misc.find(name);
  return it == j.cnt->Misc.end() ? 0 : it->second;
}

void waitQueued(Journal& j, size_t n) {
  while (j.queued() < n) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

std::vector<std::string> traceSince(simFiles& sim, size_t from) {
  auto t = sim.trace();
  return {t.begin() + static_cast<std::ptrdiff_t>(from), t.end()};
}

TEST(JournalWriter, FlushRequestOnAnIdleJournalFlushes) {
  simFiles sim;
  auto j = mustOpen(sim);
  size_t mark = sim.trace().size();
  ASSERT_FALSE(j->appendW(nullptr, true, false));
  // journal/d/ has no new entry: its flush is not owed.
  EXPECT_EQ(traceSince(sim, mark), std::vector<std::string>{"sync " + kJdir + "/log-1"});
  EXPECT_EQ(misc(*j, "journal_fsync"), 1);
  // A save whose content its writer flushed itself (no addDataSync) still needs its data
  // file's entry made durable.
  jrec big = w(50, "/huge", "", false);
  big.Size = kShaMax + 1;
  big.Sha.clear();
  mark = sim.trace().size();
  ASSERT_FALSE(j->appendW(std::make_shared<jrec>(big), true, false));
  EXPECT_EQ(traceSince(sim, mark),
            (std::vector<std::string>{"syncDir " + kDdir, "write " + kJdir + "/log-1",
                                      "sync " + kJdir + "/log-1"}));
}

// An attribute record nobody inserts, for the log alone.
jrecPtr bare(int64_t seq, const std::string& path) {
  auto r = std::make_shared<jrec>(opRec("at", path));
  r->Seq = seq;
  return r;
}

TEST(JournalWriter, FlushWithNothingNewSinceTheLastCostsNoFlush) {
  simFiles sim;
  auto j = mustOpen(sim);
  ASSERT_FALSE(j->appendW(bare(100, "/a"), true, true));
  size_t mark = sim.trace().size();
  const int64_t flushes = misc(*j, "journal_fsync");
  // The program's close after its COMMIT: what it wrote is on stable storage already.
  ASSERT_FALSE(j->appendW(nullptr, true, true));
  EXPECT_EQ(traceSince(sim, mark), std::vector<std::string>{});
  EXPECT_EQ(misc(*j, "journal_fsync"), flushes);
  // Something new: flushed before the answer, by this flush or the syncer's.
  ASSERT_FALSE(j->appendW(bare(101, "/b"), false, true));
  ASSERT_FALSE(j->appendW(nullptr, true, true));
  EXPECT_EQ(traceSince(sim, mark),
            (std::vector<std::string>{"write " + kJdir + "/log-1", "sync " + kJdir + "/log-1"}));
}

// A caller that waits writes its own record while nobody else writes: a hand-off to the writer
// task and back costs more than the write.
TEST(JournalWriter, WaitingCallerWritesItsOwnRecordWhenNobodyElseWrites) {
  simFiles sim;
  auto j = mustOpen(sim);
  std::mutex mu;
  std::vector<std::thread::id> writers;
  sim.onStep([&](const std::string& k, const std::string& p) {
    if (k != "write" || p.find("log-") == std::string::npos) return;
    std::lock_guard<std::mutex> g(mu);
    writers.push_back(std::this_thread::get_id());
  });
  ASSERT_FALSE(j->appendW(bare(100, "/a"), false, true));
  ASSERT_FALSE(j->appendW(bare(101, "/b"), true, true));
  std::lock_guard<std::mutex> g(mu);
  EXPECT_EQ(writers, (std::vector<std::thread::id>(2, std::this_thread::get_id())));
}

// A frame written may be on the disk after a crash whether or not it was flushed: its data file
// and that file's entry get there before it is written.
TEST(JournalWriter, DataFilesThenTheirDirectoryThenTheSegment) {
  realJournal f;
  f.j->closeSync = true;
  size_t mark = f.sim.trace().size();
  ASSERT_EQ(f.write("/big", std::string(100000, 'b')), 0);
  auto t = traceSince(f.sim, mark);
  std::string df = f.j->data(*f.rec("/big"));
  EXPECT_EQ(t, (std::vector<std::string>{"create " + df, "write " + df, "syncFile " + df,
                                         "syncDir " + kDdir, "write " + kJdir + "/log-1",
                                         "sync " + kJdir + "/log-1"}));
}

TEST(JournalWriter, GroupCommitAndWhoIsAnsweredWhen) {
  simFiles sim;
  gate writes("write", "log-"), flushes("sync", "log-");
  sim.onStep([&](const std::string& k, const std::string& p) {
    writes.check(k, p);
    flushes.check(k, p);
  });
  journalSetup o;
  o.files = &sim;
  realJournal f(o);
  Journal* j = f.j.get();
  // A program's close, then one that flushes as an fsync does.
  auto quickSave = [&](std::string p, std::string c) { return f.write(p, c); };
  auto durableSave = [&](std::string p, std::string c) {
    int e = f.write(p, c);
    return e ? e : f.port->sync();
  };
  writes.arm();
  auto first = std::async(std::launch::async, [&] { return quickSave("/1", "one"); });
  writes.waitHeld();
  // Queued while the writer is busy: both go out with the next single write.
  auto quick = std::async(std::launch::async, [&] { return quickSave("/2", "two"); });
  auto durable = std::async(std::launch::async, [&] { return durableSave("/3", "three"); });
  waitQueued(*j, 2);
  // A record nobody waits for never blocks its caller.
  jrec at = opRec("at", "/4");
  at.Seq = 100;
  EXPECT_FALSE(j->append(std::make_shared<jrec>(at), false));

  flushes.arm();
  writes.release();
  ASSERT_EQ(first.get(), 0);
  ASSERT_EQ(quick.get(), 0);  // answered after the write, while the flush is held
  flushes.waitHeld();
  EXPECT_EQ(durable.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  flushes.release();
  ASSERT_EQ(durable.get(), 0);
  // The flush request of the durable save is written with the batch after it.
  EXPECT_EQ(misc(*j, "logWrites"), 2);
  EXPECT_EQ(misc(*j, "journal_w"), 3);
  EXPECT_EQ(misc(*j, "journal_at"), 1);
  // The durable save was still waiting when the 50 ms check above gave up.
  EXPECT_GE(misc(*j, "us_appendWait"), 50'000);
}

TEST(JournalWriter, ACloseIsNotKeptBehindAFlushItDoesNotNeed) {
  simFiles sim;
  gate flushes("sync", "log-");
  sim.onStep([&](const std::string& k, const std::string& p) { flushes.check(k, p); });
  journalSetup o;
  o.files = &sim;
  realJournal f(o);
  flushes.arm();
  // A program's save and fsync: the flush is held, by whoever runs it.
  auto durable = std::async(std::launch::async, [&] {
    int e = f.write("/1", "one");
    return e ? e : f.port->sync();
  });
  flushes.waitHeld();
  // A close needs only its write: answered meanwhile (behind the flush, this test would hang).
  ASSERT_EQ(f.write("/2", "two"), 0);
  flushes.release();
  ASSERT_EQ(durable.get(), 0);
}

TEST(JournalWriter, ProducersWaitWhileTheQueueIsFull) {
  simFiles sim;
  gate writes("write", "log-");
  sim.onStep([&](const std::string& k, const std::string& p) { writes.check(k, p); });
  auto j = mustOpen(sim);
  writes.arm();
  auto rec = [](int64_t seq) {
    auto r = std::make_shared<jrec>(opRec("at", "/x"));
    r->Seq = seq;
    return r;
  };
  ASSERT_FALSE(j->append(rec(1), false));
  writes.waitHeld();
  for (int i = 0; i < 4096; i++) ASSERT_FALSE(j->append(rec(2 + i), false));
  std::atomic<bool> in{false};
  std::thread late([&] {
    j->append(rec(5000), false);
    in = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(in);
  EXPECT_EQ(j->queued(), 4096u);
  writes.release();
  late.join();
  ASSERT_FALSE(j->appendW(nullptr, true, true));
  EXPECT_EQ(parseLog(sim.content(kJdir + "/log-1")).recs.size(), 4098u);
}

TEST(JournalWriter, NoCompactionWhileASaveIsInTransit) {
  simFiles sim;
  gate writes("write", "log-");
  sim.onStep([&](const std::string& k, const std::string& p) { writes.check(k, p); });
  journalSetup o;
  o.files = &sim;
  o.compactFloor = 1;
  realJournal f(o);
  Journal* j = f.j.get();
  auto mkdir = [&](const std::string& p) {
    MetaPtr m;
    return f.port->mkdir(p, 0755, 1, &m);
  };
  j->transit++;
  for (int i = 0; i < 5; i++) ASSERT_EQ(mkdir("/d" + std::to_string(i)), 0);
  // The writer decides on a batch after its answers; only once it has taken up the next record
  // is that decision surely made while the save was still in transit.
  writes.arm();
  auto last = std::async(std::launch::async, [&] { return mkdir("/last"); });
  writes.waitHeld();
  EXPECT_EQ(j->logGen(), 1);
  EXPECT_FALSE(sim.exists(kJdir + "/log-2"));
  j->transit--;
  writes.release();
  ASSERT_EQ(last.get(), 0);
  // The entry point held its own record in transit until answered; compaction follows the next
  // batch's answers (a flush with nothing new makes no batch), before its caller goes on.
  ASSERT_FALSE(j->appendW(bare(1000, "/x"), false, true));
  EXPECT_EQ(j->logGen(), 2);
  EXPECT_FALSE(sim.exists(kJdir + "/log-1"));
  EXPECT_EQ(parseLog(sim.content(kJdir + "/log-2")).recs.size(), 6u);
  EXPECT_EQ(j->logMax(), 2 * j->logSize());
}

TEST(JournalWriter, FailedCompactionKeepsAppendingToTheCurrentSegment) {
  journalSetup o;
  o.compactFloor = 1;
  realJournal f(o);
  Journal* j = f.j.get();
  simFiles& sim = f.sim;
  sim.failOn("create", "log-2", ENOSPC, 1);
  LogCapture logs;
  MetaPtr m;
  ASSERT_EQ(f.port->mkdir("/a", 0755, 1, &m), 0);
  // Compaction follows a batch's answers (not the mkdir's: it holds its record in transit until
  // answered); a later batch's answer comes after it. (A flush with nothing new makes no batch.)
  ASSERT_FALSE(j->appendW(bare(1000, "/b"), false, true));
  ASSERT_FALSE(j->appendW(bare(1001, "/c"), false, true));
  EXPECT_EQ(logs.countContaining("journal: compacting the log failed: "), 1);
  EXPECT_EQ(j->logGen(), 2);  // tried again after the next batch
  EXPECT_EQ(parseLog(sim.content(kJdir + "/log-2")).recs.size(), 1u);
}

// A disk that refuses: the caller sees the errno, the journal keeps working, and nothing that
// was acknowledged before is lost, also across a power cut right after.
TEST(JournalWriter, RefusedWritesAndFlushes) {
  struct tc {
    const char* name;
    const char* kind;
    std::string within;
    int err;
    size_t partial;
    std::string logged;
    bool inl = true;
  };
  std::vector<tc> cases = {
      {"disk full on the write", "write", "log-", ENOSPC, 0, "journal: writing the log failed: "},
      {"disk full half way", "write", "log-", ENOSPC, 20, "journal: writing the log failed: "},
      {"I/O error on the write", "write", "log-", EIO, 0, "journal: writing the log failed: "},
      {"I/O error on the flush", "sync", "log-", EIO, 0, "journal: fsync of the log failed: "},
      // The data file's entry is flushed before the frame that names it is written.
      {"data directory flush fails", "syncDir", kDdir, EIO, 0, "journal: fsync of " + kDdir + "/",
       false},
  };
  const std::string big(100000, 'a');
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    simFiles sim;
    std::vector<std::string> acked;
    {
      journalSetup o;
      o.files = &sim;
      realJournal f(o);
      f.j->closeSync = true;
      for (int i = 0; i < 3; i++) {
        const std::string p = "/ok" + std::to_string(i);
        ASSERT_EQ(f.write(p, "before " + std::to_string(i)), 0);
        acked.push_back(p);
      }
      sim.failOn(c.kind, c.within, c.err, 1, c.partial);
      LogCapture logs;
      EXPECT_EQ(f.write("/refused", c.inl ? "refused content" : big), c.err);
      EXPECT_EQ(logs.countContaining(c.logged), 1);
      ASSERT_EQ(f.write("/after", big + "after"), 0);
      acked.push_back("/after");
      sim.crashAt(sim.steps() + 1);
    }
    sim.reboot(7);
    auto j = openSim(sim);
    ASSERT_TRUE(j.ok()) << j.err().text();
    std::vector<std::string> paths;
    for (auto& r : pendingRecs(**j)) {
      if (r->Path != "/refused") paths.push_back(r->Path);
    }
    EXPECT_EQ(paths, acked);
  }
}

TEST(JournalWriter, RecordThatCannotBeWrittenFailsAlone) {
  realJournal f;
  auto bad = std::make_shared<jrec>(w(1, "/not\xffutf8", "x"));
  EXPECT_EQ(f.j->appendW(bad, true, true).errnum(), EILSEQ);
  EXPECT_EQ(f.write("/not\xffutf8", "x"), EIO);
  ASSERT_EQ(f.write("/fine", "x"), 0);
}

TEST(JournalWriter, ClosingWritesWhatIsQueued) {
  simFiles sim;
  {
    auto j = mustOpen(sim);
    for (int i = 0; i < 100; i++) {
      auto r = std::make_shared<jrec>(opRec("md", "/d" + std::to_string(i)));
      r->Seq = i + 1;
      j->append(r, false);
    }
  }
  EXPECT_EQ(parseLog(sim.content(kJdir + "/log-1")).recs.size(), 100u);
}

TEST(JournalWriter, SaveWhosePredecessorLandsWhileItIsLoggedIsNoLongerNew) {
  simFiles sim;
  journalSetup o;
  o.files = &sim;
  realJournal f(o);
  Journal& j = *f.j;
  ASSERT_EQ(f.write("/f", "one"), 0);
  const jrecPtr prev = f.rec("/f");
  ASSERT_TRUE(prev);
  {
    std::lock_guard<std::mutex> g(j.mu);
    prev->state = kInFlight;
  }
  // The first save lands while the second one's frame is being written.
  std::atomic<bool> armed{true};
  sim.onStep([&](const std::string& k, const std::string& p) {
    if (k != "write" || p.find("log-") == std::string::npos || !armed.exchange(false)) return;
    auto up = std::make_shared<Meta>();
    up->ID = 42;
    up->Version = 1;
    std::lock_guard<std::mutex> g(j.mu);
    prev->up = up;
    j.finishLocked(prev, kFinished);
  });
  ASSERT_EQ(f.write("/f", "two"), 0);
  EXPECT_FALSE(armed);
  bool moved = true;
  ASSERT_FALSE(j.moveLocal("/f", "/g", nullptr, &moved));
  EXPECT_FALSE(moved) << "a rename must reach the drive, which has the file";
}

}  // namespace
}  // namespace lv::test
