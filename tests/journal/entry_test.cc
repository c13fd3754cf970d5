// The entry points and the sender's settle step over the simulated disk: a change is answered 0
// only once its record is in the log, a failed log write leaves no trace, and a landed save's
// data file outlives its "done" record's way to the disk.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <thread>

#include "drive/api_err.h"
#include "drive/counters.h"
#include "tests/journal/jfix.h"

namespace lv::test {
namespace {

struct entryCase {
  std::string name;
  std::function<void(realJournal&)> before;  // runs while the disk works
  std::function<int(realJournal&)> call;     // runs while the log's disk is full
};

TEST(JournalEntry, FailedLogWriteAnswersTheErrorAndLeavesNoTrace) {
  const std::string big(100000, 'b');
  const std::vector<entryCase> cases = {
      {"mkdir", nullptr,
       [](realJournal& f) {
         MetaPtr m;
         return f.port->mkdir("/d", 0755, 1, &m);
       }},
      {"symlink", nullptr,
       [](realJournal& f) {
         MetaPtr m;
         return f.port->symlink("/l", "target", &m);
       }},
      {"rmdir", nullptr, [](realJournal& f) { return f.port->rmdir("/d", *driveFile("/d")); }},
      {"unlink", nullptr, [](realJournal& f) { return f.port->unlink("/f", *driveFile("/f"), 1); }},
      {"rename", nullptr,
       [](realJournal& f) {
         MetaPtr m;
         return f.port->rename("/f", "/g", driveFile("/f"), false, 1, &m);
       }},
      {"attribute change", nullptr,
       [](realJournal& f) {
         MetaPtr m;
         return f.port->attr("/f", driveFile("/f"), 0600, 0, 0, &m);
       }},
      {"inline save", nullptr, [](realJournal& f) { return f.write("/f", "content"); }},
      {"save with a data file", nullptr, [big](realJournal& f) { return f.write("/f", big); }},
      // Changes of records already queued: the record stays as it was.
      {"unlink of a new file", [](realJournal& f) { ASSERT_EQ(f.write("/n", "new"), 0); },
       [](realJournal& f) { return f.port->unlink("/n", *f.j->pending("/n").m, 1); }},
      {"cancel", [](realJournal& f) { ASSERT_EQ(f.write("/n", "new"), 0); },
       [](realJournal& f) {
         bool local = false;
         return f.port->cancel("/n", &local);
       }},
      {"rename of a new file", [](realJournal& f) { ASSERT_EQ(f.write("/n", "new"), 0); },
       [](realJournal& f) {
         bool moved = false;
         int e = f.port->moveLocal("/n", "/m", nullptr, &moved);
         EXPECT_FALSE(moved);
         return e;
       }},
      {"mode of a queued directory",
       [](realJournal& f) {
         MetaPtr m;
         ASSERT_EQ(f.port->mkdir("/q", 0755, 1, &m), 0);
       },
       [](realJournal& f) {
         MetaPtr m;
         int e = f.port->attr("/q", f.j->pending("/q").m, 0700, 0, 0, &m);
         EXPECT_EQ(f.j->pending("/q").m->Mode, 0755u);
         return e;
       }},
  };
  for (const entryCase& c : cases) {
    SCOPED_TRACE(c.name);
    realJournal f;
    if (c.before) c.before(f);
    const auto was = f.pending();
    f.sim.failOn("write", "log-", ENOSPC);
    EXPECT_EQ(c.call(f), ENOSPC);
    EXPECT_EQ(f.pending(), was) << "a failed change is queued";
    for (const char* p : {"/d", "/l", "/f", "/g"}) {
      EXPECT_FALSE(f.j->pending(p).found) << p << " shows a failed change";
    }
    f.sim.clearFaults();
    f.reopen();
    EXPECT_EQ(f.pending(), was) << "a failed change came back after a restart";
  }
}

// A flush that fails after the frame was written: the caller hears of it, and the record is
// withdrawn in the log rather than replayed as a change nobody was promised.
TEST(JournalEntry, FailedFlushOfASaveWithdrawsIt) {
  realJournal f;
  f.j->closeSync = true;
  f.sim.failOn("sync", "log-", EIO, 1);
  EXPECT_EQ(f.write("/f", std::string(100000, 'c')), EIO);
  EXPECT_TRUE(f.pending().empty());
  f.reopen();
  EXPECT_TRUE(f.pending().empty());
}

// A refused save whose content cannot be kept aside stays in the log for the next start.
TEST(JournalEntry, RefusedSaveWhoseCopyFailsStaysInTheJournal) {
  journalSetup o;
  o.drive = true;
  realJournal f(o);
  testing::Fault refuse;
  refuse.op = "batch";
  refuse.status = 403;
  refuse.errnoName = "EACCES";
  ASSERT_FALSE(sharedDrive().setFault(refuse));
  f.sim.failOn("write", ".larkvault-conflicts", ENOSPC);
  ASSERT_EQ(f.write("/f", "refused content"), 0);
  f.land("/f");
  EXPECT_EQ(f.j->status().value("refused", int64_t{0}), 1);
  f.sim.clearFaults();
  f.reopen(false);
  EXPECT_EQ(f.pending(), std::vector<std::string>{"w /f"});
}

// The settle step of a landed save: its "done" record is written and flushed before its data
// file goes. A crash in between would otherwise leave a record without its content.
TEST(JournalEntry, LandedSaveKeepsItsDataFileUntilItsDoneIsDurable) {
  journalSetup o;
  o.drive = true;
  realJournal f(o);
  ASSERT_EQ(f.write("/f", std::string(100000, 'd')), 0);
  const std::string file = f.j->data(*f.rec("/f"));
  const size_t mark = f.sim.trace().size();
  f.land("/f");
  const auto t = f.sim.trace();
  auto at = [&](const std::string& step, std::ptrdiff_t from) {
    return std::find(t.begin() + from, t.end(), step) - t.begin();
  };
  const auto written = at("write " + kJdir + "/log-1", static_cast<std::ptrdiff_t>(mark));
  const auto flushed = at("sync " + kJdir + "/log-1", written);
  const auto removed = at("remove " + file, static_cast<std::ptrdiff_t>(mark));
  ASSERT_LT(removed, static_cast<std::ptrdiff_t>(t.size())) << "a landed save's data file stays";
  EXPECT_LT(flushed, removed) << "the data file went before its \"done\" record was durable";
  EXPECT_TRUE(pendingRecs(*f.j).empty());
  EXPECT_EQ(f.driveTree().at("/f").Hash, sha256Hex(std::string(100000, 'd')));
}

// A mode change that reaches the cache only after its file's save landed leaves an entry that
// still names that save. Renamed, the file keeps the mode the mount shows, not the one in the
// save's answer, and so does the drive after the next save.
TEST(JournalEntry, ARenameAfterALandedSaveKeepsTheModeSetSince) {
  journalSetup o;
  o.drive = true;
  realJournal f(o);
  f.fs->live = true;  // as with the change feed connected: the listing below stays
  ASSERT_FALSE(f.fs->listing(f.root).err);
  ASSERT_EQ(f.write("/t", "1"), 0);
  const MetaPtr before = f.rec("/t")->meta;  // what the cache showed while the save was away
  f.land("/t");
  ASSERT_EQ(f.driveTree().at("/t").Mode, 0644u);
  // The change was asked for before the landing showed, and reaches the cache after it.
  MetaPtr changed;
  ASSERT_EQ(f.port->attr(f.p("/t"), before, 0600u, 0, 0, &changed), 0);
  f.fs->setEntry(f.p("/t"), changed);
  f.land("/t");
  ASSERT_EQ(f.driveTree().at("/t").Mode, 0600u);

  MetaPtr moved;
  ASSERT_EQ(f.port->rename(f.p("/t"), f.p("/u"), f.lookup("/t"), false, 0, &moved), 0);
  EXPECT_EQ(moved->Mode, 0600u);
  // As the node layer shows a move.
  f.fs->delEntry(f.p("/t"));
  f.fs->setEntry(f.p("/u"), moved);
  f.land("/u");
  ASSERT_TRUE(f.lookup("/u"));
  EXPECT_EQ(f.lookup("/u")->Mode, 0600u);
  ASSERT_EQ(f.write("/u", "2"), 0);
  f.land("/u");
  const Meta got = f.driveTree().at("/u");
  EXPECT_EQ(got.Mode, 0600u);
  EXPECT_EQ(got.Hash, sha256Hex("2"));
}

}  // namespace
}  // namespace lv::test
