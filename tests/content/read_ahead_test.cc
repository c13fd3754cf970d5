// Read-ahead against the local drive service with a live change feed, judged by the requests
// the service saw and by what landed in the caches.
#include "content/read_ahead.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "metadata/fs.h"
#include "metadata/paths.h"
#include "tests/content/seed.h"
#include "tests/testing/localdrive_suite.h"

namespace lv {
namespace {

using contenttest::client;
using contenttest::pieceBytes;
using contenttest::saveChunked;
using contenttest::saveInline;

constexpr int64_t MiB = 1 << 20;

// Pieces that compress to almost nothing, so that many MiB cost little to move.
std::string lightPiece(int64_t size, int seed) {
  std::string s(static_cast<size_t>(size), '\0');
  std::string head = pieceBytes(64, seed);
  s.replace(0, head.size(), head);
  return s;
}

// A mount's read side: FS with a live feed, content reader, read-ahead.
struct mountSide {
  mountSide(testing::LocalDrive& d, int treeMax = 200'000, prefetchOptions po = {}) : cl(d) {
    fsOptions o;
    o.treeMax = treeMax;
    fs = std::make_unique<FS>(cl.api.get(), &cl.cnt, o);
    pf = std::make_unique<prefetcher>(fs.get(), &cl.reader(), po);
    fs->startWatch();
    for (int i = 0; i < 500 && !fs->live.load(); i++) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(fs->live.load());
  }
  ~mountSide() {
    pf->shutdown();
    fs.reset();
    pf.reset();
  }
  ListingPtr list(const std::string& dir) {
    auto l = fs->listing(dir);
    EXPECT_EQ(l.err, 0) << dir;
    return l.entries;
  }
  // A program lists dir: the listing, then the directory-read hook.
  void ls(const std::string& dir) {
    list(dir);
    pf->dirListed(dir);
  }
  bool cachedListing(const std::string& dir) {
    std::lock_guard lk(fs->mu);
    return fs->cachedLocked(dir) != nullptr;
  }
  bool has(const MetaPtr& m, size_t i = 0) { return cl.cache->has(contentName(*m, i)); }

  client cl;
  std::unique_ptr<FS> fs;
  std::unique_ptr<prefetcher> pf;
};

class ReadAheadTest : public testing::LocalDriveSuite<ReadAheadTest> {
 public:
  static testing::LocalDriveOptions suiteOptions() {
    testing::LocalDriveOptions o;
    o.extraArgs = {"-tree-page", "100"};  // small pages make a tree of several pages cheap
    return o;
  }

 protected:
  void SetUp() override {
    ASSERT_NE(drive, nullptr);
    root = "/ra" + randHex(4);
  }
  int64_t count(const std::string& op) { return drive->requestCount(op); }

