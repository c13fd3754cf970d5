// The journal on the real file system: directory and file modes, a save in a data file, a restart,
// and a preserved save whose path is too long for a file name.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <random>

#include "tests/journal/jfix.h"

namespace lv::test {
namespace {

struct JournalDisk : ::testing::Test {
  std::string dir;
  void SetUp() override {
    char t[] = "/tmp/lv-journal-disk-XXXXXX";
    ASSERT_TRUE(mkdtemp(t));
    dir = t;
  }
  void TearDown() override { std::filesystem::remove_all(dir); }
  std::unique_ptr<Journal> open() {
    journalOptions o;
    o.send = false;
    auto j = openJournal(nullptr, dir + "/cache", o);
    EXPECT_TRUE(j.ok()) << j.err().text();
    return j.ok() ? std::move(*j) : nullptr;
  }
  // A journal on the real file system, in dir, sending to the shared drive when drive is set.
  journalSetup onDisk(bool drive = false) const {
    journalSetup o;
    o.drive = drive;
    o.files = &osFiles();
    o.dir = dir + "/cache";
    return o;
  }
  static unsigned mode(const std::string& p) {
    struct stat st;
    return ::stat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
  }
};

TEST_F(JournalDisk, ModesSaveAndRestart) {
  std::string big(200000, 'q');
  {
    journalSetup o;
    o.files = &osFiles();
    o.dir = dir + "/cache";
    realJournal f(o);
    ASSERT_EQ(f.write("/small", "tiny"), 0);
    ASSERT_EQ(f.write("/big", big), 0);
    EXPECT_EQ(mode(f.j->data(*f.rec("/big"))), 0600u);
  }
  EXPECT_EQ(mode(dir + "/cache/journal"), 0700u);
  EXPECT_EQ(mode(dir + "/cache/journal/d"), 0700u);
  EXPECT_EQ(mode(dir + "/cache/journal/log-1"), 0600u);
  auto j = open();
  auto p = pendingRecs(*j);
  ASSERT_EQ(p.size(), 2u);
  EXPECT_EQ(p[0]->mem, "tiny");
  EXPECT_EQ(*j->files.read(j->data(*p[1])), big);
  EXPECT_NE(j->replayNote.find("replayed 2 records from 1 log files: 2 writes pending"),
            std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(dir + "/cache/journal/log-1"));
  EXPECT_TRUE(std::filesystem::exists(dir + "/cache/journal/log-2"));
}

TEST_F(JournalDisk, PreservedSaveOfADeepPathKeepsItsContent) {
  auto j = open();
  ASSERT_TRUE(j);
  std::string path;
  // 40 parts of 91 bytes make 3640, far over the 255 a single file name may have.
  for (int i = 0; i < 40; i++) path += "/" + std::string(90, char('a' + i % 26));
  auto r = std::make_shared<jrec>(w(42, path, "the content"));
  auto k = j->keepRefused(r, "the drive refused it");
  ASSERT_TRUE(k.ok()) << k.err().text();
  const std::string kept = *k;
  std::string name = kept.substr(kept.rfind('/') + 1);
  // The 5 is the length of ".json", so the side file's name must fit as well.
  EXPECT_LE(name.size() + 5, 255u);
  std::ifstream body(kept, std::ios::binary), side(kept + ".json");
  std::string b((std::istreambuf_iterator<char>(body)), {});
  std::string s((std::istreambuf_iterator<char>(side)), {});
  EXPECT_EQ(b, "the content");
  EXPECT_NE(s.find(path), std::string::npos);
  EXPECT_NE(s.find("\"reason\": \"the drive refused it\""), std::string::npos);
  // w() sets At to 1000 + 42 = 1042 ms, which is second 1 of the epoch.
  EXPECT_NE(s.find("\"savedAt\": \"1970-01-01T00:00:01Z\""), std::string::npos);
  EXPECT_EQ(mode(kept), 0600u);
  EXPECT_EQ(mode(dir + "/cache/.larkvault-conflicts"), 0700u);
}

// A database's commit rewrites a few pages of a big file. Each save of it hands the stage's file
// to the journal; the stage's next change starts from the file of the save this one replaced and
// rewrites only the ranges changed in between, unless a reader still holds that file. Every save
// keeps its own content, before and after a restart.
TEST_F(JournalDisk, ASmallChangeToABigFileCopiesOnlyWhatChanged) {
  ASSERT_TRUE(std::filesystem::create_directories(dir + "/stage"));
  realJournal f(onDisk());
  std::string want(4 << 20, '\0');
  std::mt19937 rnd(7);
  for (char& c : want) c = static_cast<char>(rnd());
  node n(nullptr);
  n.stage = std::make_unique<stageFile>(dir + "/stage");
  ASSERT_FALSE(n.stage->WriteAt(want, 0).err);
  ASSERT_EQ(f.port->write(n, "/db", true), 0);

  auto page = [&](int64_t off, char c) {
    const std::string b(4096, c);
    ASSERT_FALSE(n.stage->WriteAt(b, off).err);
    if (want.size() < off + b.size()) want.resize(off + b.size());
    want.replace(off, b.size(), b);
  };
  auto pendingContent = [&] {
    jrecPtr r = f.j->pending("/db").m ? f.j->pending("/db").m->pr : nullptr;
    if (!r) return std::string("no save");
    auto b = osFiles().read(f.j->data(*r));
    return b.ok() ? *b : b.err().text();
  };
  struct round {
    std::string name;
    std::function<void()> change;
    bool whole;  // the stage copies the whole content
  };
  MetaPtr reader;
  const std::vector<round> rounds = {
      {"first change after a save: nothing to start from", [&] { page(0, 'a'); }, true},
      {"pages in the middle", [&] { page(1 << 20, 'b'), page(3 << 20, 'c'); }, false},
      {"shortened, then grown past the old end",
       [&] {
         ASSERT_FALSE(n.stage->Truncate(want.size() - 10000));
         want.resize(want.size() - 10000);
         page(want.size() + 20000, 'd');
       },
       false},
      {"a reader holds the replaced save's file",
       [&] {
         reader = f.j->pending("/db").m;
         page(8192, 'e');
       },
       false},
      {"after the held save", [&] { page(12288, 'f'); }, true},
      {"again", [&] { page(16384, 'g'); }, false},
  };
  for (const round& r : rounds) {
    SCOPED_TRACE(r.name);
    const int64_t was = n.stage->copied();
    r.change();
    const int64_t copied = n.stage->copied() - was;
    if (r.whole) {
      EXPECT_GE(copied, 4 << 20);
    } else {
      EXPECT_LE(copied, 64 << 10) << "the stage copied what did not change";
    }
    std::string got(want.size() + 1, '\0');
    EXPECT_EQ(n.stage->ReadAt(got, 0).n, want.size());
    got.resize(want.size());
    EXPECT_TRUE(got == want) << "the stage's content";
    ASSERT_EQ(f.port->write(n, "/db", true), 0);
    EXPECT_TRUE(pendingContent() == want) << "the save's content";
  }
  reader.reset();
  n.stage->Close();
  f.reopen();
  EXPECT_TRUE(pendingContent() == want) << "the save's content after a restart";
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir + "/cache/journal/d"), {}), 1);
  EXPECT_TRUE(std::filesystem::is_empty(dir + "/stage"));
}

