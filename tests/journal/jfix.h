// Helpers of the journal's tests: a journal over the simulated file system, opened bare or with
// its FS, port and (optionally) the real sender and a local drive service; records for segments
// written by hand.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include <cstdlib>

#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "base/rand.h"
#include "drive/api.h"
#include "drive/batcher.h"
#include "journal/frame.h"
#include "drive/counters.h"
#include "fsops/node.h"
#include "journal/journal.h"
#include "journal/port.h"
#include "metadata/fs.h"
#include "tests/journal/sim_files.h"
#include "tests/testing/localdrive_fixture.h"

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

// One local drive service for the whole test binary, started on first use and ended (with its
// data) when the process exits.
inline testing::LocalDrive& sharedDrive() {
  static testing::LocalDrive* d = [] {
    static testing::LocalDrive ld;
    Error e = ld.start();
    if (e) ADD_FAILURE() << e.text();
    return &ld;
  }();
  return *d;
}

struct journalSetup {
  bool drive = false;  // send to the shared local drive service; without it nothing is sent
  int64_t compactFloor = 64LL << 20;
  fileLayer* files = nullptr;  // null: the fixture's simulated disk
  std::string dir = kDir;      // the cache directory
  // With a drive: the drive directory to use, as a restarted mount finds it; empty: a fresh one,
  // holding these files (name, content) and directories (names ending in "/").
  std::string root;
  std::vector<std::pair<std::string, std::string>> seed;
};

// A journal with its FS, opened the way the mount opens it, reached through its port as the node
// layer reaches it. With a drive, the real sender uploads to a directory of the shared service
// of its own (root); paths given to the helpers below lie under it.
struct realJournal {
  journalSetup o;
  simFiles sim;
  Counters cnt;
  std::string root;  // the drive directory everything lives in; "" without a drive
  std::unique_ptr<API> api;
  std::unique_ptr<Batcher> batcher;
  std::unique_ptr<FS> fs;
  std::unique_ptr<Journal> j;
  std::unique_ptr<journalPort> port;
  std::unique_ptr<nodeFS> nf;

  explicit realJournal(journalSetup s = {}) : o(std::move(s)) {
    if (!o.drive) {
      fs = std::make_unique<FS>(nullptr, &cnt, fsOptions{0, {}, {}});
      // The drive is an empty root the cache already knows.
      fs->live = true;
      emptyDir("/");
      reopen();
      return;
    }
    testing::LocalDrive& d = sharedDrive();
    root = o.root;
    if (root.empty()) {
      root = "/j-" + randHex(8);
      nlohmann::json items = nlohmann::json::array({{{"op", "mkdir"}, {"path", root}, {"mode", 0755}}});
      std::string data;
      for (auto& [name, content] : o.seed) {
        if (name.back() == '/') {
          items.push_back({{"op", "mkdir"}, {"path", p(name.substr(0, name.size() - 1))}, {"mode", 0755}});
        } else {
          items.push_back({{"op", "commit"}, {"path", p(name)}, {"mtime", 1700000000000}, {"mode", 0644},
                           {"f", {{"len", content.size()}}}});
          data += content;
        }
      }
      auto a = d.op("POST", "batch", {}, testing::LocalDrive::batchBody(items, data));
      EXPECT_EQ(a.status, 200) << a.body;
    }
    api = std::make_unique<API>(d.baseUrl(), d.key(), "main", randHex(8),
                                std::make_unique<HttpClient>(HttpOptions::normal()), &cnt);
    api->setBulk(std::make_unique<HttpClient>(HttpOptions::bulk()));
    batcher = std::make_unique<Batcher>(api.get(), &cnt, 8);
    // No change feed: lookups ask the journal, then the drive.
    fs = std::make_unique<FS>(api.get(), &cnt, fsOptions{0, {}, {}});
    reopen();
  }
  ~realJournal() {
    close();
    batcher.reset();
    fs.reset();
  }
  fileLayer& files() { return o.files ? *o.files : sim; }
  std::string p(const std::string& path) const { return root + path; }
  // The cache knows dir as an empty directory of the drive.
  void emptyDir(const std::string& dir) {
    std::lock_guard<std::mutex> g(fs->mu);
    fs->installLocked(dir, Listing{});
  }
  // Ends the journal as a test may: the queued appends are written, sends in flight settle.
  void close() {
    j.reset();
    fs->j = nullptr;
    if (nf) nf->idle();
    nf.reset();
    port.reset();
  }
  // Opens the journal again over what the disk holds now; send false: nothing is sent, also
  // with a drive.
  void reopen(bool send = true) {
    close();
    journalOptions jo;
    jo.files = &files();
    jo.send = o.drive && send;
    jo.compactFloor = o.compactFloor;
    auto r = openJournal(fs.get(), o.dir, jo);
    ASSERT_TRUE(r.ok()) << r.err().text();
    j = std::move(*r);
    port = std::make_unique<journalPort>(j.get());
    fs->j = port.get();
    if (!o.drive) return;
    j->batch = batcher.get();
    nodeDeps deps{fs.get(), api.get(), &cnt, nullptr, nullptr, batcher.get(), port.get(), nullptr};
    nodeOptions no;
    no.stage = "/nonexistent";
    nf = std::make_unique<nodeFS>(deps, no);
    j->startSending(nf.get());
  }
  // Saves content at path (under root) through the real entry point, as a file's close does.
  int write(const std::string& path, const std::string& content) {
    node n(nf.get());
    n.stage = std::make_unique<stageFile>("/nonexistent");
    if (n.stage->WriteAt(content, 0).err) return EIO;
    return port->write(n, p(path), false);
  }
  // The record that decides path (under root) now, or null.
  jrecPtr rec(const std::string& path) {
    std::lock_guard<std::mutex> g(j->mu);
    if (jrecPtr r = j->index.shownAt(p(path))) return r;
    return j->index.goneAt(p(path));
  }
  // What the journal shows at path (under root).
  MetaPtr shown(const std::string& path) { return j->pending(p(path)).m; }
  // What the FS shows at path (under root), as the node layer looks it up; null when nothing.
  MetaPtr lookup(const std::string& path) {
    entryAns a = fs->lookup(p(path));
    return a.err ? nullptr : a.m;
  }
  // The entries below root on the drive, by path under root, directories first.
  std::map<std::string, Meta> driveTree() {
    std::map<std::string, Meta> out;
    std::vector<std::string> dirs{root};
    while (!dirs.empty()) {
      std::string d = dirs.back();
      dirs.pop_back();
      auto l = api->listDir(d);
      EXPECT_TRUE(l.ok()) << d << ": " << l.err().text();
      if (!l.ok()) break;
      for (Meta& m : *l) {
        if (m.isDir()) dirs.push_back(m.Path);
        std::string rel = m.Path.substr(root.size());
        out[rel] = std::move(m);
      }
    }
    return out;
  }
  // Waits until the sender has landed everything queued for path (under root).
  void land(const std::string& path) { j->waitPath(p(path)); }
  // The records pending, in order: "op path", paths under root without it.
  std::vector<std::string> pending() {
    std::vector<std::string> out;
    for (auto& r : pendingRecs(*j)) out.push_back(r->Op + " " + r->Path.substr(root.size()));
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
