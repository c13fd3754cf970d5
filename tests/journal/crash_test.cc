// Power cuts at every step of a run of saves, renames, deletes, withdrawals and a compaction,
// and again at every step of the replay that follows. After each: every record acknowledged as
// durable replays exactly once, nothing withdrawn or landed comes back, and every save handed on
// carries exactly the content it was made with.
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "tests/journal/jfix.h"

namespace lv::test {
namespace {

struct expect {
  std::string op, path, content;
  std::string altPath;  // a move not yet acknowledged: either path will do
  bool acked = false;   // the record itself is durable
  bool killed = false;  // something acknowledged ends it: it must not come back
  bool mayGo = false;   // ended in memory, the end not yet acknowledged: either way is right
};

struct workload {
  std::map<int64_t, expect> recs;
  int64_t maxSeq = 0;
};

// Runs until the first failure (after a crash everything fails).
workload run(Journal& j, bool compactMid) {
  workload m;
  auto note = [&](const Result<jrecPtr>& r, std::string content = "") {
    if (!r.ok()) return false;
    const jrec& x = **r;
    m.recs[x.Seq] = {x.Op, x.Path, std::move(content), "", true, false};
    return true;
  };
  auto saveOf = [&](const std::string& path, const std::string& content, bool inl) {
    auto r = save(j, path, content, true, inl);
    if (r.ok()) note(r, content);
    return r;
  };
  auto kill = [&](int64_t seq) { m.recs[seq].killed = true; };
  // Withdraw or land t.
  auto end = [&](const jrecPtr& t, int st) {
    m.recs[t->Seq].mayGo = true;
    if (finish(j, t, st)) return false;
    kill(t->Seq);
    return true;
  };
  std::string big(100000, 'B'), mid(70000, 'M'), huge(200000, 'H');
  big[7] = 'x';

  auto a = saveOf("/a", "alpha", true);
  if (!a.ok()) return m;
  auto b = saveOf("/b", big, false);
  if (!b.ok()) return m;
  if (!note(logRec(j, opRec("md", "/dir")))) return m;
  auto c = saveOf("/dir/c", mid, false);
  if (!c.ok()) return m;
  jrec mvd = opRec("mvd", "/b2", "/b");
  mvd.Ref = (*b)->Seq;
  if (!note(logRec(j, mvd))) return m;
  {
    // The delete supersedes the queued save of /a.
    std::lock_guard<std::mutex> g(j.mu);
    j.finishLocked(*a, kDropped);
    m.recs[(*a)->Seq].mayGo = true;
  }
  auto rm = logRec(j, opRec("rm", "/a"));
  if (!note(rm)) return m;
  kill((*a)->Seq);
  auto e = saveOf("/e", "to be withdrawn", true);
  if (!e.ok() || !end(*e, kDropped)) return m;
  auto f = saveOf("/f", mid + "f", false);
  if (!f.ok() || !end(*f, kFinished)) return m;
  j.files.remove(j.data(**f));  // a landed save's data file goes

  if (compactMid && j.compact()) return m;

  auto g1 = saveOf("/g", "gamma", true);
  if (!g1.ok()) return m;
  {
    jrec mv = opRec("mv", "/g2");
    mv.Ref = (*g1)->Seq;
    m.recs[(*g1)->Seq].altPath = "/g2";
    j.transit++;
    auto r = logRec(j, mv, true, false);
    if (r.ok()) {
      std::lock_guard<std::mutex> g(j.mu);
      (*g1)->Path = "/g2";
    }
    j.transit--;
    if (!r.ok()) return m;
    m.recs[(*g1)->Seq].path = "/g2";
    m.recs[(*g1)->Seq].altPath.clear();
  }
  auto h = saveOf("/h", huge, false);
  if (!h.ok() || !end(*h, kDropped)) return m;
  j.files.remove(j.data(**h));
  auto c2 = saveOf("/dir/c", mid + "second", false);
  if (!c2.ok()) return m;
  {
    std::lock_guard<std::mutex> g(j.mu);
    j.finishLocked(*c, kDropped);
    m.recs[(*c)->Seq].mayGo = true;
  }
  kill((*c)->Seq);
  auto i = saveOf("/i", "last inline", true);
  (void)i;
  return m;
}

void checkReplay(Journal& j, simFiles& sim, const workload& m, int64_t maxIssued,
                 const std::string& where) {
  SCOPED_TRACE(where);
  std::map<int64_t, int> seen;
  for (auto& r : pendingRecs(j)) {
    seen[r->Seq]++;
    EXPECT_LE(r->Seq, maxIssued) << "a record never made";
    auto it = m.recs.find(r->Seq);
    if (it == m.recs.end()) continue;  // made, never acknowledged: either way is right
    const expect& x = it->second;
    EXPECT_FALSE(x.killed) << r->Seq << " " << r->Op << " " << r->Path << " came back";
    EXPECT_EQ(r->Op, x.op);
    EXPECT_TRUE(r->Path == x.path || (!x.altPath.empty() && r->Path == x.altPath))
        << r->Seq << " at " << r->Path;
    if (r->is(op::kWrite)) {
      std::string body = r->Mem ? r->mem : sim.content(j.data(*r));
      EXPECT_EQ(body, x.content) << "save " << r->Seq << " handed on with other content";
    }
  }
  for (auto& [s, n] : seen) EXPECT_EQ(n, 1) << "record " << s << " twice";
  for (auto& [s, x] : m.recs) {
    if (x.acked && !x.killed && !x.mayGo) {
      EXPECT_EQ(seen.count(s), 1u) << "acknowledged " << s << " " << x.op << " " << x.path << " lost";
    }
  }
}

// Every save the workload issued gets a sequence number; the most is what a run without a crash
// hands out.
int64_t issued(bool compactMid) {
  simFiles sim;
  auto j = mustOpen(sim);
  run(*j, compactMid);
  std::lock_guard<std::mutex> g(j->mu);
  return j->seq;
}

int64_t stepsOfCleanRun(bool compactMid) {
  simFiles sim;
  auto j = mustOpen(sim);
  int64_t before = sim.steps();
  run(*j, compactMid);
  j.reset();
  return sim.steps() - before;
}

// A journal cut at the k-th step of the workload, after the power comes back.
workload cutAt(simFiles& sim, int64_t k, bool compactMid, int64_t floor) {
  workload m;
  {
    auto j = mustOpen(sim, floor);
    if (!j) return m;
    sim.crashAt(sim.steps() + k);
    m = run(*j, compactMid);
  }
  sim.reboot(uint64_t(k));
  return m;
}

void crashEverywhere(bool compactMid, int64_t floor) {
  const int64_t total = stepsOfCleanRun(compactMid);
  const int64_t maxIssued = issued(compactMid);
  ASSERT_GT(total, 30);
  for (int64_t k = 1; k <= total + 1; k++) {
    int64_t replaySteps;
    {
      simFiles sim;
      workload m = cutAt(sim, k, compactMid, floor);
      int64_t before = sim.steps();
      auto j = openSim(sim, floor);
      ASSERT_TRUE(j.ok()) << j.err().text();
      replaySteps = sim.steps() - before;
      checkReplay(**j, sim, m, maxIssued, "cut at step " + std::to_string(k));
    }
    // The replay itself is cut at each of its own steps, then replayed again.
    for (int64_t k2 = 1; k2 <= replaySteps; k2++) {
      simFiles sim;
      workload m = cutAt(sim, k, compactMid, floor);
      sim.crashAt(sim.steps() + k2);
      {
        auto cut = openSim(sim, floor);
      }
      sim.reboot(uint64_t(k * 1000 + k2));
      auto j = openSim(sim, floor);
      ASSERT_TRUE(j.ok()) << j.err().text();
      checkReplay(**j, sim, m, maxIssued,
                  "cut at step " + std::to_string(k) + ", replay cut at its step " +
                      std::to_string(k2));
    }
  }
}

TEST(JournalCrash, EveryStepWithACompactionInTheMiddle) { crashEverywhere(true, 64LL << 20); }

TEST(JournalCrash, EveryStepCompactingAfterEveryBatch) { crashEverywhere(false, 1); }

}  // namespace
}  // namespace lv::test

