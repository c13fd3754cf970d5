// Odd names, long paths and full disks on a real FUSE mount, as programs meet them: clear error
// numbers, nothing left behind, and a mount that keeps serving. Needs root and /dev/fuse.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>

#include "tests/fsops/content_gen.h"
#include "tests/fsops/mounts.h"
#include "tests/fsops/stack.h"
#include "tests/testing/localdrive_suite.h"

namespace lv {
namespace {

using fsopstest::fuseUsable;
using fsopstest::mkdirs;
using fsopstest::q;
using fsopstest::randomBytes;
using fsopstest::sh;
using fsopstest::stack;
using fsopstest::stackOptions;
using fsopstest::statOn;

// errno of a call that returns -1 on failure; 0 on success.
template <class F>
int errOf(F&& call) {
  // Cleared first so that a failing call that sets no errno is not reported with the number of an
  // earlier failure. Any result of 0 or more, a new descriptor included, comes back as 0.
  errno = 0;
  return call() < 0 ? errno : 0;
}

// Gives a test its own mount point under /tmp and its own randomly named directory on the drive. A
// test calls mount() itself, and smallStage() only after that, because the stage directory belongs
// to the stack that mount() builds.
class NamesFuseTest : public testing::LocalDriveSuite<NamesFuseTest> {
 public:
  static testing::LocalDriveOptions suiteOptions() { return testing::helperAndMountKeys(); }

 protected:
  // The skip comes before anything is created. GoogleTest runs TearDown even after a skip or a
  // failed assertion here, which is why TearDown checks each member before using it.
  void SetUp() override {
    if (!fuseUsable()) GTEST_SKIP() << "needs root and /dev/fuse";
    ASSERT_NE(drive, nullptr);
    char tmpl[] = "/tmp/lv-names-mnt-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    mnt = tmpl;
    top = "t" + randHex(4);
    mkdirs(*drive, {"/" + top});
  }
  // The order matters: faults go first so that shutting down does not run into them, then the
  // route is dropped while the node layer it was mounted on still exists. MNT_DETACH lets the
  // tmpfs go even if the stack still has files open on it. The final rmdir takes away only an
  // empty directory.
  void TearDown() override {
    if (drive) drive->clearFaults();
    if (s) s->route.reset();
    if (stageDisk) ::umount2(stageDisk->c_str(), MNT_DETACH);
    s.reset();
    if (!mnt.empty()) ::rmdir(mnt.c_str());
  }
  void mount() {
    stackOptions o;
    o.key = "mount-key";
    s = std::make_unique<stack>(*drive, o);
    auto r = fuseRoute::mount(*s->nf, mnt, fuseSettings{"main", false, false});
    ASSERT_TRUE(r.ok()) << r.err().text();
    s->route = std::move(*r);
  }
  // The stage directory on a tmpfs of `bytes`; false when none can be mounted.
  bool smallStage(size_t bytes) {
    const std::string dir = (s->dir / "stage").string();
    std::filesystem::create_directories(dir);
    if (::mount("tmpfs", dir.c_str(), "tmpfs", 0, ("size=" + std::to_string(bytes)).c_str())) {
      return false;
    }
    // Recorded only after the mount succeeded, so TearDown never unmounts a plain directory.
    stageDisk = dir;
    return true;
  }
  std::string p(const std::string& rel = "") {
    return mnt + "/" + top + (rel.empty() ? "" : "/" + rel);
  }
  // Both halves are needed: a FUSE mount whose server has died can still be in the mount table
  // while ls fails on it.
  bool alive() { return sh("ls " + q(p())).status == 0 && fsopstest::mounted(mnt); }

