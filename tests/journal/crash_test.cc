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

  if (compactMid) {
    std::lock_guard<std::mutex> g(j.logMu);
    if (j.compact()) return m;
  }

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