namespace lv::test {
namespace {

// --- the same over the real entry points and the sender's settle step ---

using recSet = std::set<std::string>;  // "seq op path" of the pending records

recSet pendingSet(Journal& j) {
  recSet s;
  for (auto& r : pendingRecs(j)) s.insert(std::to_string(r->Seq) + " " + r->Op + " " + r->Path);
  return s;
}

// The pending records after each step that went through, the first before any. Each step is
// made durable the way a program does it, with an fsync; a landing makes its own record durable.
std::vector<recSet> runEntries(realJournal& rj, bool compactMid) {
  rj.emptyDir("/dir");
  std::vector<recSet> st{pendingSet(*rj.j)};
  auto step = [&](int e) {
    if (e || rj.port->sync() || rj.sim.crashed()) return false;
    st.push_back(pendingSet(*rj.j));
    return true;
  };
  auto land = [&](const std::string& path) {
    auto m = std::make_shared<Meta>();
    m->Path = path;
    m->Kind = path == "/dir" ? "d" : "f";
    m->ID = 500 + static_cast<int64_t>(st.size());
    m->Version = 1;
    rj.land(path, m);
    return step(0);
  };
  MetaPtr m;
  bool b = false;
  const std::string big(100000, 'B'), mid(70000, 'M');
  if (!step(rj.port->mkdir("/dir", 0755, 1, &m))) return st;
  if (!step(rj.write("/dir/a", "alpha"))) return st;
  if (!step(rj.write("/b", big))) return st;
  if (!step(rj.port->symlink("/l", "target", &m))) return st;
  if (!step(rj.port->attr("/dir", rj.j->pending("/dir").m, 0700, 0, 0, &m))) return st;
  if (!step(rj.port->rename("/b", "/b2", rj.j->pending("/b").m, false, 1, &m))) return st;
  if (!step(rj.write("/c", mid))) return st;
  if (!step(rj.port->unlink("/c", *rj.j->pending("/c").m, 1))) return st;
  if (!step(rj.write("/e", "to be withdrawn"))) return st;
  if (!step(rj.port->cancel("/e", &b))) return st;
  if (!step(rj.write("/f", mid + "f"))) return st;
  if (!land("/f")) return st;
  if (compactMid) {
    Error e = rj.j->compact();
    if (!step(e ? EIO : 0)) return st;
  }
  if (!step(rj.port->rmdir("/old", *driveFile("/old")))) return st;
  if (!step(rj.port->unlink("/onDrive", *driveFile("/onDrive"), 1))) return st;
  if (!step(rj.port->attr("/other", driveFile("/other"), 0600, 0, 0, &m))) return st;
  if (!land("/dir")) return st;
  if (!step(rj.write("/g", "last"))) return st;
  return st;
}

void entriesCutEverywhere(bool compactMid) {
  std::vector<recSet> clean;
  std::map<int64_t, std::string> content;  // by seq, as the clean run made it
  int64_t total;
  {
    realJournal rj;
    int64_t before = rj.sim.steps();
    clean = runEntries(rj, compactMid);
    total = rj.sim.steps() - before;
    rj.reopen();
    for (auto& r : pendingRecs(*rj.j)) {
      if (r->is(op::kWrite)) content[r->Seq] = r->Mem ? r->mem : rj.sim.content(rj.j->data(*r));
    }
  }
  ASSERT_GT(clean.size(), 15u);
  for (int64_t k = 1; k <= total + 1; k++) {
    SCOPED_TRACE("cut at step " + std::to_string(k));
    realJournal rj;
    rj.sim.crashAt(rj.sim.steps() + k);
    const std::vector<recSet> got = runEntries(rj, compactMid);
    const size_t i = got.size() - 1;  // the last step that went through
    rj.j.reset();
    rj.sim.reboot(uint64_t(k));
    rj.reopen();
    const recSet after = pendingSet(*rj.j);
    const recSet& was = clean[i];
    const recSet& next = i + 1 < clean.size() ? clean[i + 1] : clean[i];
    for (const std::string& s : was) {
      if (next.count(s)) EXPECT_EQ(after.count(s), 1u) << "acknowledged " << s << " lost";
    }
    for (const std::string& s : after) {
      EXPECT_TRUE(was.count(s) || next.count(s)) << s << " came back or was never made";
    }
    for (auto& r : pendingRecs(*rj.j)) {
      if (!r->is(op::kWrite) || !content.count(r->Seq)) continue;
      std::string body = r->Mem ? r->mem : rj.sim.content(rj.j->data(*r));
      EXPECT_EQ(body, content[r->Seq]) << "save " << r->Seq << " handed on with other content";
    }
    if (auto kept = rj.sim.list(kDir + "/.larkvault-conflicts"); kept.ok()) {
      for (const std::string& n : *kept) {
        const std::string side = rj.sim.content(kDir + "/.larkvault-conflicts/" + n);
        EXPECT_EQ(side.find("damaged in the local journal"), std::string::npos)
            << "filed as damaged: " << n << " " << side;
      }
    }
  }
}

TEST(JournalCrash, EveryStepOfTheEntryPointsAndTheSettleStep) { entriesCutEverywhere(false); }

TEST(JournalCrash, EveryStepOfTheEntryPointsWithACompaction) { entriesCutEverywhere(true); }

}  // namespace
}  // namespace lv::test
