// Power cuts at every step of a workload run through the journal's entry points while the real
// sender uploads to a local drive service: saves inline and in data files, directories, a link,
// renames, deletes, withdrawals, attribute changes, landings and compactions. After each cut the
// journal is replayed (and the replay itself cut at each of its steps) and then drained to the
// drive: every change a program was answered 0 for (and flushed) is on the drive, nothing
// withdrawn comes back, no save is handed on with other content, and nothing is filed as damaged.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <set>

#include "base/strings.h"
#include "tests/journal/jfix.h"

namespace lv::test {
namespace {

// What the drive must end with below the journal's directory.
struct want {
  std::string kind;     // "f", "d" or "l"
  std::string content;  // a file's content, a link's target
  uint32_t mode = 0;    // 0: not looked at
  bool maybe = false;   // absent is right too (a withdrawal that may come after the landing)
};
using tree = std::map<std::string, want>;

struct step {
  std::string name;
  std::function<int(realJournal&)> run;  // 0: done
  std::function<void(tree&)> apply;      // what it leaves on the drive
};

// Contents by sequence number, as the workload made them.
using contents = std::map<int64_t, std::string>;

// The rename of a file as the node layer does it: a save never uploaded moves, anything else is
// renamed on the drive.
int renameFile(realJournal& rj, const std::string& from, const std::string& to) {
  MetaPtr src = rj.lookup(from);
  if (!src) return ENOENT;
  if (src->pr) {
    bool moved = false;
    if (int e = rj.port->moveLocal(rj.p(from), rj.p(to), rj.lookup(to), &moved)) return e;
    if (moved) return 0;
  }
  MetaPtr m;
  return rj.port->rename(rj.p(from), rj.p(to), src, false, 1, &m);
}

std::vector<step> workload(contents& made) {
  const std::string big = [] {
    std::string b(100000, 'B');
    b[7] = 'x';
    return b;
  }();
  const std::string mid(70000, 'M'), huge(200000, 'H');
  auto save = [&made](std::string path, std::string content) {
    return step{"save " + path,
                [&made, path, content](realJournal& rj) {
                  int e = rj.write(path, content);
                  if (e == 0) {
                    if (MetaPtr m = rj.shown(path); m && m->pr) made[m->pr->Seq] = content;
                  }
                  return e;
                },
                [path, content](tree& t) { t[path] = {"f", content}; }};
  };
  auto mode = [](std::string path, uint32_t m) {
    return step{"chmod " + path,
                [path, m](realJournal& rj) {
                  MetaPtr cur = rj.lookup(path), out;
                  return cur ? rj.port->attr(rj.p(path), cur, m, 0, 0, &out) : ENOENT;
                },
                [path, m](tree& t) { t[path].mode = m; }};
  };
  auto unlink = [](std::string path) {
    return step{"unlink " + path,
                [path](realJournal& rj) {
                  MetaPtr m = rj.lookup(path);
                  return m ? rj.port->unlink(rj.p(path), *m, 1) : ENOENT;
                },
                [path](tree& t) { t.erase(path); }};
  };
  auto rename = [](std::string from, std::string to) {
    return step{"rename " + from + " " + to,
                [from, to](realJournal& rj) { return renameFile(rj, from, to); },
                [from, to](tree& t) {
                  t[to] = t[from];
                  t.erase(from);
                }};
  };
  auto land = [](std::string path) {
    return step{"land " + path,
                [path](realJournal& rj) {
                  rj.land(path);
                  return 0;
                },
                [](tree&) {}};
  };
  std::vector<step> s = {
      {"mkdir /dir",
       [](realJournal& rj) {
         MetaPtr m;
         return rj.port->mkdir(rj.p("/dir"), 0755, 1, &m);
       },
       [](tree& t) { t["/dir"] = {"d", "", 0755}; }},
      save("/dir/a", "alpha"),
      save("/b", big),
      {"symlink /l",
       [](realJournal& rj) {
         MetaPtr m;
         return rj.port->symlink(rj.p("/l"), "target", &m);
       },
       [](tree& t) { t["/l"] = {"l", "target"}; }},
      mode("/dir", 0700),
      rename("/b", "/b2"),
      save("/c", mid),
      unlink("/c"),
      save("/e", "to be withdrawn"),
      {"cancel /e",
       [](realJournal& rj) {
         bool local = false;
         return rj.port->cancel(rj.p("/e"), &local);
       },
       // Withdrawn when still queued; one already on its way lands.
       [](tree& t) { t["/e"].maybe = true; }},
      save("/f", mid + "f"),
      land("/f"),
  };

  std::vector<step> rest = {
      {"rmdir /old",
       [](realJournal& rj) {
         MetaPtr m = rj.lookup("/old");
         return m ? rj.port->rmdir(rj.p("/old"), *m) : ENOENT;
       },
       [](tree& t) { t.erase("/old"); }},
      unlink("/onDrive"),
      mode("/other", 0600),
      land("/dir"),
      save("/g", "gamma"),
      rename("/g", "/g2"),
      save("/dir/c", mid),
      save("/dir/c", mid + "second"),
      save("/h", huge),
      unlink("/h"),
      save("/other", "replaced on the drive"),
      rename("/dir/a", "/a2"),
      save("/i", "last inline"),
  };
  s.insert(s.end(), rest.begin(), rest.end());
  return s;
}

// What the drive holds before the workload.
const std::vector<std::pair<std::string, std::string>> kSeed = {
    {"/old/", ""}, {"/onDrive", "on the drive"}, {"/other", "another"}};

tree seeded() {
  return {{"/old", {"d", ""}}, {"/onDrive", {"f", "on the drive"}}, {"/other", {"f", "another"}}};
}

struct outcome {
  tree sure;                  // every step answered and flushed
  std::optional<tree> maybe;  // with the step the cut stopped, which may have happened
  int64_t issued = 0;         // sequence numbers handed out
  std::string crashed;        // the simulated disk's step the cut stopped
};

// Runs the workload until a step fails; each step is made durable as a program does, with an
// fsync.
// Lets the sender finish what is pending, until the disk dies: a process whose disk died sends
// nothing it could not make durable (a move waits for the log), so waiting for everything would
// not end.
void drainUntilTheDiskDies(realJournal& rj, simFiles& sim) {
  std::unique_lock lk(rj.j->mu);
  while (!sim.crashed() && (rj.j->sched.count() > 0 || rj.j->sched.inFlight() > 0)) {
    rj.j->cond.wait_for(lk, std::chrono::milliseconds(10));
  }
}

outcome runWorkload(realJournal& rj, simFiles& sim, const std::vector<step>& steps) {
  outcome o;
  o.sure = seeded();
  for (const step& s : steps) {
    if (s.run(rj) == 0 && rj.port->sync() == 0 && !sim.crashed()) {
      s.apply(o.sure);
      continue;
    }
    // A failed change leaves no trace in this process, but its frame may have reached the log.
    o.maybe = o.sure;
    s.apply(*o.maybe);
    break;
  }
  // Nothing numbered after the cut reaches the disk.
  std::lock_guard<std::mutex> g(rj.j->mu);
  o.issued = rj.j->seq;
  return o;
}

// The kind of a step: "kind path" with the numbers taken out.
std::string kindOf(const std::string& stepLine) {
  std::string out;
  for (char c : stepLine) {
    if (c < '0' || c > '9') {
      out.push_back(c);
    } else if (out.empty() || out.back() != 'N') {
      out.push_back('N');
    }
  }
  return out;
}

bool matches(const std::map<std::string, Meta>& got, const tree& t, std::string* why) {
  for (auto& [path, w] : t) {
    auto it = got.find(path);
    if (it == got.end()) {
      if (w.maybe) continue;
      *why = path + " is missing";
      return false;
    }
    const Meta& m = it->second;
    if (m.Kind != w.kind) {
      *why = path + " is of kind " + m.Kind + ", not " + w.kind;
      return false;
    }
    if (w.kind == "f" && m.Hash != sha256Hex(w.content)) {
      *why = path + " has other content (size " + std::to_string(m.Size) + ", want " +
             std::to_string(w.content.size()) + ")";
      return false;
    }
    if (w.kind == "l" && m.Data != w.content) {
      *why = path + " points at " + m.Data;
      return false;
    }
    if (w.mode && m.Mode != w.mode) {
      *why = path + " has mode " + std::to_string(m.Mode);
      return false;
    }
  }
  for (auto& [path, m] : got) {
    if (!t.count(path)) {
      *why = path + " came back or was never made";
      return false;
    }
  }
  return true;
}

// "seq op path" of each pending record; adds a failure for a record seen twice, one never made
// and a save whose content is not the one it was made with.
std::set<std::string> checkPending(Journal& j, simFiles& sim, const contents& made,
                                   int64_t issued) {
  std::set<std::string> out;
  std::set<int64_t> seqs;
  for (auto& r : pendingRecs(j)) {
    EXPECT_TRUE(seqs.insert(r->Seq).second) << "record " << r->Seq << " twice";
    EXPECT_LE(r->Seq, issued) << "a record never made";
    out.insert(std::to_string(r->Seq) + " " + r->Op + " " + r->Path);
    auto it = made.find(r->Seq);
    if (!r->is(op::kWrite) || it == made.end()) continue;
    std::string body = r->Mem ? r->mem : sim.content(j.data(*r));
    EXPECT_TRUE(body == it->second) << "save " << r->Seq << " of " << r->Path
                                    << " handed on with other content";
  }
  return out;
}

void noneDamaged(simFiles& sim) {
  auto kept = sim.list(kDir + "/.larkvault-conflicts");
  if (!kept.ok()) return;
  for (const std::string& n : *kept) {
    if (!endsWith(n, ".json")) continue;
    ADD_FAILURE() << "filed in the conflicts folder: " << n << " "
                  << sim.content(kDir + "/.larkvault-conflicts/" + n);
  }
}

// What a disk holds of the journal, for a failure's message.
std::string describeDisk(simFiles& sim) {
  std::string out;
  for (const char* d : {"/cache/journal", "/cache/journal/d"}) {
    auto names = sim.list(d);
    if (!names.ok()) continue;
    for (auto& n : *names) {
      std::string p = std::string(d) + "/" + n;
      std::string c = sim.content(p);
      out += "\n  " + p + " " + std::to_string(c.size()) + " bytes";
      if (n.rfind("log-", 0) != 0) continue;
      parsedLog pl = parseLog(c);
      out += " skipped " + std::to_string(pl.skipped) + " tail " + std::to_string(pl.tail) + ":";
      for (auto& r : pl.recs) out += " " + std::to_string(r.Seq) + r.Op + std::to_string(r.Ref);
    }
  }
  return out;
}

// Replays disk (rebooted) bare, and again after a cut at each of that replay's steps: the same
// records each time.
void replayCutEverywhere(const simFiles& disk, const contents& made, int64_t issued) {
  SCOPED_TRACE("the disk after the cut:" + describeDisk(*disk.clone()));
  std::set<std::string> whole;
  int64_t steps;
  {
    auto sim = disk.clone();
    const int64_t before = sim->steps();
    auto j = openSim(*sim);
    ASSERT_TRUE(j.ok()) << j.err().text();
    steps = sim->steps() - before;
    whole = checkPending(**j, *sim, made, issued);
    noneDamaged(*sim);
  }
  for (int64_t k = 1; k <= steps; k++) {
    SCOPED_TRACE("replay cut at its step " + std::to_string(k));
    auto sim = disk.clone();
    sim->crashAt(sim->steps() + k);
    { auto cut = openSim(*sim); }
    sim->reboot(uint64_t(k) * 7919);
    auto j = openSim(*sim);
    ASSERT_TRUE(j.ok()) << j.err().text();
    EXPECT_EQ(checkPending(**j, *sim, made, issued), whole);
    noneDamaged(*sim);
  }
}

struct variant {
  int64_t floor;  // the log size past which the writer compacts
};

// A journal sending to the drive, over sim; root empty: a fresh drive directory with the seed.
journalSetup setup(const variant& v, simFiles& sim, std::string root = "") {
  journalSetup o;
  o.drive = true;
  o.compactFloor = v.floor;
  o.files = &sim;
  o.root = std::move(root);
  if (o.root.empty()) o.seed = kSeed;
  return o;
}

// Where to cut: the n-th step of a kind. Sends run beside the workload, so step numbers move
// from run to run; kinds and their order do not. Kinds seen more than kEachKind times are cut
// at that many of their steps, spread from the first to the last.
constexpr int kEachKind = 6;

std::vector<std::pair<std::string, int>> cutPoints(const std::vector<std::string>& trace) {
  std::map<std::string, int> seen;
  for (const std::string& t : trace) seen[kindOf(t)]++;
  std::vector<std::pair<std::string, int>> out;
  for (auto& [k, n] : seen) {
    if (n <= kEachKind) {
      for (int i = 1; i <= n; i++) out.emplace_back(k, i);
      continue;
    }
    for (int i = 0; i < kEachKind; i++) out.emplace_back(k, 1 + i * (n - 1) / (kEachKind - 1));
  }
  return out;
}

void crashEverywhere(variant v) {
  contents made;
  const std::vector<step> steps = workload(made);
  // A run without a cut: its steps, and what the drive ends with.
  std::vector<std::string> trace;
  {
    simFiles sim;
    realJournal rj(setup(v, sim));
    const size_t before = sim.trace().size();
    outcome o = runWorkload(rj, sim, steps);
    ASSERT_FALSE(o.maybe) << "the workload failed without a cut";
    rj.j->waitUnder(rj.root);
    rj.close();
    auto t = sim.trace();
    trace.assign(t.begin() + static_cast<std::ptrdiff_t>(before), t.end());
    std::string why;
    EXPECT_TRUE(matches(rj.driveTree(), o.sure, &why)) << why;
  }
  ASSERT_GT(trace.size(), 40u);

  std::set<std::string> cut;
  int64_t seed = 0;
  for (const auto& [kind, nth] : cutPoints(trace)) {
    SCOPED_TRACE("cut at step " + std::to_string(nth) + " of kind " + kind);
    made.clear();
    simFiles sim;
    outcome o;
    std::string root;
    {
      realJournal rj(setup(v, sim));
      root = rj.root;
      sim.crashWhen([kind = kind, nth = nth, n = 0](const std::string& s) mutable {
        return kindOf(s) == kind && ++n == nth;
      });
      o = runWorkload(rj, sim, steps);
      drainUntilTheDiskDies(rj, sim);
      rj.close();
    }
    if (sim.crashed()) cut.insert(kind);
    sim.reboot(uint64_t(++seed));
    replayCutEverywhere(sim, made, o.issued);
    // A new start of the mount: replay, then everything is sent.
    realJournal rj(setup(v, sim, root));
    rj.j->waitUnder(rj.root);
    rj.close();
    noneDamaged(sim);
    const auto got = rj.driveTree();
    std::string why, whyAlt;
    const bool ok = matches(got, o.sure, &why);
    const bool okAlt = o.maybe && matches(got, *o.maybe, &whyAlt);
    EXPECT_TRUE(ok || okAlt) << why << (o.maybe ? "; with the cut step: " + whyAlt : "");
  }
  for (const std::string& t : trace) EXPECT_TRUE(cut.count(kindOf(t))) << "no cut at a " << t;
}

// The workload's log passes 4 KiB about half way.
TEST(JournalCrash, EveryStepWithACompactionInTheMiddle) { crashEverywhere({2048}); }

TEST(JournalCrash, EveryStepCompactingAfterEveryBatch) { crashEverywhere({1}); }

// A wait after which the caller changes the drive itself leaves the landings it waited for in
// the log for good: after a power cut right behind it, none of them is sent again.
TEST(JournalCrash, AWaitBeforeADirectChangeLeavesItsLandingsDurable) {
  struct tc {
    const char* wait;
    std::function<void(realJournal&)> run;
  };
  const tc cases[] = {
      {"path", [](realJournal& rj) { rj.port->waitPath(rj.p("/f")); }},
      {"under", [](realJournal& rj) { rj.port->waitUnder(rj.root); }},
  };
  for (const tc& c : cases) {
    for (uint64_t seed = 1; seed <= 6; seed++) {
      SCOPED_TRACE(std::string(c.wait) + ", power cut " + std::to_string(seed));
      simFiles sim;
      {
        realJournal rj(setup({64LL << 20}, sim));
        ASSERT_EQ(rj.write("/f", "landed before the cut"), 0);
        c.run(rj);
        sim.crashWhen([](const std::string&) { return true; });
        rj.close();
      }
      sim.reboot(seed);
      auto j = openSim(sim);
      ASSERT_TRUE(j.ok()) << j.err().text();
      EXPECT_TRUE(pendingRecs(**j).empty());
    }
  }
}

}  // namespace
}  // namespace lv::test
