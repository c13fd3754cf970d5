// The entry points and the sender's settle step over the simulated disk: a change is answered 0
// only once its record is in the log, a failed log write leaves no trace, and a landed save's
// data file outlives its "done" record's way to the disk.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <thread>

#include "drive/api_err.h"
#include "drive/counters.h"
#include "fsops/node.h"
#include "journal/port.h"
#include "metadata/fs.h"
#include "tests/journal/jfix.h"

namespace lv::test {
namespace {

// A journal over the simulated disk with an FS of no drive, as the node layer meets it.
struct entryFix {
  simFiles sim;
  Counters cnt;
  FS fs{nullptr, &cnt, fsOptions{0, {}, {}}};
  std::unique_ptr<Journal> j;
  std::unique_ptr<journalPort> port;

  entryFix() { reopen(); }
  void reopen() {
    port.reset();
    j.reset();
    journalOptions o;
    o.files = &sim;
    o.send = false;
    auto r = openJournal(&fs, kDir, o);
    ASSERT_TRUE(r.ok()) << r.err().text();
    j = std::move(*r);
    port = std::make_unique<journalPort>(j.get());
  }
  // Saves content at path through the real entry point.
  int write(const std::string& path, const std::string& content) {
    node n(nullptr);
    n.stage = std::make_unique<stageFile>("/nonexistent");
    if (n.stage->WriteAt(content, 0).err) return EIO;
    return port->write(n, path);
  }
  std::vector<std::string> pending() {
    std::vector<std::string> out;
    for (auto& r : pendingRecs(*j)) out.push_back(r->Op + " " + r->Path);
    return out;
  }
};

MetaPtr driveFile(const std::string& path) {
  auto m = std::make_shared<Meta>();
  m->Path = path;
  m->Kind = "f";
  m->ID = 77;
  m->Version = 3;
  m->Mode = 0644;
  return m;
}

struct entryCase {
  std::string name;
  std::function<void(entryFix&)> before;  // runs while the disk works
  std::function<int(entryFix&)> call;     // runs while the log's disk is full
};

TEST(JournalEntry, FailedLogWriteAnswersTheErrorAndLeavesNoTrace) {
  const std::string big(100000, 'b');
  const std::vector<entryCase> cases = {
      {"mkdir", nullptr,
       [](entryFix& f) {
         MetaPtr m;
         return f.port->mkdir("/d", 0755, 1, &m);
       }},
      {"symlink", nullptr,
       [](entryFix& f) {
         MetaPtr m;
         return f.port->symlink("/l", "target", &m);
       }},
      {"rmdir", nullptr, [](entryFix& f) { return f.port->rmdir("/d"); }},
      {"unlink", nullptr, [](entryFix& f) { return f.port->unlink("/f", 1); }},
      {"rename", nullptr,
       [](entryFix& f) {
         MetaPtr m;
         return f.port->rename("/f", "/g", driveFile("/f"), false, 1, &m);
       }},
      {"attribute change", nullptr,
       [](entryFix& f) {
         MetaPtr m;
         return f.port->attr("/f", driveFile("/f"), 0600, 0, 0, &m);
       }},
      {"inline save", nullptr, [](entryFix& f) { return f.write("/f", "content"); }},
      {"save with a data file", nullptr, [big](entryFix& f) { return f.write("/f", big); }},
      // Changes of records already queued: the record stays as it was.
      {"unlink of a new file", [](entryFix& f) { ASSERT_EQ(f.write("/n", "new"), 0); },
       [](entryFix& f) { return f.port->unlink("/n", 1); }},
      {"cancel", [](entryFix& f) { ASSERT_EQ(f.write("/n", "new"), 0); },
       [](entryFix& f) {
         bool local = false;
         return f.port->cancel("/n", &local);
       }},
      {"rename of a new file", [](entryFix& f) { ASSERT_EQ(f.write("/n", "new"), 0); },
       [](entryFix& f) {
         bool moved = false;
         int e = f.port->moveLocal("/n", "/m", nullptr, &moved);
         EXPECT_FALSE(moved);
         return e;
       }},
      {"mode of a queued directory",
       [](entryFix& f) {
         MetaPtr m;
         ASSERT_EQ(f.port->mkdir("/q", 0755, 1, &m), 0);
       },
       [](entryFix& f) {
         MetaPtr m;
         int e = f.port->attr("/q", f.j->pending("/q").m, 0700, 0, 0, &m);
         EXPECT_EQ(f.j->pending("/q").m->Mode, 0755u);
         return e;
       }},
  };
  for (const entryCase& c : cases) {
    SCOPED_TRACE(c.name);
    entryFix f;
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
  entryFix f;
  f.j->closeSync = true;
  f.sim.failOn("sync", "log-", EIO, 1);
  EXPECT_EQ(f.write("/f", std::string(100000, 'c')), EIO);
  EXPECT_TRUE(f.pending().empty());
  f.reopen();
  EXPECT_TRUE(f.pending().empty());
}

// A refused save whose content cannot be kept aside stays in the log for the next start.
TEST(JournalEntry, RefusedSaveWhoseCopyFailsStaysInTheJournal) {
  entryFix f;
  ASSERT_EQ(f.write("/f", "refused content"), 0);
  jrecPtr rec = pendingRecs(*f.j).at(0);
  {
    std::lock_guard<std::mutex> g(f.j->mu);
    rec->state = kInFlight;
    f.j->busy[rec->Path] = rec;
    f.j->nInline++;
    f.j->inBytes += rec->Size;
  }
  f.sim.failOn("write", ".larkvault-conflicts", ENOSPC);
  f.j->result(rec, nullptr, refusal(403, "EACCES"), std::nullopt);
  f.sim.clearFaults();
  f.reopen();
  EXPECT_EQ(f.pending(), std::vector<std::string>{"w /f"});
}

// On the real disk: the test holds the log's flush while the save lands.
TEST(JournalEntry, LandedSaveKeepsItsDataFileUntilItsDoneIsDurable) {
  char tmpl[] = "/tmp/lv-jentry-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  {
    Counters cnt;
    FS fs(nullptr, &cnt, fsOptions{0, {}, {}});
    journalOptions o;
    o.send = false;
    auto jr = openJournal(&fs, dir, o);
    ASSERT_TRUE(jr.ok()) << jr.err().text();
    Journal& j = **jr;
    node n(nullptr);
    n.stage = std::make_unique<stageFile>("/nonexistent");
    ASSERT_FALSE(n.stage->WriteAt(std::string(100000, 'd'), 0).err);
    ASSERT_EQ(j.write(n, "/f"), 0);
    jrecPtr rec = pendingRecs(j).at(0);
    const std::string file = j.data(*rec);
    ASSERT_TRUE(std::filesystem::exists(file));
    {
      std::lock_guard<std::mutex> g(j.mu);
      rec->state = kInFlight;
      j.busy[rec->Path] = rec;
      j.nBig++;
    }
    auto up = std::make_shared<Meta>(*driveFile("/f"));
    up->Size = rec->Size;
    bool kept = false;
    {
      // No flush gets through while the test holds the log.
      std::unique_lock<std::mutex> hold(j.logMu);
      std::thread landing([&] { j.result(rec, up, {}, std::nullopt); });
      auto written = [&] {
        std::lock_guard<std::mutex> g(cnt.mu);
        return cnt.Misc["journal_done"] > 0;
      };
      while (!written()) std::this_thread::yield();
      kept = std::filesystem::exists(file);
      hold.unlock();
      landing.join();
    }
    EXPECT_TRUE(kept) << "the data file went before its \"done\" record was durable";
    EXPECT_FALSE(std::filesystem::exists(file)) << "a landed save's data file stays";
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace lv::test
