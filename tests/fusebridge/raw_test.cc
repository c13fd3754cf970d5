/*
 * Tests RawFS by calling it directly, with no kernel involved, over an InodeTree filled from a
 * MemFS. The tests play the kernel's part: each successful lookup adds to a count that a forget
 * must give back, and each open needs a release. They then compare what RawFS answered with the
 * state of the tree and with the number of live nodes. Changes that bypass the bridge are made on
 * the MemFS objects themselves, under its mutex.
 */
#include "fusebridge/raw.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <random>
#include <set>
#include <thread>

#include "tests/fusebridge/memfs.h"

namespace lv::fusebridge {
namespace {

using testing::MemFS;
using testing::MemObj;

// Both differ from the ids in ctx_, so a reply that echoed the caller's ids instead of the
// configured owner would be noticed.
constexpr uint32_t kOwnerUid = 501;
constexpr uint32_t kOwnerGid = 20;

// Holds the three layers and helpers that act as a kernel would. The helpers report a failure
// without ending the test.
class RawTest : public ::testing::Test {
 protected:
  RawTest()
      : tree_(fs_.rootNode()), raw_(tree_, RawOptions{2.5, 3.5, 4.5, kOwnerUid, kOwnerGid}) {}

  // Returns the inode number, or 0 on failure. Each success leaves one lookup counted, which keeps
  // the node in the tree until it is forgotten.
  uint64_t lookup(uint64_t parent, const std::string& name) {
    EntryParam e;
    int r = raw_.lookup(ctx_, parent, name, &e);
    EXPECT_EQ(r, 0) << name;
    return r ? 0 : e.ino;
  }
  // Looks up every component of a path, each one counted once.
  uint64_t walk(const std::string& path) {
    uint64_t ino = InodeTree::kRootIno;
    size_t i = 0;
    while (i < path.size()) {
      size_t j = path.find('/', i);
      // The last component has no slash after it. For "a/sub/deep" the pieces start at 0, 2 and 6,
      // and the final step sets i to 11, past the length of 10, which ends the loop.
      if (j == std::string::npos) j = path.size();
      ino = lookup(ino, path.substr(i, j - i));
      i = j + 1;
    }
    return ino;
  }
  // Tells two cases apart: "<gone>" means the tree has dropped the number, while "" means the node
  // exists but no name leads to it.
  std::string pathOf(uint64_t ino) {
    auto n = tree_.find(ino);
    return n ? n->path() : "<gone>";
  }
  uint64_t open(uint64_t ino, int flags) {
    OpenOut o;
    EXPECT_EQ(raw_.open(ctx_, ino, flags, &o), 0);
    EXPECT_EQ(o.handle, nullptr);  // the node layer's object stays inside the bridge
    return o.fh;
  }
  // Lists a directory in several calls of at most perCall entries, as a kernel with a small buffer
  // would. Refusing an entry leaves off unchanged, so the next call offers that entry again. A
  // call that takes nothing ends the listing, so perCall must be above 0.
  std::vector<std::string> names(uint64_t ino, uint64_t fh, size_t perCall) {
    std::vector<std::string> got;
    uint64_t off = 0;
    for (;;) {
      size_t taken = 0;
      int r = raw_.readdir(ctx_, ino, fh, off, [&](const DirEntry& d, uint64_t next) {
        if (taken == perCall) return false;
        taken++;
        got.push_back(d.name);
        off = next;
        return true;
      });
      EXPECT_EQ(r, 0);
      if (taken == 0 || r) return got;
    }
  }