// The upload of a save cuts and hashes only the pieces around what changed since the save
// before it (the stage tells where), sends the new pieces with a single save, and the drive gets
// exactly each save's content.
TEST_F(JournalDisk, AnUploadAfterASmallChangeCutsOnlyAroundIt) {
  ASSERT_TRUE(std::filesystem::create_directories(dir + "/stage"));
  realJournal f(onDisk(true));
  std::string want(24 << 20, '\0');
  std::mt19937 rnd(11);
  for (char& c : want) c = static_cast<char>(rnd());
  node n(f.nf.get());
  n.stage = std::make_unique<stageFile>(dir + "/stage");
  const std::string db = f.p("/db");
  auto cut = [&] { return f.cnt.snapshot(false)["misc"].value("chunkBytesCut", int64_t{0}); };
  auto saves = [&] { return f.cnt.snapshot(false)["net"].value("batch", int64_t{0}); };
  auto save = [&] {
    ASSERT_EQ(f.port->write(n, db, true), 0);
    f.land("/db");
    const Meta got = f.driveTree().at("/db");
    EXPECT_EQ(got.Size, static_cast<int64_t>(want.size()));
    EXPECT_EQ(got.Hash, sha256Hex(want)) << "the drive's content";
  };
  ASSERT_FALSE(n.stage->WriteAt(want, 0).err);
  save();
  EXPECT_GE(cut(), 24 << 20) << "the first save cuts the whole content";

  auto page = [&](int64_t off, int64_t len, char c) {
    const std::string b(static_cast<size_t>(len), c);
    ASSERT_FALSE(n.stage->WriteAt(b, off).err);
    if (static_cast<int64_t>(want.size()) < off + len) want.resize(static_cast<size_t>(off + len));
    want.replace(static_cast<size_t>(off), b.size(), b);
  };
  struct round {
    std::string name;
    std::function<void()> change;
  };
  const std::vector<round> rounds = {
      {"a page at the start", [&] { page(0, 4096, 'a'); }},
      {"pages in the middle", [&] { page(9 << 20, 4096, 'b'), page(17 << 20, 8192, 'c'); }},
      {"a change spanning 2 MiB", [&] { page(5 << 20, 2 << 20, 'd'); }},
      {"the last page", [&] { page(static_cast<int64_t>(want.size()) - 4096, 4096, 'e'); }},
      {"shortened",
       [&] {
         ASSERT_FALSE(n.stage->Truncate(static_cast<int64_t>(want.size()) - 300000));
         want.resize(want.size() - 300000);
       }},
      {"grown", [&] { page(static_cast<int64_t>(want.size()) + 1000, 50000, 'f'); }},
      {"nothing but the first page again", [&] { page(0, 100, 'g'); }},
  };
  for (const round& r : rounds) {
    SCOPED_TRACE(r.name);
    const int64_t was = cut(), sent = saves();
    r.change();
    save();
    EXPECT_LE(cut() - was, 12 << 20) << "the upload cut what did not change";
    // The new pieces go first: the drive is not asked which it lacks.
    EXPECT_EQ(saves() - sent, 1);
  }
  n.stage->Close();
}

