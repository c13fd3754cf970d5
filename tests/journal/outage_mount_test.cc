// The real FUSE mount in write-back mode when the drive service misbehaves: answers it cannot
// read, a service that is down or hung, a wrong address. What programs were told must hold on
// the drive afterwards, seen through a second mount with an empty cache. Needs root and
// /dev/fuse.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <random>
#include <future>
#include <sstream>
#include <thread>

#include "base/rand.h"
#include "tests/fsops/helper_drive.h"
#include "tests/fsops/mounts.h"
#include "tests/journal/wb_mount.h"
#include "tests/testing/localdrive_suite.h"

namespace lv {
namespace {

using fsopstest::q;
using fsopstest::sh;
using wbtest::mountProc;
using wbtest::scratch;
using wbtest::slurp;
using wbtest::spit;

class OutageMountTest : public testing::LocalDriveSuite<OutageMountTest>,
                        public ::testing::WithParamInterface<fsopstest::driveKind> {
 protected:
  void SetUp() override {
    if (!fsopstest::fuseUsable()) GTEST_SKIP() << "needs root and /dev/fuse";
    ASSERT_NE(drive, nullptr);
    if (!drive->running()) ASSERT_FALSE(drive->start());
    ASSERT_FALSE(drive->clearFaults());
    if (GetParam() == fsopstest::driveKind::encrypted && keyPath.empty()) {
      const std::string dir = drive->dataDir() + "-keys";
      fsopstest::encryptDrive(*drive, dir);
      keyPath = dir + "/device.key";
    }
    top = "t" + randHex(4);
    m = std::make_unique<mountProc>(*drive, tmp.path + "/mnt", tmp.path + "/cache", keyPath);
  }
  static void TearDownTestSuite() {
    if (!keyPath.empty()) std::filesystem::remove_all(drive->dataDir() + "-keys");
    keyPath.clear();
    LocalDriveSuite::TearDownTestSuite();
  }
  void TearDown() override {
    if (drive && drive->running()) drive->clearFaults();
    m.reset();
    viewer.reset();
  }
  std::string on(const std::string& rel) { return m->dir() + "/" + top + "/" + rel; }
  // The drive's copy of the test's tree, through a fresh write-through mount.
  std::string onDrive(const std::string& rel = "") {
    if (!viewer) {
      viewer = std::make_unique<mountProc>(*drive, tmp.path + "/view",
                                           tmp.path + "/vcache-" + randHex(3), keyPath);
      EXPECT_TRUE(viewer->start({"-writeback=false"})) << viewer->log();
    }
    return viewer->dir() + "/" + top + (rel.empty() ? "" : "/" + rel);
  }

  static inline std::string keyPath;  // the suite's drive is encrypted when set
  scratch tmp;  // first: removed after every mount is gone
  std::string top;
  std::unique_ptr<mountProc> m;
  std::unique_ptr<mountProc> viewer;
};

INSTANTIATE_TEST_SUITE_P(Plain, OutageMountTest, ::testing::Values(fsopstest::driveKind::plain),
                         fsopstest::kindName);
INSTANTIATE_TEST_SUITE_P(Encrypted, OutageMountTest,
                         ::testing::Values(fsopstest::driveKind::encrypted), fsopstest::kindName);

// The drive carried the batch out but its answer came back unreadable: the items are sent again
// and find their own landing, never a refusal.
TEST_P(OutageMountTest, AnUnreadableBatchAnswerIsRetriedNotRefused) {
  ASSERT_TRUE(m->start()) << m->log();
  ASSERT_EQ(::mkdir(on("").c_str(), 0755), 0);
  ASSERT_TRUE(m->settled());
  const std::vector<std::string> bodies = {
      "not json", "{\"results\":", "{\"results\":[{}]}", "{\"results\":[{\"status\":\"200\"}]}"};
  for (size_t i = 0; i < bodies.size(); i++) {
    ASSERT_FALSE(drive->setFault({.op = "batch", .answerBody = bodies[i]}));
    const std::string n = std::to_string(i);
    ASSERT_EQ(::mkdir(on("d" + n).c_str(), 0755), 0);
    ASSERT_TRUE(m->settled()) << bodies[i];
    ASSERT_FALSE(drive->setFault({.op = "batch", .answerBody = bodies[i]}));
    spit(on("f" + n), "file " + n);
    ASSERT_TRUE(m->settled()) << bodies[i];
  }
  auto st = m->status();
  EXPECT_EQ(st.value("refused", -1), 0) << st.dump() << m->log();
  EXPECT_EQ(st.value("conflicts", -1), 0) << st.dump() << m->log();
  EXPECT_EQ(m->stop(), 0);
  for (size_t i = 0; i < bodies.size(); i++) {
    const std::string n = std::to_string(i);
    struct stat sb;
    EXPECT_EQ(::stat(onDrive("d" + n).c_str(), &sb), 0) << bodies[i];
    EXPECT_EQ(slurp(onDrive("f" + n)), "file " + n) << bodies[i];
  }
}

// With the service down, a directory made here holds exactly what this mount put in it: making,
// filling, listing and reading it needs no answer from the drive.
TEST_P(OutageMountTest, ADirectoryMadeWhileTheServiceIsDownTakesFiles) {
  ASSERT_TRUE(m->start()) << m->log();
  ASSERT_EQ(::mkdir(on("").c_str(), 0755), 0);
  ASSERT_TRUE(m->settled());
  drive->kill();
  auto r = sh("cd " + q(on("")) + " && mkdir x && echo f > x/f && mkdir x/y && echo g > x/y/g && "
              "ls x && cat x/f x/y/g && mv x/f x/y/f2 && ls x/y");
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.out, "f\ny\nf\ng\nf2\ng\n");
  ASSERT_FALSE(drive->start());
  ASSERT_TRUE(m->settled()) << m->status().dump();
  EXPECT_EQ(m->status().value("refused", -1), 0) << m->status().dump() << m->log();
  EXPECT_EQ(m->stop(), 0);
  EXPECT_EQ(slurp(onDrive("x/y/f2")), "f\n");
  EXPECT_EQ(slurp(onDrive("x/y/g")), "g\n");
  EXPECT_FALSE(std::filesystem::exists(onDrive("x/f")));
}

// A hung service (stopped, its sockets still taking connections): what is cached is read and
// listed without asking it, and saves whose tries went unanswered find their own landing once
// it wakes up, with no conflict.
TEST_P(OutageMountTest, AHungServiceLeavesCachedReadsAndListingsAlone) {
  if (GetParam() == fsopstest::driveKind::encrypted) GTEST_SKIP() << "a long test; plain only";
  ASSERT_TRUE(m->start()) << m->log();
  ASSERT_EQ(::mkdir(on("").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(on("sub").c_str(), 0755), 0);
  spit(on("a"), "old a");
  spit(on("sub/c"), "c");
  ASSERT_TRUE(m->settled());
  // A directory another client made: this mount knows its name, never its listing. It sits
  // beside the test's tree, not in it: listing the tree reads ahead what lies below it.
  onDrive();
  const std::string u = top + "-u";
  ASSERT_EQ(::mkdir((viewer->dir() + "/" + u).c_str(), 0755), 0);
  struct stat sb;
  for (int i = 0; i < 300 && ::stat((m->dir() + "/" + u).c_str(), &sb) != 0; i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_EQ(::stat((m->dir() + "/" + u).c_str(), &sb), 0);
  const std::string look = "cd " + q(on("")) + " && cat a sub/c && ls . sub";
  auto before = sh(look);
  ASSERT_EQ(before.status, 0) << before.out;
  ASSERT_EQ(::kill(drive->pid(), SIGSTOP), 0);
  struct cont {
    int pid;
    ~cont() { ::kill(pid, SIGCONT); }
  } wake{drive->pid()};
  bool silent = false;
  for (int i = 0; i < 900 && !silent; i++) {
    silent = m->log().find("change feed: no answer") != std::string::npos;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_TRUE(silent) << m->log();
  auto during = sh(look);
  EXPECT_EQ(during.status, 0) << during.out;
  EXPECT_EQ(during.out, before.out);
  spit(on("a"), "new a");
  spit(on("b"), "b");
  // Long enough for the first tries of these saves to time out unanswered.
  std::this_thread::sleep_for(std::chrono::seconds(25));
  // Known to be silent now: an uncached listing fails at once, without a try, rather than after
  // three waits of the header limit.
  auto lists = [&] {
    auto r = sh("curl -s --max-time 5 --unix-socket " + q(m->cache() + "/control.sock") +
                " http://localhost/stats");
    auto j = nlohmann::json::parse(r.out, nullptr, false);
    return j.is_object() ? j["net"].value("list", int64_t{0}) : int64_t{-1};
  };
  const int64_t listsBefore = lists();
  ASSERT_GE(listsBefore, 0);
  auto uncached = sh("ls " + q(m->dir() + "/" + u));
  EXPECT_NE(uncached.status, 0) << uncached.out;
  EXPECT_EQ(lists() - listsBefore, 0) << m->log();
  ASSERT_EQ(::kill(drive->pid(), SIGCONT), 0);

  ASSERT_TRUE(m->settled()) << m->status().dump();
  auto st = m->status();
  EXPECT_EQ(st.value("conflicts", -1), 0) << st.dump() << m->log();
  EXPECT_EQ(st.value("refused", -1), 0) << st.dump() << m->log();
  // Nothing the reads and listings did waited for an answer that never came.
  std::istringstream lines(m->log());
  for (std::string l; std::getline(lines, l);) {
    for (const char* op : {" stat /", " list /", " read /"}) {
      EXPECT_FALSE(l.find(op + top) != std::string::npos && l.find("failed") != std::string::npos &&
                   l.find(op + u) == std::string::npos)
          << l;
    }
  }
  EXPECT_EQ(m->stop(), 0);
  EXPECT_EQ(slurp(onDrive("a")), "new a");
  EXPECT_EQ(slurp(onDrive("b")), "b");
  EXPECT_EQ(::rmdir((viewer->dir() + "/" + u).c_str()), 0);
}

// An untar of 10,000 entries while the service is killed and comes back 30 s later: tar is told
// success for everything, and the drive ends with exactly the tree. Long; set LV_OUTAGE_UNTAR=1.
TEST_P(OutageMountTest, UntarThroughAServiceRestart) {
  if (!std::getenv("LV_OUTAGE_UNTAR")) GTEST_SKIP() << "long; set LV_OUTAGE_UNTAR=1 to run it";
  if (GetParam() == fsopstest::driveKind::encrypted) GTEST_SKIP() << "plain only";
  const std::string src = tmp.path + "/src";
  for (int d = 0; d < 500; d++) {
    const std::string dir = src + "/d" + std::to_string(d % 20) + "/e" + std::to_string(d);
    std::filesystem::create_directories(dir);
    for (int f = 0; f < 19; f++) {
      spit(dir + "/f" + std::to_string(f), std::string(static_cast<size_t>(10 + (d * 19 + f) % 3000), 'a' + f));
    }
  }
  ASSERT_EQ(sh("tar cf " + q(tmp.path + "/src.tar") + " -C " + q(src) + " .").status, 0);
  ASSERT_TRUE(m->start()) << m->log();
  ASSERT_EQ(::mkdir(on("").c_str(), 0755), 0);
  ASSERT_TRUE(m->settled());
  auto tar = std::async(std::launch::async, [&] {
    return sh("tar xf " + q(tmp.path + "/src.tar") + " -C " + q(on("")));
  });
  std::this_thread::sleep_for(std::chrono::seconds(1));
  drive->kill();
  std::this_thread::sleep_for(std::chrono::seconds(30));
  ASSERT_FALSE(drive->start());
  auto t = tar.get();
  EXPECT_EQ(t.status, 0) << t.out.substr(0, 2000);
  ASSERT_TRUE(m->settled(900'000)) << m->status().dump();
  EXPECT_EQ(m->status().value("refused", -1), 0) << m->status().dump();
  EXPECT_EQ(m->stop(), 0);
  auto diff = sh("diff -r " + q(src) + " " + q(onDrive()));
  EXPECT_EQ(diff.status, 0) << diff.out.substr(0, 2000);
}

// Versions of a file saved over and over fill the content cache; their content, which no file
// shows any more, is what makes room, not the content of a file still there.
TEST_P(OutageMountTest, OldVersionsLeaveTheCacheBeforeFilesStillThere) {
  if (GetParam() == fsopstest::driveKind::encrypted) GTEST_SKIP() << "the same cache; plain only";
  ASSERT_TRUE(m->start({"-cache-max=75497472"})) << m->log();  // the smallest cache, 72 MiB
  ASSERT_EQ(::mkdir(on("").c_str(), 0755), 0);
  auto noise = [](uint64_t seed, size_t n) {
    std::mt19937_64 g(seed);
    std::string s(n, '\0');
    for (size_t i = 0; i + 8 <= n; i += 8) {
      const uint64_t v = g();
      std::memcpy(s.data() + i, &v, 8);
    }
    return s;
  };
  const std::string keep = noise(1, 4 << 20);
  spit(on("keep"), keep);
  ASSERT_TRUE(m->settled());
  for (uint64_t v = 0; v < 7; v++) {  // 84 MiB of versions through a 72 MiB cache
    spit(on("churn"), noise(100 + v, 12 << 20));
    ASSERT_TRUE(m->settled()) << v;
  }
  ASSERT_FALSE(drive->resetRequests());
  const int fd = ::open(on("keep").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);  // read through the mount, not the page cache
  ::close(fd);
  EXPECT_TRUE(slurp(on("keep")) == keep);
  EXPECT_EQ(drive->requestCount("chunk"), 0) << m->log();
  EXPECT_EQ(m->stop(), 0);
}

// A wrong address or drive name is no mount: the message names what to fix.
TEST_P(OutageMountTest, AWrongAddressOrDriveIsRefusedAtStart) {
  if (GetParam() == fsopstest::driveKind::encrypted) GTEST_SKIP() << "the same check";
  struct tc {
    std::string url;
    testing::Fault f;
    std::string names;
  };
  const std::vector<tc> cases = {
      {drive->baseUrl() + "/nope", {}, "DRIVE_URL"},
      {drive->baseUrl(), {.op = "stat", .status = 404, .errnoName = "ENOENT"}, "-drive"},
  };
  for (const auto& c : cases) {
    if (!c.f.op.empty()) {
      ASSERT_FALSE(drive->setFault(c.f));
    }
    mountProc bad(*drive, tmp.path + "/bad", tmp.path + "/bcache-" + randHex(3));
    bad.url = c.url;
    EXPECT_FALSE(bad.start()) << c.url;
    EXPECT_NE(bad.log().find(c.names), std::string::npos) << bad.log();
    ASSERT_FALSE(drive->clearFaults());
  }
}

}  // namespace
}  // namespace lv
