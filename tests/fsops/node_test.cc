// Node operations through the raw interface against the local drive service.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/log.h"
#include "tests/fsops/stack.h"
#include "tests/testing/localdrive_suite.h"

namespace lv {
namespace {

using fsopstest::mkdirs;
using fsopstest::saveFile;
using fsopstest::saveFiles;
using fsopstest::stack;
using fsopstest::stackOptions;
using fsopstest::statOn;
using fsopstest::symlinkOn;
using fsopstest::waitFor;

// Drives the node operations and checks three things: the error number, the state on the drive,
// and the requests it took. The request counts show what came from a cache, so an extra helper
// call against the drive in a test can change the expected numbers.
class NodeTest : public testing::LocalDriveSuite<NodeTest> {
 public:
  static testing::LocalDriveOptions suiteOptions() { return testing::helperAndMountKeys(); }

 protected:
  void SetUp() override {
    ASSERT_NE(drive, nullptr);
    top = "/t" + randHex(4);
    mkdirs(*drive, {top});
  }
  std::unique_ptr<stack> mount(stackOptions o = {}) {
    o.key = "mount-key";
    auto s = std::make_unique<stack>(*drive, o);
    // The count starts after the stack is built, so what setting up the test and the stack costs
    // is left out.
    drive->resetRequests();
    return s;
  }
  // Counts since the last mount() in the test. Requests that the helper functions send to the
  // drive are included.
  int64_t requests(const std::string& op) { return drive->requestCount(op); }

