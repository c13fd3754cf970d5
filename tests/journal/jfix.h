// Helpers of the journal's tests: a journal over the simulated file system, and records made
// and logged the way the entry points make and log them.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "base/clock.h"
#include "journal/frame.h"
#include "drive/counters.h"
#include "fsops/node.h"
#include "journal/journal.h"
#include "journal/port.h"
#include "metadata/fs.h"
#include "tests/journal/sim_files.h"

namespace lv::test {

inline const std::string kDir = "/cache";
inline const std::string kJdir = kDir + "/journal";
inline const std::string kDdir = kJdir + "/d";

inline Result<std::unique_ptr<Journal>> openSim(simFiles& sim, int64_t compactFloor = 64LL << 20) {
  journalOptions o;
  o.files = &sim;
  o.send = false;
  o.compactFloor = compactFloor;
  return openJournal(nullptr, kDir, o);
}

inline std::unique_ptr<Journal> mustOpen(simFiles& sim, int64_t compactFloor = 64LL << 20) {
  auto j = openSim(sim, compactFloor);
  if (!j.ok()) {
    ADD_FAILURE() << j.err().text();
    return nullptr;
  }
  return std::move(*j);
}

// A save of path with content, inline when it fits (and inl allows), else in a data file; logged
// with sync as asked and inserted after its append, as a file's save is.
inline Result<jrecPtr> save(Journal& j, const std::string& path, const std::string& content,
                            bool sync = true, bool inl = true) {
  auto r = std::make_shared<jrec>();
  {
    std::lock_guard<std::mutex> g(j.mu);
    r->Seq = j.nextSeqLocked();
  }
  r->Op = "w";
  r->Path = path;
  r->Size = static_cast<int64_t>(content.size());
  r->At = nowMs();
  r->Mtime = r->At;
  r->done = std::make_shared<doneSignal>();
  r->Sha = sha256Hex(content);
  if (inl && r->Size <= kInlineMax) {
    r->Mem = true;
    r->mem = content;
  } else {
    auto f = j.files.create(j.data(*r));
    if (!f) return f.err();
    Error e = (*f)->write(content);
    (*f)->close();
    if (e) {
      j.files.remove(j.data(*r));
      return e;
    }
    j.addDataSync(j.data(*r));
  }
  j.transit++;
  Error e = j.appendW(r, sync, true);
  if (!e) {
    r->meta = j.metaOf(r);
    std::lock_guard<std::mutex> g(j.mu);
    j.insert(r);
  }
  j.transit--;
  if (e) return e;
  return r;
}

// Any other record: made and inserted under the mutex, then appended.
inline Result<jrecPtr> logRec(Journal& j, jrec proto, bool sync = true, bool insert = true) {
  auto r = std::make_shared<jrec>(std::move(proto));
  {
    std::lock_guard<std::mutex> g(j.mu);
    r->Seq = j.nextSeqLocked();
    r->done = std::make_shared<doneSignal>();
    if (r->At == 0) r->At = nowMs();
    if (insert) j.insert(r);
  }
  if (Error e = j.appendW(r, sync, true)) return e;
  return r;
}

// Ends record t (kFinished: landed, a "done"; kDropped: withdrawn, an "x") and logs that.
inline Error finish(Journal& j, const jrecPtr& t, int st, bool sync = true) {
  {
    std::lock_guard<std::mutex> g(j.mu);
    j.finishLocked(t, st);
  }
  jrec m;
  m.Op = st == kFinished ? "done" : "x";
  m.Ref = t->Seq;
  auto r = logRec(j, m, sync, false);
  return r.ok() ? Error() : r.err();
}

inline jrec opRec(std::string op, std::string path, std::string from = "", bool bar = false) {
  jrec r;
  r.Op = std::move(op);
  r.Path = std::move(path);
  r.From = std::move(from);
  r.Bar = bar;
  return r;
}

// The records the journal holds, in order: "seq op path".
inline std::vector<jrecPtr> pendingRecs(Journal& j) {
  std::lock_guard<std::mutex> g(j.mu);
  return j.sched.unfinished();
}

// A journal over the simulated disk with an FS of no drive, nothing sent.
// The journal's real entry points, reached through its port as the node layer reaches them.
struct realJournal {
  simFiles sim;
  Counters cnt;
  FS fs{nullptr, &cnt, fsOptions{0, {}, {}}};
  std::unique_ptr<Journal> j;
  std::unique_ptr<journalPort> port;

  realJournal() {
    // The drive is an empty root the cache already knows.
    fs.live = true;
    emptyDir("/");
    reopen();
  }
  // The cache knows dir as an empty directory of the drive.
  void emptyDir(const std::string& dir) {
    std::lock_guard<std::mutex> g(fs.mu);
    fs.installLocked(dir, Listing{});
  }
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
  // The queued save or operation at path lands as the drive's entry m, through the sender's
  // settle step.
  void land(const std::string& path, MetaPtr m) {
    jrecPtr rec;
    {
      std::lock_guard<std::mutex> g(j->mu);
      rec = j->index.shownAt(path);
      if (!rec) rec = j->index.goneAt(path);
      ASSERT_TRUE(rec) << path << " has nothing queued";
      j->sched.taken(rec);
    }
    j->result(rec, std::move(m), {}, std::nullopt);
  }
  std::vector<std::string> pending() {
    std::vector<std::string> out;
    for (auto& r : pendingRecs(*j)) out.push_back(r->Op + " " + r->Path);
    return out;
  }
};

// A file the drive has.
inline MetaPtr driveFile(const std::string& path) {
  auto m = std::make_shared<Meta>();
  m->Path = path;
  m->Kind = "f";
  m->ID = 77;
  m->Version = 3;
  m->Mode = 0644;
  return m;
}

// Frames for a segment written by hand.
inline std::string frames(std::initializer_list<jrec> recs) {
  std::string s;
  for (auto& r : recs) s += *encodeRec(r);
  return s;
}

inline jrec w(int64_t seq, std::string path, std::string content, bool inl = true) {
  jrec r;
  r.Seq = seq;
  r.Op = "w";
  r.Path = std::move(path);
  r.Size = static_cast<int64_t>(content.size());
  r.Sha = sha256Hex(content);
  r.At = 1000 + seq;
  if (inl) {
    r.Mem = true;
    r.mem = std::move(content);
  }
  return r;
}

inline jrec ref(std::string op, int64_t seq, int64_t refSeq) {
  jrec r;
  r.Seq = seq;
  r.Op = std::move(op);
  r.Ref = refSeq;
  return r;
}

inline jrec at(jrec r, int64_t seq) {
  r.Seq = seq;
  return r;
}

}  // namespace lv::test
