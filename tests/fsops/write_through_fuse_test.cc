// Without write-back, what a call answers is what the drive has: directories made by mkdir,
// saves below them, saves whose answer got lost, and listings reloaded while our own changes are
// still on their way. On the drive mounted for real through the kernel's FUSE device, with faults
// injected by the local drive service. Needs root and /dev/fuse.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "tests/fsops/content_gen.h"
#include "tests/fsops/fuse_stack_test.h"

namespace lv {
namespace {

using fsopstest::q;
using fsopstest::sh;
using fsopstest::slurp;
using fsopstest::statOn;

bool exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

class WriteThroughFuseTest : public fsopstest::fuseStackTest<WriteThroughFuseTest> {};

// Separate suites, so each has a service of its own.
INSTANTIATE_TEST_SUITE_P(Plain, WriteThroughFuseTest, ::testing::Values(fsopstest::driveKind::plain),
                         fsopstest::kindName);
INSTANTIATE_TEST_SUITE_P(Encrypted, WriteThroughFuseTest, ::testing::Values(fsopstest::driveKind::encrypted),
                         fsopstest::kindName);

TEST_P(WriteThroughFuseTest, MkdirAnswersWhatTheDriveAnswered) {
  struct refusal {
    int status;
    const char* errnoName;
  };
  for (const refusal& r : {refusal{503, "EIO"}, refusal{500, "EIO"}}) {
    SCOPED_TRACE(r.status);
    const std::string name = "refused" + std::to_string(r.status);
    testing::Fault f;
    f.op = "batch";
    f.status = r.status;
    f.errnoName = r.errnoName;
    ASSERT_FALSE(drive->setFault(f));
    EXPECT_NE(sh("mkdir " + q(p(name))).status, 0);
    EXPECT_FALSE(exists(p(name)));
    EXPECT_EQ(statOn(*helper, d(name)).ID, 0);
    // Nothing was left behind that a later mkdir would trip over.
    EXPECT_EQ(sh("mkdir " + q(p(name))).status, 0);
    EXPECT_NE(statOn(*helper, d(name)).ID, 0);
  }
}

TEST_P(WriteThroughFuseTest, ASaveBelowANewDirectoryFollowsIt) {
  // The directory's batch is held up on its way, so a save sent beside it would arrive first.
  for (int i = 0; i < 20; i++) {
    testing::Fault f;
    f.op = "batch";
    f.delayMs = 100;
    ASSERT_FALSE(drive->setFault(f));
    const std::string dir = "d" + std::to_string(i);
    auto r = sh("mkdir " + q(p(dir)) + " && echo x > " + q(p(dir + "/f")) + " && cp " +
                q(p(dir + "/f")) + " " + q(p(dir + "/g")));
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(onDrive(dir + "/f"), "x\n");
    EXPECT_EQ(onDrive(dir + "/g"), "x\n");
  }
}

TEST_P(WriteThroughFuseTest, ADirectoryMadeWhileItsParentReloadsStaysVisible) {
  testing::Fault f;
  f.op = "batch";
  f.delayMs = 600;
  ASSERT_FALSE(drive->setFault(f));
  int made = -1;
  std::thread mk([&] { made = sh("mkdir " + q(p("d"))).status; });
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  dropTop();
  listAns l = s->md->listing("/" + top);  // loaded while the creation is on its way
  ASSERT_EQ(l.err, 0);
  mk.join();
  ASSERT_EQ(made, 0);
  EXPECT_TRUE(exists(p("d")));
  EXPECT_EQ(sh("echo hi > " + q(p("d/f"))).status, 0);
  EXPECT_EQ(onDrive("d/f"), "hi\n");
}

TEST_P(WriteThroughFuseTest, AFileBeingWrittenSurvivesAReloadOfItsDirectory) {
  const std::string path = p("open");
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, "early", 5), 5);
  dropTop();
  ASSERT_EQ(s->md->listing("/" + top).err, 0);
  EXPECT_TRUE(s->md->lookup(d("open")).m) << "the listing lost a file still being written";
  EXPECT_EQ(sh("ls " + q(p(""))).out, "open\n");
  ASSERT_EQ(::write(fd, " late", 5), 5);
  ASSERT_EQ(::close(fd), 0);
  EXPECT_EQ(onDrive("open"), "early late");
  EXPECT_EQ(slurp(path), "early late");
}

// The drive takes the save but its answer is cut short, so the mount cannot tell it landed.
TEST_P(WriteThroughFuseTest, AnExclusiveSaveWhoseAnswerWasLostIsNotCreatedTwice) {
  struct file {
    const char* name;
    size_t size;
  };
  for (const file& c : {file{"inline", 1000}, file{"one-piece", 100 << 10}}) {
    SCOPED_TRACE(c.name);
    const std::string body = fsopstest::randomBytes(c.size);
    const std::string src = mnt + "-" + c.name;
    std::ofstream(src, std::ios::binary).write(body.data(), std::streamsize(body.size()));
    testing::Fault f;
    f.op = "batch";
    f.resultsShort = true;
    ASSERT_FALSE(drive->setFault(f));
    auto r = sh("set -C; cat " + q(src) + " > " + q(p(c.name)));
    std::filesystem::remove(src);
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(onDrive(c.name), body);
    EXPECT_EQ(slurp(p(c.name)), body);
  }
}

TEST_P(WriteThroughFuseTest, AnExclusiveSaveOntoANameTakenMeanwhileFails) {
  const std::string path = p("taken");
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, "ours", 4), 4);
  fsopstest::saveFile(*helper, d("taken"), "theirs");
  EXPECT_EQ(::close(fd), -1);
  EXPECT_EQ(errno, EEXIST);
  EXPECT_EQ(onDrive("taken"), "theirs");
  EXPECT_TRUE(fsopstest::waitFor([&] { return slurp(path) == "theirs"; })) << slurp(path);
}

TEST_P(WriteThroughFuseTest, AFileTheDriveNeverTookIsNotShown) {
  testing::Fault f;
  f.op = "batch";
  f.status = 503;
  f.errnoName = "EIO";
  f.count = -1;
  ASSERT_FALSE(drive->setFault(f));
  EXPECT_NE(sh("printf lost | dd status=none of=" + q(p("never"))).status, 0);
  // The refusals last until the release (sent by the kernel after close returned) gave up too.
  EXPECT_TRUE(fsopstest::waitFor([&] { return !exists(p("never")); }))
      << "the mount shows a file the drive does not have";
  EXPECT_EQ(sh("ls " + q(p(""))).out, "");
  ASSERT_FALSE(drive->clearFaults());
  EXPECT_EQ(statOn(*helper, d("never")).ID, 0);
  // The name is free again, with nothing of the lost creation left over.
  EXPECT_EQ(sh("set -C; printf again > " + q(p("never"))).status, 0);
  EXPECT_EQ(onDrive("never"), "again");
}

}  // namespace
}  // namespace lv