  // Members are destroyed in reverse order, so fs_ has to come first: nodes held by the tree
  // update its counter as they are destroyed.
  MemFS fs_;
  InodeTree tree_;
  RawFS raw_;
  Context ctx_{1000, 1000, 4242};
};

TEST_F(RawTest, LookupGivesTheNodeLayersNumbersAndFillsOwnerAndTimeouts) {
  // The top bit is set, so treating the number as signed or cutting it short would change it.
  const uint64_t big = 0xFFFFFFFFFFFFFF01ull;
  fs_.add(nullptr, "f", S_IFREG | 0, "abc", big);  // zero permission bits stay zero
  EntryParam e;
  ASSERT_EQ(raw_.lookup(ctx_, 1, "f", &e), 0);
  EXPECT_EQ(e.ino, big);
  EXPECT_EQ(e.attr.ino, big);
  EXPECT_EQ(e.attr.mode, uint32_t{S_IFREG});
  EXPECT_EQ(e.attr.size, 3u);
  EXPECT_EQ(e.attr.uid, kOwnerUid);
  EXPECT_EQ(e.attr.gid, kOwnerGid);
  EXPECT_EQ(e.entryTimeout, 2.5);
  EXPECT_EQ(e.attrTimeout, 3.5);
  EXPECT_EQ(tree_.lookups(big), 1u);

  // A repeated lookup must find the same inode and raise its count, not add a second entry to the
  // tree.
  EntryParam again;
  ASSERT_EQ(raw_.lookup(ctx_, 1, "f", &again), 0);
  EXPECT_EQ(again.ino, big);
  EXPECT_EQ(tree_.lookups(big), 2u);
  EXPECT_EQ(tree_.size(), 2u);
  EXPECT_EQ(fs_.nodesAlive, 2);  // root and f: the second lookup's fresh node was dropped

  AttrOut a;
  // Handle 0 stands for a request made without an open file.
  ASSERT_EQ(raw_.getattr(ctx_, big, 0, &a), 0);
  EXPECT_EQ(a.attr.ino, big);
  EXPECT_EQ(a.timeout, 3.5);
  ASSERT_EQ(raw_.getattr(ctx_, 1, 0, &a), 0);
  EXPECT_EQ(a.attr.mode, uint32_t{S_IFDIR | 0755});
}

// Each row makes one faulty request and names the errno it must give.
TEST_F(RawTest, RequestErrors) {
  fs_.add(nullptr, "f", S_IFREG | 0644);
  uint64_t f = lookup(1, "f");
  struct Case {
    const char* what;
    int got;
    int want;
  };
  EntryParam e;
  AttrOut a;
  std::string s;
  OpenOut o;
  char buf[4];
  size_t n;
  // The calls run in order while the array is being built, before the first comparison. Rows that
  // use f rely on the lookup above, which keeps it known to the tree.
  const Case cases[] = {
      {"missing name", raw_.lookup(ctx_, 1, "nope", &e), ENOENT},
      {"unknown parent", raw_.lookup(ctx_, 999, "f", &e), ESTALE},
      {"empty name", raw_.lookup(ctx_, 1, "", &e), EINVAL},
      {"dot", raw_.lookup(ctx_, 1, ".", &e), EINVAL},
      {"dot dot", raw_.lookup(ctx_, 1, "..", &e), EINVAL},
      {"slash", raw_.lookup(ctx_, 1, "a/b", &e), EINVAL},
      {"lookup in a file", raw_.lookup(ctx_, f, "x", &e), ENOTDIR},
      {"getattr unknown", raw_.getattr(ctx_, 12345, 0, &a), ESTALE},
      {"read unknown handle", raw_.read(ctx_, f, 77, 0, buf, 4, &n), EBADF},
      {"readlink of a file", raw_.readlink(ctx_, f, &s), EINVAL},
      {"opendir of a file", raw_.opendir(ctx_, f, 0, &o), ENOTDIR},
      {"release unknown", raw_.release(ctx_, f, 77), EBADF},
      {"rename into a file", raw_.rename(ctx_, 1, "f", f, "g", 0), ENOTDIR},
      {"getxattr", raw_.getxattr(ctx_, f, "user.x", &s), ENODATA},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.what;
}

TEST_F(RawTest, ForgetDropsANodeOnlyWhenNothingHoldsIt) {
  auto d = fs_.add(nullptr, "d", S_IFDIR | 0755);
  fs_.add(d.get(), "f", S_IFREG | 0644, "x");
  uint64_t di = lookup(1, "d");
  uint64_t fi = lookup(di, "f");
  // Brings the count of f to 2, so that one forget is not enough to drop it.
  lookup(di, "f");
  EXPECT_EQ(pathOf(fi), "d/f");

  raw_.forget(di, 1);  // d's own lookups are gone, but its child holds it
  EXPECT_EQ(pathOf(fi), "d/f");
  EXPECT_EQ(pathOf(di), "d");

  // Leaves one of the two lookups, so f stays.
  raw_.forget(fi, 1);
  EXPECT_EQ(tree_.lookups(fi), 1u);
  raw_.forget(fi, 5);  // more than counted: clamps at zero
  EXPECT_EQ(tree_.find(fi), nullptr);
  EXPECT_EQ(tree_.find(di), nullptr);  // the parent went with its last child
  EXPECT_EQ(tree_.size(), 1u);
  EXPECT_EQ(fs_.nodesAlive, 1);
  raw_.forget(fi, 1);  // forgetting a dropped number is harmless
}

// An open handle holds its node just as a lookup does, and a handle number belongs to one inode
// and one open.
TEST_F(RawTest, OpenHandlesKeepANodeAndAreNeverReused) {
  fs_.add(nullptr, "f", S_IFREG | 0644, "hello");
  fs_.add(nullptr, "g", S_IFREG | 0644, "other");
  uint64_t f = lookup(1, "f");
  uint64_t g = lookup(1, "g");
  uint64_t h1 = open(f, O_RDONLY);
  raw_.forget(f, 1);
  ASSERT_NE(tree_.find(f), nullptr);  // open: kept although the kernel forgot it
  EXPECT_EQ(tree_.opens(f), 1u);

  char buf[16];
  size_t n = 0;
  // Five bytes from offset 1 leave four, although the buffer has room for 16.
  ASSERT_EQ(raw_.read(ctx_, f, h1, 1, buf, sizeof buf, &n), 0);
  EXPECT_EQ(std::string(buf, n), "ello");
  EXPECT_EQ(raw_.read(ctx_, g, h1, 0, buf, sizeof buf, &n), EBADF) << "handle of another inode";
  EXPECT_EQ(raw_.read(ctx_, f, h1, -1, buf, sizeof buf, &n), EINVAL);

  // The lookup was already forgotten, so this handle was the last hold and the node goes with it.
  ASSERT_EQ(raw_.release(ctx_, f, h1), 0);
  EXPECT_EQ(fs_.releases, 1);
  EXPECT_EQ(tree_.find(f), nullptr);
  EXPECT_EQ(raw_.release(ctx_, f, h1), EBADF) << "second release";

  // Starts with the handle released above, so handing out an old number again fails just like a
  // duplicate among the new ones.
  std::set<uint64_t> seen{h1};
  for (int i = 0; i < 20; i++) {
    uint64_t h = open(g, O_RDWR);
    EXPECT_TRUE(seen.insert(h).second) << "handle id given out twice: " << h;
    EXPECT_NE(h, 0u);
    size_t w = 0;
    EXPECT_EQ(raw_.write(ctx_, g, h, 0, "O", 1, &w), 0);
    EXPECT_EQ(w, 1u);
    EXPECT_EQ(raw_.flush(ctx_, g, h), 0);
    EXPECT_EQ(raw_.fsync(ctx_, g, h, false), 0);
    EXPECT_EQ(raw_.release(ctx_, g, h), 0);
  }
  EXPECT_EQ(raw_.openHandles(), 0u);
  // Twenty opens and releases have left the lookup count as it was.
  EXPECT_EQ(tree_.lookups(g), 1u);
}

// Covers a rename over an existing directory, a failed one, a refused one and an exchange. The
// paths come from the bridge's tree, which has to change exactly when the node layer's does.
TEST_F(RawTest, RenameMovesLinksAndOrphansTheReplacedTarget) {
  auto a = fs_.add(nullptr, "a", S_IFDIR | 0755);
  auto b = fs_.add(nullptr, "b", S_IFDIR | 0755);
  auto sub = fs_.add(a.get(), "sub", S_IFDIR | 0755);
  fs_.add(sub.get(), "deep", S_IFREG | 0644);
  fs_.add(b.get(), "victim", S_IFDIR | 0755);
  uint64_t deep = walk("a/sub/deep");
  // Unlike the fixture's walk, the tree's own walk adds no lookup count, so there is nothing to
  // give back.
  uint64_t subIno = tree_.walk("a/sub")->ino();
  uint64_t victim = walk("b/victim");
  uint64_t ai = tree_.walk("a")->ino(), bi = tree_.walk("b")->ino();

  ASSERT_EQ(raw_.rename(ctx_, ai, "sub", bi, "victim", 0), 0);
  EXPECT_EQ(pathOf(subIno), "b/victim");
  // Only sub was moved. The path of deep changes with it because it leads through its parent.
  EXPECT_EQ(pathOf(deep), "b/victim/deep");
  // The lookup made above still holds the replaced node, so it is without a name but not dropped.
  EXPECT_EQ(pathOf(victim), "") << "replaced target is unreachable";
  EXPECT_EQ(tree_.child(tree_.find(ai).get(), "sub"), nullptr);
  EXPECT_EQ(tree_.walk("b/victim/deep")->ino(), deep);

  // A failed rename changes nothing.
  EXPECT_EQ(raw_.rename(ctx_, ai, "nothing", bi, "x", 0), ENOENT);
  EXPECT_EQ(pathOf(deep), "b/victim/deep");

  // No-replace onto an existing name is the node layer's refusal; links stay.
  fs_.add(nullptr, "c", S_IFREG | 0644);
  uint64_t c = lookup(1, "c");
  EXPECT_EQ(raw_.rename(ctx_, 1, "c", 1, "a", kRenameNoReplace), EEXIST);
  EXPECT_EQ(pathOf(c), "c");

  // Exchange swaps both links.
  ASSERT_EQ(raw_.rename(ctx_, 1, "c", 1, "b", kRenameExchange), 0);
  EXPECT_EQ(pathOf(c), "b");
  EXPECT_EQ(pathOf(bi), "c");
  // Directory b is now called c and its content came along, so the path of deep starts with the
  // new name.
  EXPECT_EQ(pathOf(deep), "c/victim/deep");
}

TEST_F(RawTest, RemovalLeavesOpenNodesUnreachable) {
  auto d = fs_.add(nullptr, "d", S_IFDIR | 0755);
  fs_.add(d.get(), "f", S_IFREG | 0644, "data");
  uint64_t f = walk("d/f");
  uint64_t di = tree_.walk("d")->ino();
  uint64_t h = open(f, O_RDONLY);

  // Takes away the name while both a lookup and an open handle still hold the node.
  ASSERT_EQ(raw_.unlink(ctx_, di, "f"), 0);
  EXPECT_EQ(pathOf(f), "");
  EXPECT_EQ(tree_.walk("d/f"), nullptr);
  char buf[8];
  size_t n = 0;
  EXPECT_EQ(raw_.read(ctx_, f, h, 0, buf, sizeof buf, &n), 0) << "still readable while open";
  EXPECT_EQ(std::string(buf, n), "data");

  // Works because the unlink left d empty. The node of d loses its name in the same way.
  EXPECT_EQ(raw_.rmdir(ctx_, 1, "d"), 0);
  EXPECT_EQ(pathOf(di), "");
  EXPECT_EQ(raw_.unlink(ctx_, 1, "d"), ENOENT);

  // The lookup count falls to 0 here and the open handle alone keeps the node; the release below
  // removes that last hold.
  raw_.forget(f, 1);
  EXPECT_NE(tree_.find(f), nullptr);
  raw_.release(ctx_, f, h);
  EXPECT_EQ(tree_.find(f), nullptr);
}

// The node layer can change without the bridge being told. Each lookup then has to bring the tree
// into line with the answer it got.
TEST_F(RawTest, LookupFollowsNamesThatChangedUnderneath) {
  auto a = fs_.add(nullptr, "a", S_IFREG | 0644, "", 100);
  uint64_t ai = lookup(1, "a");
  // Another client renamed a to z and made a new a.
  {
    // The objects are edited directly, so the test takes the mutex itself. The block ends before
    // the next add, which locks the same mutex.
    std::lock_guard<std::mutex> l(fs_.mu);
    fs_.root->kids.erase("a");
    fs_.root->kids["z"] = a;
  }
  fs_.add(nullptr, "a", S_IFREG | 0644, "", 200);
  uint64_t fresh = lookup(1, "a");
  EXPECT_EQ(fresh, 200u);
  EXPECT_EQ(pathOf(ai), "") << "the old node no longer owns the name";
  // The object kept number 100, so this lookup finds the existing node and gives it its new name.
  EXPECT_EQ(lookup(1, "z"), ai);
  EXPECT_EQ(pathOf(ai), "z");
  EXPECT_EQ(pathOf(fresh), "a");
}

// Linking d below its own child would close a loop in which following parents to build a path
// could not end.
TEST_F(RawTest, ADirectoryNeverLinksBelowItself) {
  auto d = fs_.add(nullptr, "d", S_IFDIR | 0755);
  auto e = fs_.add(d.get(), "e", S_IFDIR | 0755);
  {
    std::lock_guard<std::mutex> l(fs_.mu);
    e->kids["loop"] = d;  // a broken listing that names an ancestor
  }
  uint64_t di = lookup(1, "d");
  uint64_t ei = lookup(di, "e");
  // The lookup still answers with the right number; only the link is left out, so both paths stay
  // as they were.
  EXPECT_EQ(lookup(ei, "loop"), di);
  EXPECT_EQ(pathOf(di), "d");
  EXPECT_EQ(pathOf(ei), "d/e");
  // Objects d and e own each other through their kids maps, so their reference counts would not
  // reach zero without this.
  std::lock_guard<std::mutex> l(fs_.mu);
  e->kids.clear();  // the objects' own cycle
}

// A call that makes a name also answers with an entry, so it counts as a lookup, and create adds
// an open handle as well.
TEST_F(RawTest, MakingNamesCountsLookups) {
  EntryParam e;
  OpenOut o;
  ASSERT_EQ(raw_.create(ctx_, 1, "new", O_CREAT | O_RDWR, 0600, &e, &o), 0);
  EXPECT_EQ(e.attr.mode, uint32_t{S_IFREG | 0600});
  // New objects of the node layer are numbered from 2^52 + 7 upwards.
  EXPECT_GE(e.ino, uint64_t{1} << 52);
  EXPECT_EQ(tree_.lookups(e.ino), 1u);
  EXPECT_EQ(tree_.opens(e.ino), 1u);
  size_t n = 0;
  // Writing 3 bytes at offset 3 of an empty file leaves a gap that must read back as zeros.
  ASSERT_EQ(raw_.write(ctx_, e.ino, o.fh, 3, "xyz", 3, &n), 0);
  char buf[8];
  ASSERT_EQ(raw_.read(ctx_, e.ino, o.fh, 0, buf, sizeof buf, &n), 0);
  // The length is given because the literal begins with zero bytes, where a plain conversion would
  // stop.
  EXPECT_EQ(std::string(buf, n), std::string("\0\0\0xyz", 6));
  ASSERT_EQ(raw_.release(ctx_, e.ino, o.fh), 0);
  // The name exists by now, so O_EXCL turns the same call into a refusal.
  EXPECT_EQ(raw_.create(ctx_, 1, "new", O_CREAT | O_EXCL | O_RDWR, 0600, &e, &o), EEXIST);

  EntryParam d, l, p;
  ASSERT_EQ(raw_.mkdir(ctx_, 1, "dir", 0750, &d), 0);
  EXPECT_EQ(d.attr.mode, uint32_t{S_IFDIR | 0750});
  ASSERT_EQ(raw_.symlink(ctx_, d.ino, "../new", "link", &l), 0);
  EXPECT_EQ(pathOf(l.ino), "dir/link");
  std::string target;
  ASSERT_EQ(raw_.readlink(ctx_, l.ino, &target), 0);
  EXPECT_EQ(target, "../new");
  ASSERT_EQ(raw_.mknod(ctx_, d.ino, "fifo", S_IFIFO | 0644, 0, &p), 0);
  // The type is the file type part of the mode, without the 0644.
  EXPECT_EQ(tree_.find(p.ino)->type(), uint32_t{S_IFIFO});
  EXPECT_EQ(raw_.mknod(ctx_, d.ino, "reg", S_IFREG | 0644, 0, &p), EINVAL);
  EXPECT_EQ(raw_.mkdir(ctx_, 1, "dir", 0750, &d), EEXIST);

  StatfsOut s;
  ASSERT_EQ(raw_.statfs(ctx_, 1, &s), 0);
  EXPECT_EQ(s.blocks, 1000u);
}

TEST_F(RawTest, AnEntryWithoutANodeIsAnIoError) {
  fs_.add(nullptr, "f", S_IFREG | 0644);
  // From here on the node layer's lookup returns 0 but supplies no node. The bridge has to turn
  // that into an error and leave the tree with the root alone.
  fs_.answerWithoutNode = true;
  EntryParam e;
  EXPECT_EQ(raw_.lookup(ctx_, 1, "f", &e), EIO);
  EXPECT_EQ(tree_.size(), 1u);
}

TEST_F(RawTest, ReaddirResumesFromOffsets) {
  // Added out of order on purpose, as the listing is expected in name order.
  for (const char* n : {"b", "a", "c", "e", "d"}) fs_.add(nullptr, n, S_IFREG | 0644);
  const std::vector<std::string> want = {".", "..", "a", "b", "c", "d", "e"};
  // With 2 entries per call, the seven names arrive as 2, 2, 2 and 1, and a fifth call takes
  // nothing.
  EXPECT_EQ(names(1, 0, 2), want) << "without a handle";

  OpenOut o;
  ASSERT_EQ(raw_.opendir(ctx_, 1, O_RDONLY, &o), 0);
  EXPECT_EQ(tree_.opens(1), 1u);
  // Read the first three, then change the directory: the handle keeps its listing.
  std::vector<std::string> got;
  uint64_t off = 0;
  ASSERT_EQ(raw_.readdir(ctx_, 1, o.fh, 0,
                         [&](const DirEntry& d, uint64_t next) {
                           if (got.size() == 3) return false;
                           got.push_back(d.name);
                           // Only accepted entries move the offset, so it ends up just behind the
                           // third name and the next call starts with the fourth.
                           off = next;
                           return true;
                         }),
            0);
  // Would sort between "a" and "b". Its absence from got below shows that the second call used the
  // listing saved in the handle.
  fs_.add(nullptr, "aa", S_IFREG | 0644);
  ASSERT_EQ(raw_.readdir(ctx_, 1, o.fh, off,
                         [&](const DirEntry& d, uint64_t) {
                           got.push_back(d.name);
                           return true;
                         }),
            0);
  EXPECT_EQ(got, want);
  // Offset 0 reads the directory again.
  std::vector<std::string> again = names(1, o.fh, 100);
  // One more than before: the new listing includes "aa", which makes eight names.
  EXPECT_EQ(again.size(), want.size() + 1);
  // An offset far beyond the end is not an error.
  EXPECT_EQ(raw_.readdir(ctx_, 1, o.fh, 1000, [](const DirEntry&, uint64_t) { return true; }), 0);
  ASSERT_EQ(raw_.releasedir(ctx_, 1, o.fh), 0);
  EXPECT_EQ(raw_.releasedir(ctx_, 1, o.fh), EBADF);
  EXPECT_EQ(tree_.opens(1), 0u);
}

// With readdirplus each entry handed over counts as a lookup, except "." and "..". An entry that
// the sink refuses must not be counted, because the kernel would not know to forget it.
TEST_F(RawTest, ReaddirplusCountsOnlyEntriesTaken) {
  auto d = fs_.add(nullptr, "d", S_IFDIR | 0755);
  fs_.add(d.get(), "x", S_IFREG | 0644, "", 300);
  fs_.add(d.get(), "y", S_IFREG | 0644, "", 301);
  uint64_t di = lookup(1, "d");
  std::vector<std::pair<std::string, uint64_t>> got;
  int calls = 0;
  auto sink = [&](const DirEntry& de, const EntryParam* e, uint64_t) {
    // Room for "." ".." and x only.
    if (++calls > 3) return false;
    // The two dot entries come without entry data, which is recorded here as number 0.
    got.emplace_back(de.name, e ? e->ino : 0);
    return true;
  };
  ASSERT_EQ(raw_.readdirplus(ctx_, di, 0, 0, sink), 0);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0], std::make_pair(std::string("."), uint64_t{0}));
  EXPECT_EQ(got[1], std::make_pair(std::string(".."), uint64_t{0}));
  EXPECT_EQ(got[2], std::make_pair(std::string("x"), uint64_t{300}));
  EXPECT_EQ(tree_.lookups(300), 1u);
  EXPECT_EQ(tree_.find(301), nullptr) << "the refused entry must not stay counted";
  EXPECT_EQ(pathOf(300), "d/x");
  // Still the one lookup from above: listing "." did not count d again.
  EXPECT_EQ(tree_.lookups(di), 1u);
}

TEST_F(RawTest, NotificationsWithoutAKernelAreRecordedNoOps) {
  EXPECT_FALSE(tree_.hasKernel());
  EXPECT_EQ(tree_.notifyEntry(1, "x"), 0);
  EXPECT_TRUE(tree_.notices().empty());
  tree_.recordNotices(true);
  // The earlier call is missing from the expected list because recording was off then. Inode 77 is
  // not in the tree, yet notifying about it also gives 0.
  EXPECT_EQ(tree_.notifyEntry(1, "x"), 0);
  EXPECT_EQ(tree_.notifyInode(77, 0, 0), 0);
  std::vector<Notice> want = {{Notice::kEntry, 1, "x", 0, 0}, {Notice::kInode, 77, "", 0, 0}};
  EXPECT_EQ(tree_.notices(), want);
}

TEST_F(RawTest, NewInodeRefusesNumberZeroAndReusedNodes) {
  // Made by hand and not registered, so this test decides which number it gets.
  auto n = std::make_shared<testing::MemNode>(&fs_, fs_.root);
  EXPECT_FALSE(tree_.newInode(n, 0, S_IFREG));
  {
    // No lookup is counted for this inode; the references within the block are all that hold it.
    InodeRef r = tree_.newInode(n, 55, S_IFREG);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->ino(), 55u);
    EXPECT_FALSE(tree_.newInode(n, 56, S_IFREG)) << "a node has one number";
    InodeRef copy = r;
    // With number 55 already present no new node is needed, and the existing one comes back.
    EXPECT_EQ(tree_.newInode(nullptr, 55, S_IFREG).get(), n.get());
  }
  EXPECT_EQ(tree_.find(55), nullptr) << "dropped when the last pin went";
  // The root has number 1 and is there without any lookup or pin.
  EXPECT_EQ(tree_.newInode(nullptr, 1, S_IFDIR).get(), tree_.root());
}

