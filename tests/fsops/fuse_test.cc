// The drive mounted for real through the kernel's FUSE device, driven with the usual tools. Needs
// root and /dev/fuse; skipped without them.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "tests/fsops/helper_drive.h"
#include "tests/fsops/mounts.h"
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

using fsopstest::fuseUsable;
using fsopstest::q;
using fsopstest::ran;
using fsopstest::sh;

class FuseTest : public testing::LocalDriveSuite<FuseTest>,
                 public ::testing::WithParamInterface<fsopstest::driveKind> {
 public:
  static testing::LocalDriveOptions suiteOptions() { return testing::helperAndMountKeys(); }

 protected:
  void SetUp() override {
    if (!fuseUsable()) GTEST_SKIP() << "needs root and /dev/fuse";
    ASSERT_NE(drive, nullptr);
    char tmpl[] = "/tmp/lv-fsops-mnt-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    mnt = tmpl;
    if (GetParam() == fsopstest::driveKind::encrypted && keyFile.empty()) {
      keyFile = fsopstest::encryptDrive(*drive, drive->dataDir() + "-keys");
    }
    helper = std::make_unique<fsopstest::helperDrive>(*drive, keyFile);
    top = "t" + randHex(4);
    mkdirs(*helper, {"/" + top});
  }
  static void TearDownTestSuite() {
    if (!keyFile.empty()) std::filesystem::remove_all(drive->dataDir() + "-keys");
    keyFile.clear();
    LocalDriveSuite::TearDownTestSuite();
  }
  void TearDown() override {
    s.reset();
    helper.reset();
    if (!mnt.empty()) ::umount2(mnt.c_str(), MNT_DETACH);  // a connection that ended leaves it
    if (!mnt.empty()) ::rmdir(mnt.c_str());
  }
  void mount(stackOptions o = {}, double ttl = 1) {
    o.key = "mount-key";
    o.keyFile = keyFile;
    o.node.ttl = std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::chrono::duration<double>(ttl));
    s = std::make_unique<stack>(*drive, o);
    auto r = fuseRoute::mount(*s->nf, mnt, fuseSettings{"main", false, false});
    ASSERT_TRUE(r.ok()) << r.err().text();
    s->route = std::move(*r);
  }
  // A path on the mount below this test's own directory.
  std::string p(const std::string& rel = "") { return mnt + "/" + top + (rel.empty() ? "" : "/" + rel); }
  // A file of this test's directory stored in pieces of piece bytes (the last one may be shorter).
  void savePieces(const std::string& name, const std::string& content, size_t piece) {
    nlohmann::json chunks = nlohmann::json::array();
    for (size_t off = 0; off < content.size(); off += piece) {
      std::string part = content.substr(off, piece);
      auto a = helper->op("PUT", "chunk", {}, part);
      ASSERT_EQ(a.status, 200) << a.body;
      chunks.push_back({a.json().value("key", ""), part.size()});
    }
    nlohmann::json file = {{"size", content.size()}, {"chunks", chunks}};
    fsopstest::batch(*helper, nlohmann::json::array({{{"op", "commit"},
                                                     {"path", "/" + top + "/" + name},
                                                     {"mtime", 1700000000000},
                                                     {"mode", 0644},
                                                     {"f", file}}}));
  }

  static inline std::string keyFile;  // the suite's drive is encrypted when set
  std::unique_ptr<fsopstest::helperDrive> helper;
  std::unique_ptr<stack> s;
  std::string mnt, top;
};

// Separate suites, so each has a service of its own.
INSTANTIATE_TEST_SUITE_P(Plain, FuseTest, ::testing::Values(fsopstest::driveKind::plain), fsopstest::kindName);
INSTANTIATE_TEST_SUITE_P(Encrypted, FuseTest, ::testing::Values(fsopstest::driveKind::encrypted),
                         fsopstest::kindName);