  std::unique_ptr<stack> s;
  std::optional<std::string> stageDisk;
  // Here top has no leading slash, since p() puts one in; paths on the drive are written "/" +
  // top.
  std::string mnt, top;
};

TEST_F(NamesFuseTest, ADirectoryCountsItsSubdirectoriesInItsLinks) {
  mount();
  auto links = [&](const std::string& rel) {
    // A failed stat gives 0, a count that none of the expectations below accept.
    struct stat st{};
    return ::stat(p(rel).c_str(), &st) == 0 ? st.st_nlink : 0;
  };
  ASSERT_EQ(::mkdir(p("d").c_str(), 0755), 0);
  // An empty directory has two links: its entry in the parent and its own ".".
  EXPECT_EQ(links("d"), 2u);
  ASSERT_EQ(::mkdir(p("d/a").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(p("d/b").c_str(), 0755), 0);
  std::ofstream(p("d/f")) << "a file is no link";
  EXPECT_EQ(links("d"), 4u);
  ASSERT_EQ(::rmdir(p("d/a").c_str()), 0);
  EXPECT_EQ(links("d"), 3u);
  // Moving a subdirectory out has to change both parents: d falls from 3 to 2, and the test's
  // directory rises from 3 to 4.
  ASSERT_EQ(::rename(p("d/b").c_str(), p("b").c_str()), 0);
  EXPECT_EQ(links("d"), 2u);
  EXPECT_EQ(links(""), 4u);  // d and b
}

TEST_F(NamesFuseTest, ANameThatIsNotUtf8IsRefusedAndTheMountLives) {
  mount();
  // As a user types it in bash.
  auto r = sh("bash -c \"cd " + q(p()) + " && echo u > \\$'\\\\xff\\\\xfe'\"");
  EXPECT_NE(r.status, 0);
  // This is the C library's text for EILSEQ, so the error number reached the shell unchanged.
  EXPECT_NE(r.out.find("Invalid or incomplete multibyte or wide character"), std::string::npos)
      << r.out;
  ASSERT_TRUE(alive());
  // With -A, names that start with a dot are listed too, so a hidden leftover would also show up.
  EXPECT_EQ(sh("ls -A " + q(p())).out, "");
  ASSERT_EQ(sh("cd " + q(p()) + " && echo u > ok").status, 0);
  EXPECT_EQ(sh("cat " + q(p("ok"))).out, "u\n");
}

TEST_F(NamesFuseTest, EveryCallThatMakesANameRefusesBadOnesAndLeavesNothing) {
  mount();
  ASSERT_EQ(sh("echo source > " + q(p("src"))).status, 0);
  // The calls below work relative to this descriptor, so the bad name is a single component and no
  // long absolute path gets in the way.
  const int d = ::open(p().c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(d, 0);
  struct bad {
    std::string name;
    int want;
  } names[] = {
      {"\xff\xfe", EILSEQ},
      {"caf\xe9", EILSEQ},  // Latin-1
      {std::string(256, 'n'), ENAMETOOLONG},
  };
  for (const auto& b : names) {
    const char* n = b.name.c_str();
    SCOPED_TRACE(b.name.substr(0, 16));
    EXPECT_EQ(errOf([&] { return ::openat(d, n, O_WRONLY | O_CREAT, 0644); }), b.want);
    EXPECT_EQ(errOf([&] { return ::mkdirat(d, n, 0755); }), b.want);
    EXPECT_EQ(errOf([&] { return ::mknodat(d, n, S_IFIFO | 0600, 0); }), b.want);
    EXPECT_EQ(errOf([&] { return ::symlinkat("src", d, n); }), b.want);
    EXPECT_EQ(errOf([&] { return ::renameat(d, "src", d, n); }), b.want);
    EXPECT_NE(errOf([&] { return ::linkat(d, "src", d, n, 0); }), 0);  // no hard links here
    struct stat st;
    // Only some failure is asked for, because the number depends on the name: NamesTest shows
    // ENOENT for invalid UTF-8 and ENAMETOOLONG for a name that is too long.
    EXPECT_NE(errOf([&] { return ::fstatat(d, n, &st, AT_SYMLINK_NOFOLLOW); }), 0);
  }
  // A bad target is refused too; any other bytes are a target.
  EXPECT_EQ(errOf([&] { return ::symlinkat(std::string(4097, 't').c_str(), d, "l"); }),
            ENAMETOOLONG);
  EXPECT_EQ(errOf([&] { return ::symlinkat("\xff/x", d, "odd"); }), 0);
  ::close(d);
  ASSERT_TRUE(alive());
  // The exact listing covers the whole loop: no bad name was made, the refused renames left src in
  // place, and the link "l" with the overlong target does not exist.
  EXPECT_EQ(sh("ls -A " + q(p())).out, "odd\nsrc\n");
  EXPECT_EQ(sh("cat " + q(p("src"))).out, "source\n");
  const std::string n255(255, 'n');
  ASSERT_EQ(sh("echo long > " + q(p(n255))).status, 0);
  // The five bytes are "long" and its newline, under a name of the greatest length allowed.
  EXPECT_EQ(statOn(*drive, "/" + top + "/" + n255).Size, 5);
}

TEST_F(NamesFuseTest, PathsOfUpTo4096BytesAreMadeAndLongerOnesRefusedAtOnce) {
  mount();
  // Sixteen directories of 250 bytes below the test's own, made through the mount.
  int d = ::open(p().c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(d, 0);
  // The path as the drive sees it, without the mount point; the 4096 byte limit is measured on
  // this one.
  std::string deep = "/" + top;
  for (int i = 0; i < 16; i++) {
    // Each name is 249 letters and a digit, so a level adds 251 bytes with its slash and sixteen
    // add 4016. The descent uses descriptors because the kernel refuses a path string this long
    // once the mount point is in front of it.
    const std::string name = std::string(249, 'a' + i) + std::to_string(i % 10);
    ASSERT_EQ(::mkdirat(d, name.c_str(), 0755), 0) << i << " " << std::strerror(errno);
    const int next = ::openat(d, name.c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(next, 0);
    ::close(d);
    d = next;
    deep += "/" + name;
  }
  // The 1 is the slash before the last name, so room is 79 less the length of "/" + top. A name of
  // room bytes gives a path of 4096, and one more byte gives 4097.
  const size_t room = 4096 - deep.size() - 1;
  const std::string fits(room, 'f'), over(room + 1, 'o');
  struct maker {
    const char* what;
    std::function<int(const std::string& name)> make;
  } makers[] = {
      {"create",
       [&](const std::string& n) { return ::openat(d, n.c_str(), O_WRONLY | O_CREAT, 0644); }},
      {"mkdir", [&](const std::string& n) { return ::mkdirat(d, n.c_str(), 0755); }},
      {"mknod", [&](const std::string& n) { return ::mknodat(d, n.c_str(), S_IFIFO | 0600, 0); }},
      {"symlink", [&](const std::string& n) { return ::symlinkat("x", d, n.c_str()); }},
  };
  int i = 0;
  for (auto& m : makers) {
    SCOPED_TRACE(m.what);
    // The tag replaces the first character instead of being added, so each maker gets a name of
    // its own and the length stays exactly at the limit or one past it.
    const std::string tag = std::to_string(i++);
    EXPECT_EQ(errOf([&] { return m.make(tag + over.substr(tag.size())); }), ENAMETOOLONG);
    const std::string name = tag + fits.substr(tag.size());
    const int r = m.make(name);
    EXPECT_GE(r, 0) << std::strerror(errno);
    // Only create returns a descriptor to write to and close; the other makers return 0.
    if (std::string(m.what) == "create" && r >= 0) {
      ASSERT_EQ(::write(r, "deep\n", 5), 5);
      EXPECT_EQ(::close(r), 0);
      EXPECT_EQ(statOn(*drive, deep + "/" + name).Size, 5);
    }
    struct stat st;
    EXPECT_EQ(::fstatat(d, name.c_str(), &st, AT_SYMLINK_NOFOLLOW), 0);
    if (std::string(m.what) == "mkdir") {
      // Pending directory batches are finished first, so that the chmod and the look at the drive
      // do not race with them.
      s->batcher->drainDirs();
      EXPECT_EQ(::fchmodat(d, name.c_str(), 0700, 0), 0) << std::strerror(errno);
      EXPECT_EQ(statOn(*drive, deep + "/" + name).Kind, "d");
    }
  }
  // A rename onto a name that would make the path too long keeps the source where it was.
  EXPECT_EQ(errOf([&] { return ::renameat(d, ("0" + fits.substr(1)).c_str(), d, over.c_str()); }),
            ENAMETOOLONG);
  struct stat st;
  // The source is the file that create made, tag "0" followed by the filler.
  EXPECT_EQ(::fstatat(d, ("0" + fits.substr(1)).c_str(), &st, 0), 0);
  EXPECT_EQ(errOf([&] { return ::fstatat(d, over.c_str(), &st, 0); }), ENAMETOOLONG);
  ::close(d);
  ASSERT_TRUE(alive());
}

TEST_F(NamesFuseTest, AFullDriveIsNoSpaceLeftForTheProgram) {
  mount();
  // The fault stays on until it is cleared, so it meets both the close below and the dd after it.
  // setFault gives a true value when it could not be set.
  ASSERT_FALSE(drive->setFault({.op = "batch", .status = 507, .errnoName = "ENOSPC", .count = -1}));
  const int fd = ::open(p("full").c_str(), O_WRONLY | O_CREAT, 0644);
  ASSERT_GE(fd, 0);
  // The write itself succeeds; the drive's refusal first reaches the program from close, which
  // therefore has to be checked.
  ASSERT_EQ(::write(fd, "u\n", 2), 2);
  EXPECT_EQ(errOf([&] { return ::close(fd); }), ENOSPC);
  // With conv=fsync dd syncs the file before it ends, so it has to report the error instead of
  // finishing quietly.
  auto dd = sh("dd if=/dev/zero of=" + q(p("dd")) + " bs=1k count=4 conv=fsync 2>&1");
  EXPECT_NE(dd.status, 0);
  EXPECT_NE(dd.out.find("No space left on device"), std::string::npos) << dd.out;
  ASSERT_FALSE(drive->clearFaults());
  ASSERT_TRUE(alive());
}

TEST_F(NamesFuseTest, AFullStageDiskIsNoSpaceLeftWhenAFileIsOpenedForWriting) {
  mount();
  const std::string big = randomBytes(3 << 20);
  {
    // The block closes the stream, so the file is on the drive before its size is checked and
    // before the stage is made small.
    std::ofstream out(p("big"), std::ios::binary);
    out.write(big.data(), static_cast<std::streamsize>(big.size()));
  }
  ASSERT_EQ(statOn(*drive, "/" + top + "/big").Size, static_cast<int64_t>(big.size()));
  if (!smallStage(512 << 10)) GTEST_SKIP() << "cannot mount a tmpfs here";
  // Appending keeps the old content, so 3 MiB would have to fit on a stage of 512 KiB although
  // only five bytes are added.
  auto r = sh("echo more >> " + q(p("big")));
  EXPECT_NE(r.status, 0);
  EXPECT_NE(r.out.find("No space left on device"), std::string::npos) << r.out;
  std::ifstream in(p("big"), std::ios::binary);
  // Compared inside EXPECT_TRUE so that a mismatch does not print megabytes of random bytes.
  EXPECT_TRUE(std::string(std::istreambuf_iterator<char>(in), {}) == big);
  ASSERT_TRUE(alive());
}

}  // namespace
}  // namespace lv