  std::string top;
};

TEST_F(NodeTest, RootAttributes) {
  auto s = mount();
  // Starts at a value that is no error number, so a helper that did not set it would be noticed.
  int err = -1;
  auto a = s->attr(1, &err);
  ASSERT_EQ(err, 0);
  EXPECT_EQ(a.ino, 1u);
  EXPECT_EQ(a.mode, S_IFDIR | 0755u);
  EXPECT_EQ(a.size, 4096u);
  EXPECT_EQ(a.nlink, 2u);
  EXPECT_EQ(a.uid, getuid());
  EXPECT_EQ(a.gid, getgid());
}

TEST_F(NodeTest, LookupAndListingAnswerFromTheCachedListing) {
  mkdirs(*drive, {top + "/d"});
  saveFiles(*drive, {top + "/a", top + "/B", top + "/d/x"});
  auto s = mount();
  const Meta onDrive = statOn(*drive, top + "/a");
  fusebridge::EntryParam e;
  int err = -1;
  ASSERT_NE(s->walk(top + "/a", &err, &e), 0u) << err;
  // An inode number is the drive's ID plus one: ID 41 would be inode 42. Number 1 is the root's.
  EXPECT_EQ(e.ino, uint64_t(onDrive.ID) + 1);
  EXPECT_EQ(e.attr.mode, S_IFREG | 0644u);
  EXPECT_EQ(e.attr.size, onDrive.Size);

  EXPECT_EQ(requests("list"), 2);  // "/" and top, once each
  // A missing name is answered from the listing already held; the count of list requests below
  // would rise if it were asked for.
  s->walk(top + "/missing", &err);
  EXPECT_EQ(err, ENOENT);
  s->walk(top + "/" + std::string(256, 'n'), &err);
  EXPECT_EQ(err, ENAMETOOLONG);
  const uint64_t t = s->walk(top);
  auto first = s->names(t);
  auto second = s->names(t);
  // Capital letters sort before small ones in byte order, so B comes first whatever the locale.
  EXPECT_EQ(first, (std::vector<std::string>{"B", "a", "d"}));  // byte order
  EXPECT_EQ(second, first);
  // The read-ahead runs in the background, so its request has to be waited for. Three is "/", top
  // and d; the repeated listings of top added none.
  ASSERT_TRUE(waitFor([&] { return requests("list") == 3; }));  // the read-ahead of d only
  EXPECT_GE(s->misc("listPrefetch"), 1);
  EXPECT_EQ(requests("stat"), 1);  // the helper's own, above
  for (auto& d : s->list(t)) {
    // A listing entry carries only the file type bits, without permissions.
    EXPECT_EQ(d.type, d.name == "d" ? unsigned(S_IFDIR) : unsigned(S_IFREG)) << d.name;
  }
}

TEST_F(NodeTest, ListingADirectoryAndThenItsChildFetchesTheTree) {
  mkdirs(*drive, {top + "/a", top + "/a/b", top + "/a/b/c"});
  saveFiles(*drive, {top + "/a/b/c/f"});
  stackOptions o;
  // Turns on the fetching of whole trees, which listing a parent and then its child sets off.
  o.ahead = true;
  auto s = mount(o);
  const uint64_t a = s->walk(top + "/a");
  s->names(s->walk(top));
  s->names(a);
  // Both background stages have to finish before anything is counted, or the tree request might
  // not have been sent yet.
  s->nf->idle();
  s->pf->drain();
  EXPECT_EQ(requests("tree"), 1);
  const int64_t lists = requests("list");
  EXPECT_EQ(s->names(s->walk(top + "/a/b/c")), std::vector<std::string>{"f"});
  // The directory c was never listed by itself, so an unchanged count means its content came with
  // the tree.
  EXPECT_EQ(requests("list"), lists);
}

TEST_F(NodeTest, ReadsFileContent) {
  saveFile(*drive, top + "/hello", "hello, world\n");
  auto s = mount();
  const uint64_t ino = s->walk(top + "/hello");
  int err = -1;
  EXPECT_EQ(s->read(ino, &err), "hello, world\n");
  EXPECT_EQ(err, 0);
  fusebridge::OpenOut o;
  // A second open of the same version lets the kernel keep its page cache.
  ASSERT_EQ(s->raw->open(s->ctx, ino, O_RDONLY, &o), 0);
  EXPECT_TRUE(o.keepCache);
  EXPECT_FALSE(o.directIo);
  // Each successful open needs its release; the handle would otherwise stay open in the stack.
  s->raw->release(s->ctx, ino, o.fh);
}

TEST_F(NodeTest, MkdirWhileLiveAnswersWithTheDrivesEntry) {
  auto s = mount();
  const uint64_t t = s->walk(top);
  fusebridge::EntryParam e;
  ASSERT_EQ(s->raw->mkdir(s->ctx, t, "new", 0750, &e), 0);
  EXPECT_EQ(e.attr.mode, S_IFDIR | 0750u);
  const Meta onDrive = statOn(*drive, top + "/new");
  ASSERT_NE(onDrive.ID, 0);
  EXPECT_EQ(onDrive.Mode, 0750u);
  // The new directory already has its final inode number, made from the drive's ID, and the lookup
  // below has to give the same one.
  EXPECT_EQ(e.ino, uint64_t(onDrive.ID) + 1);
  fusebridge::EntryParam again;
  ASSERT_EQ(s->raw->lookup(s->ctx, t, "new", &again), 0);
  EXPECT_EQ(again.ino, e.ino);
  EXPECT_TRUE(s->names(e.ino).empty());
  EXPECT_EQ(requests("list"), 2);  // "/" and top: a new directory is known to be empty
  // A taken name is refused with EEXIST, and the entry made before stays as it was.
  EXPECT_EQ(s->raw->mkdir(s->ctx, t, "new", 0755, &e), EEXIST);
  EXPECT_EQ(s->raw->mkdir(s->ctx, t, std::string(256, 'x'), 0755, &e), ENAMETOOLONG);
}

TEST_F(NodeTest, MkdirUnderASlowParentFollowsIt) {
  auto s = mount();
  const uint64_t t = s->walk(top);
  // The delay of 300 ms keeps the parent's batch under way while the child is asked for. A child
  // that reached the drive before its parent would have no directory to go into.
  testing::Fault slow;  // the parent's batch is the slow one
  slow.op = "batch";
  slow.delayMs = 300;
  ASSERT_FALSE(drive->setFault(slow));
  LogCapture logs;
  fusebridge::EntryParam a, b;
  ASSERT_EQ(s->raw->mkdir(s->ctx, t, "p", 0755, &a), 0);
  // The parent's inode number is usable at once, without waiting for drainDirs().
  ASSERT_EQ(s->raw->mkdir(s->ctx, a.ino, "c", 0755, &b), 0);
  s->batcher->drainDirs();
  drive->clearFaults();
  EXPECT_EQ(statOn(*drive, top + "/p/c").Kind, "d");
  // A mkdir that goes wrong in the background cannot be seen in the return values above, so the
  // log is checked as well.
  EXPECT_EQ(logs.countContaining("mkdir "), 0);
}

TEST_F(NodeTest, MkdirWithoutTheFeedWaitsForTheDrive) {
  stackOptions o;
  o.feed = false;
  auto s = mount(o);
  const uint64_t t = s->walk(top);
  fusebridge::EntryParam e;
  ASSERT_EQ(s->raw->mkdir(s->ctx, t, "sync", 0755, &e), 0);
  // There is no drainDirs() before this look at the drive: without the feed the directory has to
  // be there when mkdir returns.
  const Meta onDrive = statOn(*drive, top + "/sync");
  EXPECT_EQ(e.ino, uint64_t(onDrive.ID) + 1);
}

TEST_F(NodeTest, MkdirRefusedByTheDriveFailsAndLeavesNothing) {
  auto s = mount();
  const uint64_t t = s->walk(top);
  // Lists the directory first, so that the check at the end reads a cached listing in which a
  // refused entry could have been left.
  s->names(t);
  testing::Fault f;
  f.op = "batch";
  f.status = 403;
  f.errnoName = "EACCES";
  ASSERT_FALSE(drive->setFault(f));
  fusebridge::EntryParam e;
  // Any error will do here; what matters is that the refusal reaches the caller and not only the
  // background work.
  EXPECT_NE(s->raw->mkdir(s->ctx, t, "refused", 0755, &e), 0);
  drive->clearFaults();
  const int64_t lists = requests("list");
  EXPECT_TRUE(s->names(t).empty());
  EXPECT_EQ(requests("list"), lists);  // the cached listing never held it
}

TEST_F(NodeTest, RmdirRefusesFilesAndFullDirectories) {
  mkdirs(*drive, {top + "/full", top + "/empty"});
  saveFiles(*drive, {top + "/full/f", top + "/file"});
  auto s = mount();
  const uint64_t t = s->walk(top);
  EXPECT_EQ(s->raw->rmdir(s->ctx, t, "full"), ENOTEMPTY);
  EXPECT_EQ(s->raw->rmdir(s->ctx, t, "file"), ENOTDIR);
  EXPECT_EQ(s->raw->rmdir(s->ctx, t, "nothing"), ENOENT);
  // Looked up before the removal, so that a node for the directory exists and can be asked for its
  // attributes afterwards.
  const uint64_t empty = s->walk(top + "/empty");
  ASSERT_EQ(s->raw->rmdir(s->ctx, t, "empty"), 0);
  EXPECT_EQ(statOn(*drive, top + "/empty").ID, 0);
  EXPECT_EQ(s->names(t), (std::vector<std::string>{"file", "full"}));
  int err = 0;
  // The kernel may hold an inode after its name is gone, for example as a working directory, so
  // getattr has to keep answering.
  s->attr(empty, &err);  // the removed directory's node is orphaned
  EXPECT_EQ(err, 0);
}

TEST_F(NodeTest, UnlinkRemovesFilesOnlyAndOpenFilesLoseTheirLink) {
  mkdirs(*drive, {top + "/dir"});
  saveFiles(*drive, {top + "/f", top + "/g"});
  auto s = mount();
  const uint64_t t = s->walk(top);
  const uint64_t f = s->walk(top + "/f");
  fusebridge::OpenOut o;
  ASSERT_EQ(s->raw->open(s->ctx, f, O_RDONLY, &o), 0);
  // This read matters for the end of the test: after the unlink the drive has nothing at that
  // path, so the content has to be held here already.
  EXPECT_EQ(s->read(f), "content of " + top + "/f\n");  // now in the content cache
  ASSERT_EQ(s->raw->unlink(s->ctx, t, "f"), 0);
  EXPECT_EQ(statOn(*drive, top + "/f").ID, 0);
  int err = -1;
  auto a = s->attr(f, &err);
  ASSERT_EQ(err, 0);
  EXPECT_EQ(a.nlink, 0u);
  // The one getattr since the unlink was answered from the attributes kept for a removed file.
  EXPECT_EQ(s->hits("orphan"), 1);
  char buf[64];
  size_t n = 0;
  // Uses the handle opened before the unlink. A file without a name stays readable until its last
  // handle is released.
  EXPECT_EQ(s->raw->read(s->ctx, f, o.fh, 0, buf, sizeof buf, &n), 0);  // the open still reads
  EXPECT_EQ(std::string(buf, n), "content of " + top + "/f\n");
  s->raw->release(s->ctx, f, o.fh);

  EXPECT_EQ(s->raw->unlink(s->ctx, t, "dir"), EISDIR);
  EXPECT_EQ(s->raw->unlink(s->ctx, t, "nope"), ENOENT);
  EXPECT_EQ(s->names(t), (std::vector<std::string>{"dir", "g"}));
}

TEST_F(NodeTest, ReplacedNameKeepsTheOldAttributesWithNoLinks) {
  saveFiles(*drive, {top + "/old"});
  auto s = mount();
  const uint64_t old = s->walk(top + "/old");
  const auto before = s->attr(old);
  // The new content is 16 bytes and the old one is longer, since it spells out the file's path, so
  // the size check below can tell which file the attributes belong to.
  saveFile(*drive, top + "/other", "a different file");
  // Another client puts a new file in place of the one this node shows.
  ASSERT_EQ(drive->op("POST", "rm", {{"path", top + "/old"}}).status, 200);
  ASSERT_EQ(drive->op("POST", "mv", {{"path", top + "/other"}, {"to", top + "/old"}}).status, 200);
  // Between the rm and the mv the name does not exist at all, so a lookup error means wait longer.
  // The wait ends once the name leads to a different inode.
  ASSERT_TRUE(waitFor([&] {  // the feed's event; the kernel has not looked the name up again
    entryAns a = s->md->lookup(top + "/old");
    return !a.err && s->nf->ino(*a.m) != old;
  }));
  int err = -1;
  auto a = s->attr(old, &err);
  ASSERT_EQ(err, 0);
  // The old inode must not take on the attributes of the file that now has its name: it keeps its
  // size and shows no links.
  EXPECT_EQ(a.nlink, 0u);
  EXPECT_EQ(a.size, before.size);
  EXPECT_GE(s->hits("replaced"), 1);
}

TEST_F(NodeTest, RenameWithinAndAcrossDirectories) {
  mkdirs(*drive, {top + "/a", top + "/b", top + "/a/sub", top + "/dir"});
  saveFiles(*drive, {top + "/a/f", top + "/a/g", top + "/a/sub/deep"});
  auto s = mount();
  const uint64_t a = s->walk(top + "/a"), b = s->walk(top + "/b"), t = s->walk(top);
  const uint64_t f = s->walk(top + "/a/f");
  // Lists sub before it is moved, so there is a cached listing that the rename further down has to
  // carry along.
  s->names(s->walk(top + "/a/sub"));

  ASSERT_EQ(s->raw->rename(s->ctx, a, "f", a, "f2", 0), 0);
  ASSERT_EQ(s->raw->rename(s->ctx, a, "f2", b, "f3", 0), 0);
  EXPECT_EQ(s->walk(top + "/b/f3"), f);  // the same inode under its new name
  // A rename keeps the drive's ID, also from one directory to another, so the inode number derived
  // from it stays the same.
  EXPECT_EQ(statOn(*drive, top + "/b/f3").ID + 1, int64_t(f));
  EXPECT_EQ(s->names(a), (std::vector<std::string>{"g", "sub"}));
  EXPECT_EQ(s->names(b), (std::vector<std::string>{"f3"}));

  // The refused renames below share the source g. The flags come first: no-replace fails on the
  // existing f3, and exchange is not supported at all.
  EXPECT_EQ(s->raw->rename(s->ctx, a, "g", b, "f3", fusebridge::kRenameNoReplace), EEXIST);
  EXPECT_EQ(s->raw->rename(s->ctx, a, "g", b, "f3", fusebridge::kRenameExchange), ENOTSUP);
  // A file cannot take the place of a directory, not even an empty one.
  EXPECT_EQ(s->raw->rename(s->ctx, a, "g", t, "dir", 0), EISDIR);
  EXPECT_EQ(s->raw->rename(s->ctx, a, "g", b, std::string(256, 'x'), 0), ENAMETOOLONG);
  EXPECT_EQ(s->raw->rename(s->ctx, a, "none", b, "x", 0), ENOENT);

  // A renamed directory takes its cached listings along.
  ASSERT_EQ(s->raw->rename(s->ctx, a, "sub", b, "moved", 0), 0);
  const int64_t lists = requests("list");
  int err = -1;
  EXPECT_NE(s->walk(top + "/b/moved/deep", &err), 0u) << err;
  // The listing of sub now answers under its new path; had it been dropped, the walk would have
  // needed another list request.
  EXPECT_EQ(requests("list"), lists);
  EXPECT_EQ(statOn(*drive, top + "/b/moved/deep").Kind, "f");
}

TEST_F(NodeTest, SymlinksAndTheLinkPolicy) {
  mkdirs(*drive, {top + "/d"});
  // Seen from d, "../x" leads to a path still inside the drive, while the absolute target below
  // leads out of it. Neither target has to exist, as the policy looks at the text.
  symlinkOn(*drive, top + "/d/in", "../x");
  symlinkOn(*drive, top + "/d/out", "/etc/passwd");
  for (bool all : {false, true}) {
    SCOPED_TRACE(all ? "all" : "inside");
    // The link policy is fixed when the stack is built, so each round needs a new one.
    stackOptions o;
    o.node.allLinks = all;
    auto s = mount(o);
    const uint64_t d = s->walk(top + "/d");
    for (auto& e : s->list(d)) {
      // A link that stays inside is shown as a link under both policies; one that leads out is a
      // link only with allLinks.
      const bool asLink = e.name == "in" || all;
      EXPECT_EQ(e.type, asLink ? unsigned(S_IFLNK) : unsigned(S_IFREG)) << e.name;
    }
    fusebridge::EntryParam e;
    ASSERT_EQ(s->raw->lookup(s->ctx, d, "out", &e), 0);
    if (all) {
      std::string target;
      ASSERT_EQ(s->raw->readlink(s->ctx, e.ino, &target), 0);
      EXPECT_EQ(target, "/etc/passwd");
    } else {
      // A link that leads out appears as a read-only regular file that holds the target as text,
      // hence a size of 11 for "/etc/passwd". readlink then says EINVAL, as for any file that is
      // not a link, and opening it for writing is refused.
      EXPECT_EQ(e.attr.mode, S_IFREG | 0444u);
      EXPECT_EQ(e.attr.size, 11u);
      EXPECT_EQ(s->read(e.ino), "/etc/passwd");
      std::string target;
      EXPECT_EQ(s->raw->readlink(s->ctx, e.ino, &target), EINVAL);
      fusebridge::OpenOut oo;
      EXPECT_EQ(s->raw->open(s->ctx, e.ino, O_WRONLY, &oo), EACCES);
    }
  }
}

TEST_F(NodeTest, SymlinkMadeHereStaysALinkAndReadlinkCostsNoRequest) {
  auto s = mount();
  const uint64_t t = s->walk(top);
  fusebridge::EntryParam e;
  ASSERT_EQ(s->raw->symlink(s->ctx, t, "/etc/hosts", "mine", &e), 0);
  EXPECT_EQ(e.attr.mode & S_IFMT, unsigned(S_IFLNK));
  // Taken after the link was made, so the comparison below covers readlink alone: the target is
  // still known from the symlink call.
  const int64_t reads = requests("read");
  std::string target;
  ASSERT_EQ(s->raw->readlink(s->ctx, e.ino, &target), 0);
  EXPECT_EQ(target, "/etc/hosts");
  EXPECT_EQ(requests("read"), reads);
  EXPECT_EQ(s->hits("readlink"), 1);
  // Made with this key: shown as a link even though it leaves the drive.
  fusebridge::EntryParam again;
  ASSERT_EQ(s->raw->lookup(s->ctx, t, "mine", &again), 0);
  EXPECT_EQ(again.attr.mode & S_IFMT, unsigned(S_IFLNK));
  EXPECT_EQ(statOn(*drive, top + "/mine").Kind, "l");
}

TEST_F(NodeTest, MknodMakesSpecialFilesAndDevicesOnlyWhenAllowed) {
  for (bool allow : {false, true}) {
    SCOPED_TRACE(allow);
    stackOptions o;
    o.node.allowDev = allow;
    auto s = mount(o);
    const uint64_t t = s->walk(top);
    // Both rounds work in the same directory, so the suffix keeps the second from meeting the
    // first one's names.
    const std::string sfx = allow ? "1" : "0";
    fusebridge::EntryParam e;
    ASSERT_EQ(s->raw->mknod(s->ctx, t, "fifo" + sfx, S_IFIFO | 0600, 0, &e), 0);
    EXPECT_EQ(e.attr.mode, S_IFIFO | 0600u);
    EXPECT_EQ(statOn(*drive, top + "/fifo" + sfx).Kind, "p");
    // Regular files are made through create; mknod takes only special files here.
    EXPECT_EQ(s->raw->mknod(s->ctx, t, "reg" + sfx, S_IFREG | 0600, 0, &e), EINVAL);
    const int64_t before = requests("mknod");
    int r = s->raw->mknod(s->ctx, t, "tty" + sfx, S_IFCHR | 0600, 0x0102, &e);
    if (!allow) {
      EXPECT_EQ(r, EPERM);
      // The refusal is decided before anything is sent to the drive, so the request count does not
      // move.
      EXPECT_EQ(requests("mknod"), before);
    } else {
      ASSERT_EQ(r, 0);
      EXPECT_EQ(e.attr.rdev, 0x0102u);
      EXPECT_EQ(e.attr.size, 0u);
      EXPECT_EQ(statOn(*drive, top + "/tty" + sfx).Kind, "c");
    }
  }
}

TEST_F(NodeTest, StatfsWithAndWithoutAQuota) {
  auto s = mount();
  fusebridge::StatfsOut st;
  ASSERT_EQ(s->raw->statfs(s->ctx, 1, &st), 0);
  // The first statfs starts the usage request in the background; this lets it finish before the
  // quota is changed.
  s->nf->usage.idle();
  ASSERT_FALSE(drive->setQuota("main", 1 << 30));
  // The first answer came from before any usage was known; the cache asks again in a minute,
  // so a fresh mount sees the quota.
  auto q = mount();
  // This answer is not checked. The call is there to start the usage request, and the second
  // statfs reports its result.
  q->raw->statfs(q->ctx, 1, &st);
  q->nf->usage.idle();
  ASSERT_EQ(q->raw->statfs(q->ctx, 1, &st), 0);
  EXPECT_EQ(st.bsize, 4096u);
  // 2^30 bytes in blocks of 4096 are 262144 blocks. The space used may only lower bfree, never
  // raise it above the total.
  EXPECT_EQ(st.blocks, (1u << 30) / 4096);
  EXPECT_LE(st.bfree, st.blocks);
  EXPECT_EQ(st.bavail, st.bfree);
  EXPECT_EQ(st.files, 1u << 30);
  EXPECT_EQ(st.ffree, 1u << 29);
  EXPECT_EQ(st.namemax, 255u);
  // The quota belongs to "main" on the drive and outlives this mount, so it is raised to 2^40
  // bytes instead of being left at 2^30.
  ASSERT_FALSE(drive->setQuota("main", int64_t(1) << 40));
}

TEST_F(NodeTest, StatfsWithoutUsageReportsOnePebibyte) {
  testing::Fault f;
  f.op = "size";
  f.status = 404;
  // Stays on until it is cleared, so every usage request meets it, however many the loop sets off.
  f.count = -1;
  ASSERT_FALSE(drive->setFault(f));
  auto s = mount();
  fusebridge::StatfsOut st;
  // The first round answers before the usage request has failed, the second after it; statfs has
  // to succeed both times.
  for (int i = 0; i < 2; i++) {
    ASSERT_EQ(s->raw->statfs(s->ctx, 1, &st), 0);
    s->nf->usage.idle();
  }
  // 2^38 blocks of 4096 bytes are 2^50 bytes. The total, the free and the available blocks are all
  // the same, since no usage is known.
  EXPECT_EQ(st.blocks, uint64_t(1) << 38);
  EXPECT_EQ(st.bfree, uint64_t(1) << 38);
  EXPECT_EQ(st.bavail, uint64_t(1) << 38);
  // The 404 is remembered as a final answer, not as a passing failure.
  EXPECT_TRUE(s->nf->usage.deniedForGood());
  drive->clearFaults();
}

TEST_F(NodeTest, ChangesOfAnotherClientArriveThroughTheFeed) {
  auto s = mount();
  const uint64_t t = s->walk(top);
  // Caches the empty listing first, so the new file can show up only if the feed's event corrects
  // or drops that listing.
  EXPECT_TRUE(s->names(t).empty());
  saveFiles(*drive, {top + "/theirs"});
  ASSERT_TRUE(waitFor([&] { return s->names(t) == std::vector<std::string>{"theirs"}; }));
  EXPECT_GE(s->misc("feedForeign"), 1);
  // Our own change is not announced back to us as foreign.
  const int64_t foreign = s->misc("feedForeign"), events = s->misc("feedEvents");
  fusebridge::EntryParam e;
  ASSERT_EQ(s->raw->mkdir(s->ctx, t, "ours", 0755, &e), 0);
  s->batcher->drainDirs();
  // Waits until the event for our own mkdir has come in. Without this the foreign count would be
  // unchanged simply because nothing had arrived yet.
  ASSERT_TRUE(waitFor([&] { return s->misc("feedEvents") > events; }));
  EXPECT_EQ(s->misc("feedForeign"), foreign);
}

}  // namespace
}  // namespace lv