TEST_P(FuseTest, ListsStatsAndWalksTheTree) {
  mkdirs(*helper, {"/" + top + "/a", "/" + top + "/a/b"});
  saveFiles(*helper, {"/" + top + "/a/one", "/" + top + "/a/b/two", "/" + top + "/three"});
  mount();
  auto ls = sh("ls -l " + q(p()));
  ASSERT_EQ(ls.status, 0) << ls.out;
  EXPECT_NE(ls.out.find("drwxr-xr-x"), std::string::npos) << ls.out;
  EXPECT_NE(ls.out.find("-rw-r--r--"), std::string::npos) << ls.out;
  EXPECT_NE(ls.out.find(" three\n"), std::string::npos) << ls.out;

  const Meta m = statOn(*helper, "/" + top + "/three");
  auto st = sh("stat -c '%i %s %u %F' " + q(p("three")));
  // The mount shows a drive ID plus one as the inode number, so ID 41 appears as inode 42. The
  // mount's root is inode 1.
  EXPECT_EQ(st.out, std::to_string(m.ID + 1) + " " + std::to_string(m.Size) + " " +
                        std::to_string(getuid()) + " regular file\n");
  auto root = sh("stat -c '%i %a %F' " + q(mnt));
  EXPECT_EQ(root.out, "1 755 directory\n");

  // Running find from inside the directory gives relative paths, and sort makes the result
  // independent of the order in which the directory is listed.
  auto find = sh("cd " + q(p()) + " && find . | sort");
  EXPECT_EQ(find.out, ".\n./a\n./a/b\n./a/b/two\n./a/one\n./three\n");
  EXPECT_EQ(sh("cat " + q(p("a/b/two"))).out, "content of /" + top + "/a/b/two\n");
  EXPECT_EQ(sh("cat " + q(mnt + "/nothing-here")).status, 1);
}

TEST_P(FuseTest, ExtendedAttributeReadsSayTheAttributeIsNotThere) {
  saveFiles(*helper, {"/" + top + "/f"});
  mount();
  // Written first, so the kernel's own capability check before a write has been made.
  ASSERT_EQ(sh("echo more >> " + q(p("f"))).status, 0);
  char v[16];
  for (const char* name : {"user.note", "security.capability", "com.apple.FinderInfo"}) {
    SCOPED_TRACE(name);
    errno = 0;
    EXPECT_EQ(::getxattr(p("f").c_str(), name, v, sizeof v), -1);
    EXPECT_EQ(errno, ENODATA);
  }
}

TEST_P(FuseTest, MakesRemovesAndRenamesNames) {
  saveFiles(*helper, {"/" + top + "/f"});
  mount();
  ASSERT_EQ(sh("mkdir -p " + q(p("x/y/z"))).status, 0);
  // The next check asks the drive through the helper, past the mount, so the batcher's directory
  // work has to be drained first.
  s->batcher->drainDirs();
  EXPECT_EQ(statOn(*helper, "/" + top + "/x/y/z").Kind, "d");

  auto full = sh("rmdir " + q(p("x")));
  EXPECT_NE(full.status, 0);
  EXPECT_NE(full.out.find("not empty"), std::string::npos) << full.out;
  EXPECT_EQ(sh("rmdir " + q(p("x/y/z"))).status, 0);
  // An ID of 0 is how statOn reports a path that does not exist.
  EXPECT_EQ(statOn(*helper, "/" + top + "/x/y/z").ID, 0);

  // One rename within a directory, then one into another directory. The content names the path the
  // file was first saved under, so reading "/f" from x/y/h shows that the bytes moved with the
  // name.
  ASSERT_EQ(sh("mv " + q(p("f")) + " " + q(p("g"))).status, 0);
  ASSERT_EQ(sh("mv " + q(p("g")) + " " + q(p("x/y/h"))).status, 0);
  EXPECT_EQ(sh("cat " + q(p("x/y/h"))).out, "content of /" + top + "/f\n");
  EXPECT_EQ(statOn(*helper, "/" + top + "/x/y/h").Kind, "f");
  // Moves a directory that still has a child. It also leaves x empty, which the rmdir of both
  // directories at the end relies on.
  ASSERT_EQ(sh("mv " + q(p("x/y")) + " " + q(p("moved"))).status, 0);
  EXPECT_EQ(sh("ls " + q(p("moved"))).out, "h\n");
  EXPECT_EQ(sh("ls " + q(p())).out, "moved\nx\n");

  ASSERT_EQ(sh("rm " + q(p("moved/h"))).status, 0);
  EXPECT_EQ(statOn(*helper, "/" + top + "/moved/h").ID, 0);
  EXPECT_NE(sh("rm " + q(p("x"))).status, 0);  // a directory
  EXPECT_EQ(sh("rmdir " + q(p("moved")) + " " + q(p("x"))).status, 0);
  EXPECT_EQ(sh("ls -A " + q(p())).out, "");
}