// Eight threads look up, forget, rename, open and walk the same few names in two directories.
// Single results depend on timing and are mostly ignored; what counts is that everything balances
// at the end.
TEST_F(RawTest, ConcurrentRequestsKeepTheTreeConsistent) {
  auto a = fs_.add(nullptr, "a", S_IFDIR | 0755);
  auto b = fs_.add(nullptr, "b", S_IFDIR | 0755);
  for (int i = 0; i < 8; i++) fs_.add(a.get(), "f" + std::to_string(i), S_IFREG | 0644, "data");
  uint64_t ai = lookup(1, "a"), bi = lookup(1, "b");

  std::vector<std::thread> ts;
  for (int t = 0; t < 8; t++) {
    ts.emplace_back([&, t] {
      // Seeded with the thread's index, so each thread draws the same random numbers in every run
      // and only the interleaving varies.
      std::mt19937 rng(t);
      std::map<uint64_t, uint64_t> mine;  // ino -> lookups this thread holds
      for (int i = 0; i < 3000; i++) {
        std::string name = "f" + std::to_string(rng() % 8);
        uint64_t dir = rng() % 2 ? ai : bi;
        switch (rng() % 6) {
          case 0:
          case 1: {
            EntryParam e;
            if (raw_.lookup(ctx_, dir, name, &e) == 0) mine[e.ino]++;
            break;
          }
          case 2:
            if (!mine.empty()) {
              auto it = mine.begin();
              std::advance(it, rng() % mine.size());
              raw_.forget(it->first, 1);
              // Entries that reach 0 are removed, so the thread does not forget more than it
              // looked up.
              if (--it->second == 0) mine.erase(it);
            }
            break;
          case 3:
            // Often fails because another thread has already moved the name, which is expected
            // here.
            raw_.rename(ctx_, dir, name, dir == ai ? bi : ai, name, 0);
            break;
          case 4: {
            EntryParam e;
            if (raw_.lookup(ctx_, dir, name, &e) == 0) {
              OpenOut o;
              char buf[8];
              size_t n;
              if (raw_.open(ctx_, e.ino, O_RDONLY, &o) == 0) {
                raw_.read(ctx_, e.ino, o.fh, 0, buf, sizeof buf, &n);
                raw_.release(ctx_, e.ino, o.fh);
              }
              // Gives back the lookup made in this case, whether or not the open worked, so it
              // does not go into mine.
              raw_.forget(e.ino, 1);
            }
            break;
          }
          case 5: {
            // Computes a path while other threads may be renaming. The result can be null when the
            // tree does not know the name at that moment.
            auto n = tree_.walk((dir == ai ? "a/" : "b/") + name);
            if (n) (void)n->path();
            break;
          }
        }
      }
      // Returns the lookups still held, without which the final size check could not come out at
      // 3.
      for (auto& [ino, cnt] : mine) raw_.forget(ino, cnt);
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(raw_.openHandles(), 0u);
  // Only the root and the two directories (looked up once each above) are left.
  EXPECT_EQ(tree_.size(), 3u);
  // Live nodes must match the tree's size; a higher number would mean that something still holds a
  // dropped node.
  EXPECT_EQ(fs_.nodesAlive, 3);
  for (const char* d : {"a", "b"}) {
    auto dn = tree_.walk(d);
    ASSERT_NE(dn, nullptr);
    EXPECT_EQ(dn->path(), d);
  }
}

}  // namespace
}  // namespace lv::fusebridge
