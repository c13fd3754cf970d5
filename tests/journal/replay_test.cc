// Opening a journal: what replay keeps, drops, preserves and removes, and the note it makes.
#include <gtest/gtest.h>

#include <map>

#include <nlohmann/json.hpp>

#include "base/log.h"
#include "tests/journal/jfix.h"

namespace lv::test {
namespace {

// Each test starts on its own simulated disk with the data directory already made. SetUp has to do
// this before seg, because simFiles::put silently drops a file whose parent directory is not
// known. Making kDdir also makes kJdir, which is a prefix of its path.
struct JournalReplay : ::testing::Test {
  simFiles sim;
  void SetUp() override { sim.mkdirAll(kDdir, 0700); }
  void seg(int n, std::string bytes) { sim.put(kJdir + "/log-" + std::to_string(n), std::move(bytes)); }
  // ASSERT_TRUE returns without a value, so it cannot stand in a function that returns one. A
  // failed opening is recorded by EXPECT_TRUE and gives null.
  std::unique_ptr<Journal> open() {
    auto j = openSim(sim);
    EXPECT_TRUE(j.ok()) << j.err().text();
    return j.ok() ? std::move(*j) : nullptr;
  }
  // The data directory shows up in the listing of kJdir as d and is left out, so what remains is
  // the segments and any stray files.
  std::vector<std::string> segs() {
    std::vector<std::string> out;
    auto names = sim.list(kJdir);
    for (auto& n : *names) {
      if (n != "d") out.push_back(n);
    }
    return out;
  }
};

// Gives each pending record as its Seq, Op and Path, so that one comparison of vectors checks
// numbers, order and paths together.
std::vector<std::string> described(Journal& j) {
  std::vector<std::string> out;
  for (auto& r : pendingRecs(j)) out.push_back(std::to_string(r->Seq) + " " + r->Op + " " + r->Path);
  return out;
}

TEST_F(JournalReplay, EmptyCacheDirectory) {
  // The fixture's disk already has its directories, so a bare one is needed to show that opening
  // creates them.
  simFiles fresh;
  LogCapture logs;
  auto j = openSim(fresh);
  ASSERT_TRUE(j.ok());
  EXPECT_TRUE(fresh.exists(kDdir));
  EXPECT_TRUE(fresh.exists(kJdir + "/log-1"));
  EXPECT_EQ(fresh.content(kJdir + "/log-1"), "");
  EXPECT_EQ((*j)->replayNote, "");
  EXPECT_EQ(logs.countContaining("replayed"), 0);
  EXPECT_EQ((*j)->logGen(), 1);
  // The limit is twice the size of the fresh segment, and that segment is empty here.
  EXPECT_EQ((*j)->logMax(), 0);
}

// Each case: segments as written by an earlier run, and what must be pending afterwards.
TEST_F(JournalReplay, LiveSet) {
  const std::string x = "content of x";
  struct tc {
    const char* name;
    std::vector<std::string> segments;
    std::vector<std::string> pending;
    std::vector<std::string> logged = {};  // the fresh segment, when more than the pending
  };
  // Sequence numbers decide, not places in the log: save 2 of /a replaces save 1 even when it was
  // written first. In "save then mv", record 2 refers to save 1 and gives it the path /b, so only
  // save 1 is pending, as "1 w /b", while the fresh segment carries the mv as well. With nothing
  // pending, the highest number seen is 2, so the withdrawal is numbered 3 and has an empty path,
  // hence the trailing space in "3 x ".
  std::vector<tc> cases = {
      // Nothing pending: the fresh segment holds a withdrawal of nothing, so that it is not
      // taken for one that lost its records.
      {"save then done", {frames({w(1, "/a", x), ref("done", 2, 1)})}, {}, {"3 x "}},
      {"save then withdrawn", {frames({w(1, "/a", x), ref("x", 2, 1)})}, {}, {"3 x "}},
      {"two saves of one path", {frames({w(1, "/a", "old"), w(2, "/a", "new")})}, {"2 w /a"}},
      {"the newer save reached the log first",
       {frames({w(2, "/a", "new"), w(1, "/a", "old")})},
       {"2 w /a"}},
      {"save, barrier rename, save of the same path",
       {frames({w(1, "/d/a", "one"), at(opRec("mvd", "/d/x", "/d/x.lock", true), 2),
                w(3, "/d/a", "two")})},
       {"1 w /d/a", "2 mvd /d/x", "3 w /d/a"}},
      {"save then mv", {frames({w(1, "/a", x), [] { auto r = ref("mv", 2, 1); r.Path = "/b"; return r; }()})},
       {"1 w /b"}, {"1 w /b", "2 mv /b"}},
      {"mv onto a path with its own save",
       {frames({w(1, "/a", x), w(2, "/b", "b"), [] { auto r = ref("mv", 3, 1); r.Path = "/b"; return r; }()})},
       {"1 w /b"}, {"1 w /b", "3 mv /b"}},
      {"save then delete", {frames({w(1, "/a", x), at(opRec("rm", "/a"), 2)})}, {"2 rm /a"}},
      {"a save made after the delete reached the log first",
       {frames({w(3, "/a", x), at(opRec("rm", "/a"), 2)})},
       {"2 rm /a", "3 w /a"}},
      {"save then rename away keeps the save",
       {frames({w(1, "/a", x), [] { auto r = at(opRec("mvd", "/b", "/a"), 2); r.Ref = 1; return r; }()})},
       {"1 w /a", "2 mvd /b"}},
      {"save, delete, rmdir, mkdir, save",
       {frames({w(1, "/d/a", "1"), at(opRec("rm", "/d/a"), 2), at(opRec("rd", "/d", "", true), 3),
                at(opRec("md", "/d"), 4), w(5, "/d/a", "5")})},
       {"2 rm /d/a", "3 rd /d", "4 md /d", "5 w /d/a"}},
      {"directory, link, attributes", {frames({at(opRec("md", "/d"), 1), at(opRec("sl", "/l"), 2), at(opRec("at", "/f"), 3)})},
       {"1 md /d", "2 sl /l", "3 at /f"}},
      {"unknown op ignored", {frames({at(opRec("zz", "/q"), 1), w(2, "/a", x)})}, {"2 w /a"}},
      {"the same records in two segments",
       {frames({w(1, "/a", x), w(2, "/b", x), at(opRec("md", "/d"), 3)}),
        frames({w(1, "/a", x), w(2, "/b", x), at(opRec("md", "/d"), 3), ref("done", 4, 2)})},
       {"1 w /a", "3 md /d"}},
      {"done in the old segment, copy gone from the new",
       {frames({w(1, "/a", x), w(2, "/b", x), ref("done", 3, 1)}), frames({w(2, "/b", x)})},
       {"2 w /b"}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    simFiles s;
    s.mkdirAll(kDdir, 0700);
    // Segments are numbered from 1, so a case with two of them has log-1 and log-2, and its fresh
    // segment must be log-3.
    for (size_t i = 0; i < c.segments.size(); i++) {
      s.put(kJdir + "/log-" + std::to_string(i + 1), c.segments[i]);
    }
    auto jr = openSim(s);
    ASSERT_TRUE(jr.ok()) << jr.err().text();
    auto& j = *jr;
    EXPECT_EQ(described(*j), c.pending);
    // A replayed record must look like one waiting to be started: marked as coming from replay,
    // queued, and with its done member set.
    for (auto& r : pendingRecs(*j)) {
      EXPECT_TRUE(r->replay);
      EXPECT_EQ(r->state, kQueued);
      EXPECT_TRUE(r->done);
    }
    // One fresh segment with exactly the pending records, and the moves that date moved saves.
    std::string last = kJdir + "/log-" + std::to_string(c.segments.size() + 1);
    // The two entries are the data directory and the fresh segment, so the old segments must be
    // gone by the time the opening returns.
    EXPECT_EQ(s.list(kJdir)->size(), 2u);
    std::vector<std::string> logged;
    for (auto& r : parseLog(s.content(last)).recs) {
      logged.push_back(std::to_string(r.Seq) + " " + r.Op + " " + r.Path);
    }
    // An empty logged list means "the same as pending", so a case whose fresh segment holds
    // anything else has to spell it out in full.
    EXPECT_EQ(logged, c.logged.empty() ? c.pending : c.logged);
    EXPECT_EQ(j->logMax(), 2 * static_cast<int64_t>(s.content(last).size()));
  }
}

TEST_F(JournalReplay, AmendmentsFoldIntoTheSave) {
  // Record 2 amends save 1, whose mode and time must then show the new values. Record 3 refers to
  // 99, which the log does not hold, so it changes no save and only lifts the counter.
  jrec a = ref("a", 2, 1);
  a.Mode = 0600;
  a.Mtime = 77;
  seg(1, frames({w(1, "/a", "x"), a, ref("a", 3, 99)}));
  auto j = open();
  auto p = pendingRecs(*j);
  ASSERT_EQ(p.size(), 1u);
  EXPECT_EQ(p[0]->Mode, 0600u);
  EXPECT_EQ(p[0]->Mtime, 77);
  // The counter passes every seq and ref seen, also of records not kept.
  std::lock_guard<std::mutex> g(j->mu);
  EXPECT_EQ(j->seq, 99);
}

// The rename from /a to /b refers to save 1 by number. Replay must link the two again, or a read
// of /b before the rename is carried out would not find the five bytes that so far exist only in
// the journal.
TEST_F(JournalReplay, RenameOfAReplayedSaveShowsTheSavesEntry) {
  jrec mvd = at(opRec("mvd", "/b", "/a"), 2);
  mvd.Ref = 1;
  seg(1, frames({w(1, "/a", "12345"), mvd}));
  auto j = open();
  auto p = pendingRecs(*j);
  ASSERT_EQ(p.size(), 2u);
  ASSERT_TRUE(p[1]->srcM);
  EXPECT_EQ(p[1]->srcM->Size, 5);
  EXPECT_EQ(p[1]->srcM->pr, p[0]);  // reads of /b find the save's content
  ASSERT_TRUE(p[1]->meta);
  EXPECT_EQ(p[1]->meta->Path, "/b");
}

TEST_F(JournalReplay, DataFilesCheckedKeptDamagedOrRemoved) {
  // Saves written with false as the last argument keep their content in a data file named by their
  // number. File 1 is whole, 2 is cut to 1000 of 90000 bytes, 3 has the right size but one wrong
  // byte, 4 does not exist, 5 belongs to a finished save and 9 to no record at all.
  const std::string good(100000, 'g'), shortC(90000, 's'), flip(70000, 'f');
  sim.put(kDdir + "/1", good);
  sim.put(kDdir + "/2", shortC.substr(0, 1000));
  std::string flipped = flip;
  flipped[5] = 'X';
  sim.put(kDdir + "/3", flipped);
  sim.put(kDdir + "/5", "landed before the stop");
  sim.put(kDdir + "/9", "never logged");
  jrec big = w(6, "/big", "", false);
  big.Size = 3;  // above the checksum limit: size alone is checked
  big.Sha.clear();
  sim.put(kDdir + "/6", "abc");
  jrec badInline = w(7, "/i", "inline");
  // The content changes after the record was built and keeps its length of six, so only the
  // checksum can tell.
  badInline.mem = "INLINE";
  seg(1, frames({w(1, "/good", good, false), w(2, "/docs/short", shortC, false),
                 w(3, "/flip", flip, false), w(4, "/missing", "zz", false),
                 w(5, "/landed", "landed before the stop", false), ref("done", 8, 5), big,
                 badInline}));
  LogCapture logs;
  auto j = open();
  EXPECT_EQ(described(*j), (std::vector<std::string>{"1 w /good", "6 w /big"}));
  EXPECT_EQ(sim.content(kDdir + "/1"), good);
  EXPECT_FALSE(sim.exists(kDdir + "/5"));
  EXPECT_FALSE(sim.exists(kDdir + "/9"));

  // Each damaged write leaves a sidecar ending in .json with its path, size and reason. Where
  // there is content, it lies beside it under the same name without that ending.
  auto keptR = sim.list(kDir + "/.larkvault-conflicts");
  ASSERT_TRUE(keptR.ok());
  auto kept = *keptR;
  std::map<std::string, std::string> reasons;  // path -> reason
  for (auto& n : kept) {
    // The length is tested first because size() - 5 would wrap around for a shorter name and make
    // substr throw.
    if (n.size() < 5 || n.substr(n.size() - 5) != ".json") continue;
    auto side = nlohmann::json::parse(sim.content(kDir + "/.larkvault-conflicts/" + n));
    reasons[side["path"]] = side["reason"];
    std::string body = sim.content(kDir + "/.larkvault-conflicts/" + n.substr(0, n.size() - 5));
    if (side["path"] == "/docs/short") {
      EXPECT_EQ(body, shortC.substr(0, 1000)) << "the data file is moved there";
      EXPECT_EQ(side["size"], 90000);
      // The name carries the save's number and then its path, with the leading slash dropped and
      // the inner one turned into a percent sign.
      EXPECT_NE(n.find("-2-docs%short.json"), std::string::npos) << n;
    }
  }
  EXPECT_EQ(reasons["/docs/short"], "damaged in the local journal: size 1000, record says 90000");
  EXPECT_EQ(reasons["/flip"], "damaged in the local journal: checksum mismatch");
  EXPECT_EQ(reasons["/i"], "damaged in the local journal: checksum mismatch");
  // Only the start is compared, since the rest is the text of the system error.
  EXPECT_NE(reasons["/missing"].find("damaged in the local journal: stat "), std::string::npos);
  EXPECT_FALSE(sim.exists(kDdir + "/2"));

  // The counts follow from the set-up. Eight records are six saves with distinct files or faults,
  // the damaged inline save and one done. Pending are 1 and 6, removed are files 5 and 9, and kept
  // as damaged are 2, 3, 4 and 7.
  std::string note =
      "replayed 8 records from 1 log files: 2 writes pending, 0 bytes of damaged or torn "
      "records skipped, 2 unfinished data files removed, 4 damaged writes kept in " +
      kDir + "/.larkvault-conflicts";
  EXPECT_EQ(j->replayNote, note);
  EXPECT_EQ(logs.count("journal: " + note), 1);
}

// The data file of a superseded save goes as soon as nothing can read it: at once, or when the
// last entry that shows it (an open file's, say) goes.
// (Once the save that replaced it is durable: until then a crash would bring the first back.)
TEST(JournalDataFiles, ASupersededSavesFileGoesWhenNothingShowsIt) {
  realJournal f;
  simFiles& sim = f.sim;
  // One byte over the inline limit puts the content in a data file instead of in the record, which
  // this test needs.
  const std::string big(kInlineMax + 1, 'b');
  ASSERT_EQ(f.write("/a", big), 0);
  // The test holds this record to its end, and the file still goes: what keeps the file is the
  // entry shown to a reader, not a reference to the record.
  const jrecPtr first = f.rec("/a");
  const std::string f1 = f.j->data(*first);
  MetaPtr reader = f.shown("/a");  // as an open file keeps the entry its open saw
  ASSERT_EQ(f.write("/a", big + "2"), 0);
  const jrecPtr second = f.rec("/a");
  // The record is dropped as soon as the newer save is filed, before any sync. Only its file lives
  // on.
  EXPECT_EQ(first->state, kDropped);
  ASSERT_EQ(f.port->sync(), 0);
  EXPECT_TRUE(sim.exists(f1)) << "an open reader still reads it";
  // This lets go of the last entry that shows the first save, so after the next sync the file must
  // be gone.
  reader.reset();
  ASSERT_EQ(f.port->sync(), 0);
  EXPECT_FALSE(sim.exists(f1));
  const std::string f2 = f.j->data(*second);
  ASSERT_EQ(f.write("/a", big + "3"), 0);
  ASSERT_EQ(f.port->sync(), 0);
  EXPECT_FALSE(sim.exists(f2)) << "nothing shows the second save";
}

// The file of a replaced save stays until the record of the save replacing it is durable.
TEST(JournalDataFiles, AReplacedSavesFileOutlivesTheUnflushedSaveThatReplacedIt) {
  realJournal f;
  const std::string big(kInlineMax + 1, 'b');
  ASSERT_EQ(f.write("/a", big), 0);
  // Makes the first save's record durable, so that a crash from here on would bring that save back
  // and need its file.
  ASSERT_EQ(f.port->sync(), 0);
  const std::string f1 = f.j->data(*f.rec("/a"));
  // The fault matches paths containing log-, so it strikes the flush of the segment.
  f.sim.failOn("sync", "log-", EIO);  // nothing written from here on becomes durable
  ASSERT_EQ(f.write("/a", big + "2"), 0);
  EXPECT_NE(f.port->sync(), 0);
  EXPECT_TRUE(f.sim.exists(f1)) << "a crash now would replay the first save without its file";
}

// A save replaced by a newer one of its path with a barrier elsewhere in between: nothing waited
// for it, so its data file went with it; it is no damaged save.
TEST(JournalDataFiles, AReplacedSaveBeforeAnUnrelatedBarrierIsNotDamaged) {
  simFiles s;
  s.mkdirAll(kDdir, 0700);
  const std::string two(kInlineMax + 1, '2');
  s.put(kDdir + "/3", two);
  // Save 1 has a record but no data file. Replay must find that save 3 replaces it before asking
  // for its file, or it would be reported as damaged. The barrier lies in /b and so does not hold
  // on to save 1, unlike the one in LiveSet, which shares the directory /d with the saves and
  // keeps both.
  s.put(kJdir + "/log-1", frames({w(1, "/a/f", std::string(kInlineMax + 1, '1'), false),
                                  at(opRec("mvd", "/b/x", "/b/x.lock", true), 2),
                                  w(3, "/a/f", two, false)}));
  auto j = openSim(s);
  ASSERT_TRUE(j.ok()) << j.err().text();
  EXPECT_EQ(described(**j), (std::vector<std::string>{"2 mvd /b/x", "3 w /a/f"}));
  EXPECT_FALSE(s.exists(kDir + "/.larkvault-conflicts"));
}

// Data files of saves whose records went with their segment are kept with a sidecar, and the
// start-up line names them; with an intact log they are unfinished saves and go.
TEST(JournalDataFiles, SavesWhoseRecordsAreLostAreKept) {
  // This record refers to save 5 and gives its path, which is all that is left to tell where the
  // content of file 5 belongs.
  jrec mv = ref("mv", 8, 5);
  mv.Path = "/docs/b";
  struct tc {
    const char* name;
    std::vector<std::string> segments;  // log-1, log-2, ...
    std::map<std::string, std::string> kept;  // data file -> path in its sidecar
  };
  // Files 5 and 7 are on the disk in every case. With the log deleted, empty or damaged, nothing
  // tells whether they were finished, so both are kept with an empty path. When only the mv is
  // left to name save 5, that one is kept under /docs/b and 7 goes as unfinished.
  std::vector<tc> cases = {
      {"segment deleted", {}, {{"5", ""}, {"7", ""}}},
      {"segment emptied", {""}, {{"5", ""}, {"7", ""}}},
      {"segment damaged", {frames({w(1, "/x", "x")}).substr(3)}, {{"5", ""}, {"7", ""}}},
      {"a later record names the save", {frames({w(1, "/x", "x"), mv})}, {{"5", "/docs/b"}}},
      {"intact log", {frames({w(1, "/x", "x")})}, {}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    simFiles s;
    s.mkdirAll(kDdir, 0700);
    for (size_t i = 0; i < c.segments.size(); i++) {
      s.put(kJdir + "/log-" + std::to_string(i + 1), c.segments[i]);
    }
    s.put(kDdir + "/5", "content of five");
    s.put(kDdir + "/7", "content of seven");
    LogCapture logs;
    auto j = openSim(s);
    ASSERT_TRUE(j.ok()) << j.err().text();
    // Kept or removed, no file may stay in the data directory: the kept ones are moved, not
    // copied.
    EXPECT_TRUE(s.list(kDdir)->empty());
    std::map<std::string, std::string> kept;
    auto names = s.list(kDir + "/.larkvault-conflicts");
    // With an intact log the conflicts directory need not exist, and a failed listing then counts
    // as no names.
    for (auto& n : names.ok() ? *names : std::vector<std::string>{}) {
      if (n.size() < 5 || n.substr(n.size() - 5) != ".json") continue;
      const std::string content = kDir + "/.larkvault-conflicts/" + n.substr(0, n.size() - 5);
      auto side = nlohmann::json::parse(s.content(content + ".json"));
      // The save's number starts at offset 16 of the name and runs up to the next hyphen.
      std::string seq = n.substr(16, n.find('-', 16) - 16);
      kept[seq] = side["path"];
      EXPECT_EQ(s.content(content), seq == "5" ? "content of five" : "content of seven");
      EXPECT_EQ(side["size"], seq == "5" ? 15 : 16);
      EXPECT_EQ(side["reason"].get<std::string>().rfind("lost from the local journal: ", 0), 0u);
      EXPECT_EQ(logs.countContaining(content), 1) << "the start-up line names it";
    }
    EXPECT_EQ(kept, c.kept);
    if (!c.kept.empty()) {
      EXPECT_EQ(logs.countContaining(std::to_string(c.kept.size()) +
                                     " data files of saves whose log records are lost kept"),
                1);
      EXPECT_NE((*j)->replayNote.find("lost kept"), std::string::npos);
    }
    std::lock_guard<std::mutex> g((*j)->mu);
    // Data files are named by sequence number, so the counter must have reached that of each kept
    // file, even though no record of the save was read.
    EXPECT_GE((*j)->seq, c.kept.count("7") ? 7 : c.kept.count("5") ? 5 : 0);
  }
}

TEST_F(JournalReplay, TornAndDamagedFramesAreCountedInTheNote) {
  std::string a = frames({w(1, "/a", "aaa")}), b = frames({w(2, "/b", "bbb")}),
              c = frames({w(3, "/c", "ccc")});
  std::string bad = b;
  // One flipped bit costs the whole frame, so all of b counts as damaged. Reading goes on with the
  // next frame, which is why save 3 is still found. The nine bytes at the end are the start of a
  // frame that was never finished, and they make the total b.size() + 9.
  bad[20] ^= 1;
  seg(1, a + bad + c + c.substr(0, 9));
  auto j = open();
  EXPECT_EQ(described(*j), (std::vector<std::string>{"1 w /a", "3 w /c"}));
  EXPECT_NE(j->replayNote.find(", " + std::to_string(b.size() + 9) + " bytes of damaged or torn"),
            std::string::npos)
      << j->replayNote;
}

TEST_F(JournalReplay, SegmentNamesAndOrder) {
  // log-10 is read after log-9 (numbers, not names); other entries are left alone.
  seg(9, frames({w(1, "/a", "old")}));
  seg(10, frames({w(2, "/a", "new")}));
  sim.put(kJdir + "/log-x", "junk");
  sim.put(kJdir + "/log-07a", "junk");
  sim.put(kJdir + "/notes", "junk");
  // This is the largest int64_t, after which there is no next segment number. The file must be
  // neither read nor removed: if it were read, its save 3 would replace save 2 of /a.
  sim.put(kJdir + "/log-9223372036854775807", frames({w(3, "/a", "planted")}));
  auto j = open();
  EXPECT_EQ(described(*j), std::vector<std::string>{"2 w /a"});
  // One more than 10, the highest segment number accepted.
  EXPECT_EQ(j->logGen(), 11);
  auto names = segs();
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"log-07a", "log-11", "log-9223372036854775807",
                                             "log-x", "notes"}));
}

TEST_F(JournalReplay, ReadOnlyCacheDirectory) {
  // The fixture's disk would not do here: mkdirAll returns early for a directory that exists,
  // before any fault is looked at.
  simFiles s;
  s.failOn("mkdir", kDir, EROFS);
  auto j = openSim(s);
  ASSERT_FALSE(j.ok());
  EXPECT_EQ(j.err().errnum(), EROFS);
}

TEST_F(JournalReplay, FailuresStopTheOpening) {
  struct tc {
    const char* name;
    const char* kind;
    std::string within;
    int err;
  };
  // Each fault strikes log-2, the fresh segment, at a different stage. The old log-1 may be
  // removed only once its replacement is written and flushed, so in all three cases it must still
  // be there.
  std::vector<tc> cases = {
      {"new segment cannot be created", "create", "log-2", EACCES},
      {"new segment cannot be flushed", "sync", "log-2", EIO},
      {"disk full", "write", "log-2", ENOSPC},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    simFiles s;
    s.mkdirAll(kDdir, 0700);
    s.put(kJdir + "/log-1", frames({w(1, "/a", "x")}));
    s.failOn(c.kind, c.within, c.err);
    auto j = openSim(s);
    ASSERT_FALSE(j.ok());
    EXPECT_EQ(j.err().errnum(), c.err) << j.err().text();
    s.clearFaults();
    // The second opening also meets whatever the failed one left of log-2, and must still come to
    // exactly one pending save.
    auto again = openSim(s);  // nothing was lost on the way
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(described(**again), std::vector<std::string>{"1 w /a"});
  }
}

}  // namespace
}  // namespace lv::test