  std::string root;
};

TEST_F(ReadAheadTest, ListingNestedDirectoriesFetchesTheTreeUnlessSwitchedOff) {
  struct Case {
    int treeMax;
    int64_t trees, lists;
  } cases[] = {{0, 0, 3}, {200'000, 1, 2}};
  contenttest::mkdirs(*drive, {root});
  for (auto& c : cases) {
    SCOPED_TRACE(c.treeMax);
    std::string top = root + "/t" + std::to_string(c.treeMax);
    contenttest::mkdirs(*drive, {top, top + "/a", top + "/a/b"});
    mountSide m(*drive, c.treeMax);
    drive->resetRequests();
    m.ls(top);
    m.ls(top + "/a");
    m.pf->drain();
    m.ls(top + "/a/b");
    m.pf->drain();
    EXPECT_EQ(count("tree"), c.trees);
    EXPECT_EQ(count("list"), c.lists);
  }
}

TEST_F(ReadAheadTest, EmptyDirectoryOfAFetchedTreeIsCachedEmpty) {
  contenttest::mkdirs(*drive, {root, root + "/x", root + "/x/empty", root + "/x/full"});
  saveInline(*drive, root + "/x/full/f", "content");
  mountSide m(*drive);
  drive->resetRequests();
  m.pf->fetchTree(root);
  EXPECT_EQ(count("tree"), 1);
  EXPECT_EQ(m.cl.misc("treeDirs"), 4);
  for (auto d : {root, root + "/x", root + "/x/empty", root + "/x/full"}) {
    EXPECT_TRUE(m.cachedListing(d)) << d;
  }
  EXPECT_TRUE(m.list(root + "/x/empty")->empty());
  EXPECT_EQ(m.list(root + "/x")->size(), 2u);
  EXPECT_EQ(m.list(root + "/x/full")->count("f"), 1u);
  EXPECT_EQ(count("list"), 0);
  // The small file's content came with the tree.
  EXPECT_TRUE(m.has(m.list(root + "/x/full")->at("f")));
}

TEST_F(ReadAheadTest, TreeOverSeveralPagesSettlesEveryDirectory) {
  // More entries than one page holds: the root's group runs on into the second page, and the
  // empty directories seen on the first are settled only once their turn has passed.
  std::vector<std::string> dirs = {root};
  for (int i = 0; i < 102; i++) {
    char name[16];
    std::snprintf(name, sizeof name, "/d%04d", i);
    dirs.push_back(root + name);
  }
  dirs.push_back(root + "/z");
  contenttest::mkdirs(*drive, dirs);
  saveInline(*drive, root + "/z/f", "zz");
  mountSide m(*drive);
  drive->resetRequests();
  m.pf->fetchTree(root);
  EXPECT_EQ(count("tree"), 2);
  ASSERT_EQ(m.cl.misc("treeDirs"), 104);
  EXPECT_EQ(m.list(root)->size(), 103u);
  EXPECT_TRUE(m.list(root + "/d0000")->empty());
  EXPECT_TRUE(m.list(root + "/d0101")->empty());
  EXPECT_EQ(m.list(root + "/z")->size(), 1u);
  EXPECT_EQ(count("list"), 0);
}

TEST_F(ReadAheadTest, TreeAsksEachPageOnceAndNoneBeyondItsSize) {
  // The next page is asked for while one is read: under the cursor the page ends with, once,
  // and not when the tree's size says the walk stops before it. 4 directories of 80 files make
  // 325 entries, 4 pages of 100.
  std::vector<std::string> dirs = {root};
  for (int i = 0; i < 4; i++) dirs.push_back(root + "/d" + std::to_string(i));
  contenttest::mkdirs(*drive, dirs);
  for (int i = 0; i < 4; i++) {
    for (int k = 0; k < 80; k++) {
      std::string p = root + "/d" + std::to_string(i) + "/f" + std::to_string(k);
      saveInline(*drive, p, "content of " + p);
    }
  }
  struct Case {
    int treeMax;
    int64_t trees;
    bool whole;
  } cases[] = {{200'000, 4, true}, {200, 2, false}};
  for (auto& c : cases) {
    SCOPED_TRACE(c.treeMax);
    mountSide m(*drive, c.treeMax);
    drive->resetRequests();
    m.pf->fetchTree(root);
    EXPECT_EQ(count("tree"), c.trees);
    if (!c.whole) continue;
    EXPECT_EQ(m.cl.misc("treeDirs"), 5);
    for (int i = 0; i < 4; i++) {
      std::string d = root + "/d" + std::to_string(i);
      ASSERT_TRUE(m.cachedListing(d)) << d;
      auto l = m.list(d);
      ASSERT_EQ(l->size(), 80u) << d;
      // Every page's contents are stored by the time the tree returns.
      for (auto& [name, e] : *l) EXPECT_TRUE(m.has(e)) << d << "/" << name;
    }
    EXPECT_EQ(count("list"), 0);
  }
}

TEST_F(ReadAheadTest, ContentsATreeCarriesBeyondTheirBoundAreDroppedAndReadFromTheDrive) {
  // The contents of tree pages wait in memory to be stored, within a bound; pages beyond it
  // leave theirs out of the cache, and a read then fetches the right bytes.
  std::vector<std::string> dirs = {root};
  for (int i = 0; i < 3; i++) dirs.push_back(root + "/d" + std::to_string(i));
  contenttest::mkdirs(*drive, dirs);
  std::vector<std::pair<std::string, std::string>> files;
  for (int i = 0; i < 3; i++) {
    for (int k = 0; k < 60; k++) {
      std::string p = root + "/d" + std::to_string(i) + "/f" + std::to_string(k);
      files.emplace_back(p, "content of " + p);
      saveInline(*drive, p, files.back().second);
    }
  }
  struct Case {
    size_t keepMax;
    int64_t dropped;
    bool cached;
  } cases[] = {{prefetchOptions{}.keepMax, 0, true}, {1, 180, false}};
  for (auto& c : cases) {
    SCOPED_TRACE(c.keepMax);
    prefetchOptions po;
    po.keepMax = c.keepMax;
    mountSide m(*drive, 200'000, po);
    drive->resetRequests();
    m.pf->fetchTree(root);
    EXPECT_EQ(m.cl.misc("treeKeepDropped"), c.dropped);
    for (auto& [path, want] : files) {
      EXPECT_EQ(m.has(m.list(parentOf(path))->at(baseName(path))), c.cached) << path;
    }
    for (auto& [path, want] : files) {
      auto e = m.list(parentOf(path))->at(baseName(path));
      std::string buf(want.size() + 10, '\0');
      readN r = m.cl.reader().readContent(path, e, buf, 0, false);
      ASSERT_FALSE(r.err) << path << ": " << r.err.text();
      EXPECT_EQ(buf.substr(0, r.n), want) << path;
    }
    m.pf->drain();
    if (c.cached) {
      EXPECT_EQ(count("read") + count("readmany"), 0);
    } else {
      EXPECT_GT(count("read") + count("readmany"), 0);
    }
  }
}

TEST_F(ReadAheadTest, ListingUnderARunningTreeWaitsForItInsteadOfAskingTheDrive) {
  // A walk runs ahead of the tree it started: what the tree brings is not asked for again,
  // what lies outside it is asked for at once.
  contenttest::mkdirs(*drive, {root, root + "/in", root + "/in/deep", root + "/out"});
  saveInline(*drive, root + "/in/deep/f", "content");
  mountSide m(*drive);
  testing::Fault slow;
  slow.op = "tree";
  slow.delayMs = 300;
  ASSERT_FALSE(drive->setFault(slow));
  drive->resetRequests();

  std::thread t([&] { m.pf->fetchTree(root + "/in"); });
  while (count("tree") < 1) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(m.list(root + "/out")->size(), 0u);
  EXPECT_EQ(m.cl.misc("treeWaits"), 0);
  EXPECT_EQ(m.list(root + "/in/deep")->count("f"), 1u);
  EXPECT_EQ(m.list(root + "/in")->count("deep"), 1u);
  t.join();
  EXPECT_EQ(count("list"), 1);
  EXPECT_EQ(count("tree"), 1);
  EXPECT_GE(m.cl.misc("treeWaits"), 1);
  // The content the tree carried is cached, also when nobody waits for it.
  m.pf->drain();
  EXPECT_TRUE(m.has(m.list(root + "/in/deep")->at("f")));
  EXPECT_EQ(count("read"), 0);
}

TEST_F(ReadAheadTest, LocalChangeDuringATreeAbortsIt) {
  contenttest::mkdirs(*drive, {root, root + "/d"});
  mountSide m(*drive);
  testing::Fault slow;
  slow.op = "tree";
  slow.delayMs = 1500;
  ASSERT_FALSE(drive->setFault(slow));
  drive->resetRequests();

  std::thread t([&] { m.pf->fetchTree(root); });
  while (count("tree") < 1) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  auto made = std::make_shared<Meta>();
  made->Path = root + "/new";
  m.fs->setEntry(root + "/new", made);  // a file created locally meanwhile
  t.join();

  EXPECT_EQ(m.cl.misc("treeAborted"), 1);
  EXPECT_EQ(m.cl.misc("treeDirs"), 0);
  EXPECT_FALSE(m.cachedListing(root + "/d"));
  {
    std::lock_guard lk(m.fs->mu);
    EXPECT_TRUE(m.pf->coveredLocked(root + "/d"));
  }
  m.pf->fetchTree(root);
  EXPECT_EQ(count("tree"), 1);
}

TEST_F(ReadAheadTest, WalkStaysWithinItsBudgetAndResumesAsItIsRead) {
  contenttest::mkdirs(*drive, {root});
  std::vector<MetaPtr> files;
  for (int i = 0; i < 16; i++) {
    char name[8];
    std::snprintf(name, sizeof name, "f%02d", i);
    files.push_back(saveChunked(*drive, root + "/" + name, {lightPiece(4 * MiB, 500 + i)}));
  }
  mountSide m(*drive);
  drive->resetRequests();
  m.ls(root);
  m.pf->noteRead(files[0]->Path);
  m.pf->drain();
  // Nine files are out (36 MiB); the tenth would be over the 32 MiB base.
  EXPECT_EQ(m.pf->issued(), 36 * MiB);
  EXPECT_EQ(count("chunk"), 9);
  EXPECT_TRUE(m.has(files[8]));
  EXPECT_FALSE(m.has(files[9]));

  // Reading 8 MiB of it lets the walk go on, up to 48 MiB outstanding.
  for (int i = 0; i < 2; i++) {
    std::string buf(4096, '\0');
    readN r = m.cl.reader().readContent(files[i]->Path, files[i], buf, 0, true);
    ASSERT_FALSE(r.err) << r.err.text();
  }
  m.pf->drain();
  EXPECT_EQ(m.pf->used(), 8 * MiB);
  EXPECT_EQ(m.pf->issued(), 60 * MiB);
  EXPECT_EQ(m.pf->outstanding(), 52 * MiB);
  EXPECT_EQ(count("chunk"), 15);
  EXPECT_TRUE(m.has(files[14]));
  EXPECT_FALSE(m.has(files[15]));
  EXPECT_EQ(m.cl.misc("prefetchedChunks"), 15);
}

TEST_F(ReadAheadTest, LargeFileOfAWalkGetsItsFirstPieceOnly) {
  contenttest::mkdirs(*drive, {root, root + "/sub"});
  std::vector<std::string> big, fits;
  for (int i = 0; i < 5; i++) big.push_back(lightPiece(4 * MiB, 600 + i));
  for (int i = 0; i < 4; i++) fits.push_back(lightPiece(4 * MiB, 700 + i));
  auto a = saveChunked(*drive, root + "/sub/a20", big);
  auto b = saveChunked(*drive, root + "/sub/b16", fits);
  auto small = saveInline(*drive, root + "/sub/c", std::string(10'000, 'c'));
  mountSide m(*drive);
  m.ls(root);
  m.list(root + "/sub");  // listed by the mount, but not by a program
  drive->resetRequests();
  m.pf->noteRead(root + "/first");
  m.pf->drain();

  EXPECT_TRUE(m.has(a, 0));
  for (size_t i = 1; i < 5; i++) EXPECT_FALSE(m.has(a, i)) << i;
  for (size_t i = 0; i < 4; i++) EXPECT_TRUE(m.has(b, i)) << i;
  EXPECT_TRUE(m.has(small));
  EXPECT_EQ(count("chunk"), 5);
  EXPECT_EQ(count("readmany"), 1);
  EXPECT_EQ(m.cl.misc("prefetchedFiles"), 1);
}

TEST_F(ReadAheadTest, SecondMissInADirectoryFetchesItsSmallFiles) {
  contenttest::mkdirs(*drive, {root});
  std::vector<MetaPtr> small;
  for (int i = 0; i < 4; i++) {
    small.push_back(saveInline(*drive, root + "/s" + std::to_string(i), std::string(5000 + i, 'a' + i)));
  }
  auto one = saveChunked(*drive, root + "/one", {pieceBytes(100'000, 800)});
  auto multi = saveChunked(*drive, root + "/multi", {pieceBytes(1000, 801), pieceBytes(1000, 802)});
  mountSide m(*drive);
  m.list(root);
  drive->resetRequests();

  auto readIt = [&](const MetaPtr& f) {
    std::string buf(100, '\0');
    readN r = m.cl.reader().readContent(f->Path, f, buf, 0, false);
    EXPECT_FALSE(r.err) << r.err.text();
    m.pf->drain();
  };
  readIt(small[0]);
  EXPECT_EQ(count("readmany"), 0);
  EXPECT_FALSE(m.has(small[2]));

  readIt(small[1]);
  EXPECT_EQ(count("readmany"), 1);
  for (auto& f : small) EXPECT_TRUE(m.has(f)) << f->Path;
  EXPECT_TRUE(m.has(one));
  EXPECT_FALSE(m.has(multi, 0));
  EXPECT_EQ(m.cl.misc("prefetchedChunks"), 1);
  EXPECT_GE(m.cl.misc("prefetchedFiles"), 2);

  m.pf->noteMiss(small[3]->Path);  // later misses start nothing
  m.pf->drain();
  EXPECT_EQ(count("readmany"), 1);
  EXPECT_EQ(count("chunk"), 1);
}

// What read-ahead brings in is checked like any fetch: a small file the drive answers damaged,
// in a listing or in a "readmany", stays out of the cache, and reading it fails clearly.
TEST_F(ReadAheadTest, DamagedSmallFilesAreNotCachedAhead) {
  contenttest::mkdirs(*drive, {root});
  std::vector<MetaPtr> small, tiny;
  for (int i = 0; i < 4; i++) {
    const std::string p = root + "/s" + std::to_string(i);
    small.push_back(saveInline(*drive, p, std::string(5000 + i, 'a' + i)));
  }
  for (int i = 0; i < 2; i++) {
    const std::string p = root + "/t" + std::to_string(i);
    tiny.push_back(saveInline(*drive, p, std::string(100 + i, 'k' + i)));
  }
  contenttest::damageInline(*drive, small[3]->Path);
  contenttest::damageInline(*drive, tiny[1]->Path);
  mountSide m(*drive);
  m.list(root);
  m.pf->drain();
  EXPECT_TRUE(m.has(tiny[0]));   // its listing carried it
  EXPECT_FALSE(m.has(tiny[1]));  // carried damaged

  auto readIt = [&](const MetaPtr& f) {
    std::string buf(100, '\0');
    readN r = m.cl.reader().readContent(f->Path, f, buf, 0, false);
    m.pf->drain();
    return r.err;
  };
  EXPECT_FALSE(readIt(small[0]));
  EXPECT_FALSE(readIt(small[1]));  // the second miss fetches the rest in "readmany"
  EXPECT_GE(count("readmany"), 1);
  EXPECT_TRUE(m.has(small[2]));
  EXPECT_FALSE(m.has(small[3]));
  for (const MetaPtr& bad : {small[3], tiny[1]}) {
    Error e = readIt(bad);
    ASSERT_TRUE(e) << bad->Path;
    EXPECT_NE(e.text().find("does not match its hash"), std::string::npos) << e.text();
    EXPECT_FALSE(m.has(bad));
  }
}

}  // namespace
}  // namespace lv