// A big file saved again by the stage that saved it before is not read whole to be hashed at
// each save (a database's commit); its content still comes back whole after a restart. A small
// one keeps its checksum.
TEST_F(JournalDisk, ABigFileSavedAgainByItsStageIsNotHashedWhole) {
  ASSERT_TRUE(std::filesystem::create_directories(dir + "/stage"));
  realJournal f(onDisk());
  struct tc {
    std::string path;
    size_t size;
    bool hashedAgain;
  };
  const std::vector<tc> cases = {{"/big", 12 << 20, false}, {"/small", 2 << 20, true}};
  std::map<std::string, std::string> want;
  std::vector<std::unique_ptr<node>> nodes;
  for (const tc& c : cases) {
    SCOPED_TRACE(c.path);
    std::string b(c.size, '\0');
    std::mt19937 rnd(3);
    for (char& x : b) x = static_cast<char>(rnd());
    auto& n = nodes.emplace_back(std::make_unique<node>(nullptr));
    n->stage = std::make_unique<stageFile>(dir + "/stage");
    ASSERT_FALSE(n->stage->WriteAt(b, 0).err);
    ASSERT_EQ(f.port->write(*n, c.path, true), 0);
    EXPECT_EQ(f.rec(c.path)->Sha, sha256Hex(b)) << "a first save is hashed";
    b.replace(4096, 10, "0123456789");
    ASSERT_FALSE(n->stage->WriteAt("0123456789", 4096).err);
    ASSERT_EQ(f.port->write(*n, c.path, true), 0);
    EXPECT_EQ(f.rec(c.path)->Sha, c.hashedAgain ? sha256Hex(b) : "");
    want[c.path] = b;
  }
  for (auto& n : nodes) n->stage->Close();
  f.reopen();
  for (const tc& c : cases) {
    jrecPtr r = f.rec(c.path);
    ASSERT_TRUE(r) << c.path;
    auto got = osFiles().read(f.j->data(*r));
    ASSERT_TRUE(got.ok()) << c.path;
    EXPECT_TRUE(*got == want[c.path]) << c.path << ": the save's content after a restart";
  }
}

}  // namespace
}  // namespace lv::test