TEST_P(FuseTest, ANewDirectoryHasTheDrivesInodeNumberFromTheStart) {
  // The cache time is 50 ms and the sleep below 200 ms, so the second stat has to ask the mount
  // again. A provisional number given out at mkdir would show up there as a change.
  mount({}, 0.05);
  ASSERT_EQ(sh("mkdir " + q(p("n"))).status, 0);
  const std::string before = sh("stat -c %i " + q(p("n"))).out;
  const Meta m = statOn(*helper, "/" + top + "/n");
  ASSERT_NE(m.ID, 0);  // mkdir answered once the drive had it
  EXPECT_EQ(before, std::to_string(m.ID + 1) + "\n");
  usleep(200'000);  // past the kernel's cache time
  EXPECT_EQ(sh("stat -c %i " + q(p("n"))).out, before);
}

TEST_P(FuseTest, SymlinksUnderBothPolicies) {
  mkdirs(*helper, {"/" + top + "/d"});
  symlinkOn(*helper, "/" + top + "/d/theirs-in", "../t");
  symlinkOn(*helper, "/" + top + "/d/theirs-out", "/etc/hostname");
  // Both rounds work in the same directory on the drive, and links made in the first are still
  // there in the second. That is why the name in mine differs: ln would fail on an existing one.
  for (bool all : {false, true}) {
    SCOPED_TRACE(all ? "all" : "inside");
    stackOptions o;
    o.node.allLinks = all;
    mount(o);
    const std::string mine = all ? "mine1" : "mine0";
    // From the directory d, two steps up lead to the root of the mount, so this target stays
    // inside and is allowed under either policy. It need not exist.
    ASSERT_EQ(sh("ln -s ../../outside " + q(p("d/" + mine))).status, 0);
    EXPECT_EQ(sh("readlink " + q(p("d/" + mine))).out, "../../outside\n");
    EXPECT_EQ(sh("readlink " + q(p("d/theirs-in"))).out, "../t\n");
    EXPECT_EQ(sh("stat -c %F " + q(p("d/theirs-in"))).out.substr(0, 4), "symb");
    auto out = sh("stat -c '%F %a' " + q(p("d/theirs-out")));
    if (all) {
      EXPECT_EQ(out.out.substr(0, 4), "symb") << out.out;
      EXPECT_EQ(sh("readlink " + q(p("d/theirs-out"))).out, "/etc/hostname\n");
    } else {
      // With only inside links allowed, a link that leads out appears as a read-only file whose
      // content is the target path. cat prints it without the newline that readlink adds.
      EXPECT_EQ(out.out, "regular file 444\n");
      EXPECT_EQ(sh("cat " + q(p("d/theirs-out"))).out, "/etc/hostname");
    }
    // The link policy is given when the stack is built, so the next round needs a new one, and the
    // mount point must be free for it.
    s.reset();
  }
}

TEST_P(FuseTest, MknodWithAndWithoutDevices) {
  for (bool allow : {false, true}) {
    SCOPED_TRACE(allow);
    stackOptions o;
    o.node.allowDev = allow;
    mount(o);
    const std::string sfx = allow ? "1" : "0";
    EXPECT_EQ(sh("mknod " + q(p("fifo" + sfx)) + " p").status, 0);
    EXPECT_EQ(sh("stat -c %F " + q(p("fifo" + sfx))).out, "fifo\n");
    // stat prints %t and %T in hexadecimal, so minor number 66 comes back as 42 in the check
    // below.
    auto dev = sh("mknod " + q(p("tty" + sfx)) + " c 4 66");
    if (!allow) {
      EXPECT_NE(dev.status, 0);
      EXPECT_NE(dev.out.find("not permitted"), std::string::npos) << dev.out;
    } else {
      ASSERT_EQ(dev.status, 0) << dev.out;
      EXPECT_EQ(sh("stat -c '%F %t %T' " + q(p("tty" + sfx))).out,
                "character special file 4 42\n");
      // The mount is nodev: the device can never be opened here.
      EXPECT_NE(sh("head -c1 " + q(p("tty" + sfx))).status, 0);
    }
    s.reset();
  }
}

TEST_P(FuseTest, DfWithAndWithoutAQuota) {
  testing::Fault f;  // a service that does not tell its usage
  f.op = "size";
  f.status = 404;
  f.count = -1;
  ASSERT_FALSE(drive->setFault(f));
  mount();
  struct statvfs v;
  // The figures of this first call are not checked. Usage is looked up in the background, so the
  // test waits for idle() and only then compares what df reports.
  ASSERT_EQ(statvfs(mnt.c_str(), &v), 0);
  s->nf->usage.idle();
  auto df = sh("df -B4096 --output=size " + q(mnt));
  // Without a known usage the size shown is 2^38 blocks of 4096 bytes, which makes 2^50 bytes.
  EXPECT_NE(df.out.find(std::to_string(uint64_t(1) << 38)), std::string::npos) << df.out;
  s.reset();
  drive->clearFaults();

  // 400 << 20 is 419,430,400 bytes; divided by 4096 that gives the 102,400 blocks expected below.
  ASSERT_FALSE(drive->setQuota("main", int64_t(400) << 20));
  mount();
  ASSERT_EQ(statvfs(mnt.c_str(), &v), 0);
  s->nf->usage.idle();
  df = sh("df -B4096 --output=size,avail " + q(mnt));
  EXPECT_NE(df.out.find(std::to_string(102400)), std::string::npos) << df.out;
  ASSERT_EQ(statvfs(mnt.c_str(), &v), 0);
  EXPECT_EQ(v.f_blocks, 102400u);
  EXPECT_LE(v.f_bavail, v.f_blocks);
  EXPECT_EQ(v.f_namemax, 255u);
  // The drive outlives this test, so the small quota is replaced by 1 << 40 bytes; otherwise later
  // tests would be held to 400 MiB.
  ASSERT_FALSE(drive->setQuota("main", int64_t(1) << 40));
}

TEST_P(FuseTest, AnotherClientsChangeShowsAfterItsFeedEvent) {
  mount({}, 3600);  // only the feed's notification can make the kernel look again
  // The kernel may now keep the missing name for an hour, so the cat below can succeed in time
  // only if the feed's event makes it drop that entry.
  EXPECT_NE(sh("stat " + q(p("late"))).status, 0);  // remembered as missing
  saveFile(*helper, "/" + top + "/late", "arrived");
  ASSERT_TRUE(waitFor([&] { return sh("cat " + q(p("late"))).out == "arrived"; }));
  EXPECT_EQ(sh("ls " + q(p())).out, "late\n");
  // A change of content reaches the kernel's cached attributes too.
  saveFile(*helper, "/" + top + "/late", "arrived, twice");
  // The new content has 14 bytes against 7 before. If the kernel kept the old size, the read would
  // stop after "arrived".
  ASSERT_TRUE(waitFor([&] { return sh("cat " + q(p("late"))).out == "arrived, twice"; }));
}

// Cache files cut short under the running mount (a power cut, a damaged disk): cat still gets
// every byte, fetched again, and exits 0 only with the right content.
TEST_P(FuseTest, CatReadsTheWholeFileWhenItsCacheFilesAreCutShort) {
  std::string big(3'000'000, '\0');
  for (size_t i = 0; i < big.size(); i++) big[i] = static_cast<char>((i * 131 + i / 7919) & 0xff);
  savePieces("big", big, 1'500'000);
  const std::string small(40'000, 's');
  saveFile(*helper, "/" + top + "/small", small);
  mount();
  // Fill the cache without the kernel, so that the kernel's own page cache holds nothing yet.
  for (const char* name : {"big", "small"}) {
    auto m = std::make_shared<const Meta>(statOn(*helper, "/" + top + "/" + name));
    std::string buf(static_cast<size_t>(m->Size), '\0');
    readN r = s->rd->readContent(m->Path, m, buf, 0, true);
    ASSERT_FALSE(r.err) << r.err.text();
  }
  s->rd->drain();
  int cut = 0;
  for (auto& e : std::filesystem::recursive_directory_iterator(s->dir / "content")) {
    if (!e.is_regular_file()) continue;
    std::filesystem::resize_file(e.path(), e.file_size() / 3);
    cut++;
  }
  ASSERT_EQ(cut, 3);

  std::ofstream(mnt + ".want", std::ios::binary) << big;
  auto c = sh("cat " + q(p("big")) + " | cmp - " + q(mnt + ".want"));
  EXPECT_EQ(c.status, 0) << c.out;
  std::filesystem::remove(mnt + ".want");
  auto w = sh("wc -c < " + q(p("big")));
  EXPECT_EQ(w.out, "3000000\n");
  EXPECT_TRUE(sh("cat " + q(p("small"))).out == small);
}

// A sealed piece opens only whole, so a random read fetches all of it: once, however many reads
// land in it later, and the read that fetched it is answered from the fetched bytes even when the
// cache cannot keep them.
TEST_P(FuseTest, RandomReadsOfSealedPiecesFetchEachPieceOnce) {
  if (GetParam() != fsopstest::driveKind::encrypted) GTEST_SKIP() << "plain pieces are read in ranges";
  constexpr size_t kPiece = 600'000, kPieces = 3;
  std::string big(kPiece * kPieces, '\0');
  for (size_t i = 0; i < big.size(); i++) big[i] = static_cast<char>((i * 167 + i / 4099) & 0xff);
  savePieces("sealed", big, kPiece);
  mount();
  ASSERT_FALSE(drive->resetRequests());

  // Through the kernel, at places spread over every piece and visited out of order.
  int fd = ::open(p("sealed").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  std::vector<size_t> offs;
  for (size_t k = 0; k < 24; k++) offs.push_back((k * 7 % 24) * (big.size() / 24) + 4096 * (k % 5));
  for (size_t off : offs) {
    std::string buf(4096, '\0');
    ASSERT_EQ(::pread(fd, buf.data(), buf.size(), static_cast<off_t>(off)), 4096) << off;
    EXPECT_TRUE(buf == big.substr(off, 4096)) << "at " << off;
  }
  ::close(fd);
  EXPECT_EQ(drive->requestCount("chunk"), static_cast<int64_t>(kPieces));

  // A reader whose cache is smaller than a piece: one fetch answers the read.
  auto dir = s->dir / "small-cache";
  auto small = newDiskCache(dir.string(), kPiece / 2, {.floor = 0});
  ASSERT_TRUE(small.ok()) << small.err().text();
  {
    contentReader rd(s->api.get(), small->get(), &s->cnt);
    auto m = std::make_shared<const Meta>(statOn(*helper, "/" + top + "/sealed"));
    ASSERT_FALSE(drive->resetRequests());
    std::string buf(4096, '\0');
    readN r = rd.readContent(m->Path, m, buf, kPiece + 12'345, false);
    ASSERT_FALSE(r.err) << r.err.text();
    EXPECT_EQ(r.n, buf.size());
    EXPECT_TRUE(buf == big.substr(kPiece + 12'345, 4096));
    rd.drain();
    EXPECT_EQ(drive->requestCount("chunk"), 1);
  }
}

// A create whose answer the kernel can no longer take (the connection ended while the node layer
// made the file): the open handle and the lookup count the kernel would have released go back,
// and the file is released like a closed one.
TEST_P(FuseTest, ACreateTheKernelNeverReceivedIsReleased) {
  const std::string ctl = "/sys/fs/fuse/connections";
  struct ctlMount {
    std::string dir;
    bool mine = false;
    // Runs on every way out, including the skip and failed assertions, and unmounts only what this
    // test mounted itself.
    ~ctlMount() {
      if (mine) ::umount2(dir.c_str(), 0);
    }
  } ctlm{ctl};
  if (std::filesystem::is_directory(ctl) && std::filesystem::is_empty(ctl)) {
    ctlm.mine = ::mount("fusectl", ctl.c_str(), "fusectl", 0, nullptr) == 0;
  }
  if (!std::filesystem::is_directory(ctl) || std::filesystem::is_empty(ctl)) {
    GTEST_SKIP() << "needs the FUSE control file system";
  }
  mount();
  struct stat st;
  ASSERT_EQ(::stat(mnt.c_str(), &st), 0);
  // The kernel names a connection's directory after the mount's device number in decimal, major <<
  // 20 | minor. For device 0:57 that is 57. The number comes from stat on the mount point, so the
  // mount has to be up first.
  const std::string conn = ctl + "/" + std::to_string((major(st.st_dev) << 20) | minor(st.st_dev));
  ASSERT_TRUE(std::filesystem::exists(conn + "/abort")) << conn;

  // A lock file is made on the drive inside the create: slow that down.
  testing::Fault slow;
  slow.op = "write";
  slow.delayMs = 1000;
  ASSERT_FALSE(drive->setFault(slow));
  // Clears the count, so that the wait below is satisfied by this create's own request and not by
  // an earlier one.
  drive->resetRequests();
  // set -C makes the shell create the file exclusively, as lock files are made. It runs on its own
  // thread because the command blocks until the create is answered or the connection ends.
  std::thread creator([&] { sh("set -C; : > " + q(p("held.lock"))); });
  // Once the service has seen the request, the create is under way and the one-second delay leaves
  // time to end the connection before its answer. Ending it fails the waiting open, so the join
  // below returns.
  ASSERT_TRUE(waitFor([&] { return drive->requestCount("write") >= 1; }));
  std::ofstream(conn + "/abort") << "1";
  creator.join();
  const std::string path = "/" + top + "/held.lock";
  // The node layer carries on although the kernel is gone, so the file still appears on the drive;
  // the helper sees it without the dead mount.
  ASSERT_TRUE(waitFor([&] { return statOn(*helper, path).ID != 0; }));
  ASSERT_FALSE(drive->clearFaults());
  const uint64_t ino = static_cast<uint64_t>(statOn(*helper, path).ID) + 1;

  // The handle is given back only after the slow create returns, so this needs a wait. The two
  // counts after it are read once, when no handle is left open.
  EXPECT_TRUE(waitFor([&] { return s->raw->openHandles() == 0; })) << s->raw->openHandles();
  EXPECT_EQ(s->nf->tree().opens(ino), 0u);
  EXPECT_EQ(s->nf->tree().lookups(ino), 0u);
}

}  // namespace
}  // namespace lv
