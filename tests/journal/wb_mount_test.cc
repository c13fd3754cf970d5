// Write-back mode on the real FUSE mount, against the local drive service: programs get their
// answers from the journal, the uploads follow, and every outcome is checked on the drive
// afterwards through a second mount with an empty cache; on a plain and on an end-to-end
// encrypted drive. Needs root and /dev/fuse.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <thread>
#include <tuple>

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
using wbtest::spit;

std::string bytes(std::mt19937_64& rng, size_t n) {
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

// A tree of n small files in dirs of 25, two levels deep.
void makeTree(const std::string& root, int n, uint64_t seed) {
  std::mt19937_64 rng(seed);
  for (int i = 0; i < n; i++) {
    const std::string d = root + "/d" + std::to_string(i % 16) + "/e" + std::to_string(i / 400);
    std::filesystem::create_directories(d);
    spit(d + "/f" + std::to_string(i) + ".txt", bytes(rng, 10 + rng() % 4000));
  }
}

class WriteBackMountTest : public testing::LocalDriveSuite<WriteBackMountTest>,
                           public ::testing::WithParamInterface<fsopstest::driveKind> {
 protected:
  void SetUp() override {
    if (!fsopstest::fuseUsable()) GTEST_SKIP() << "needs root and /dev/fuse";
    ASSERT_NE(drive, nullptr);
    ASSERT_FALSE(drive->clearFaults());
    if (GetParam() == fsopstest::driveKind::encrypted && keyPath.empty()) {
      const std::string dir = drive->dataDir() + "-keys";
      fsopstest::encryptDrive(*drive, dir);
      keyPath = dir + "/device.key";
    }
    helper = std::make_unique<fsopstest::helperDrive>(*drive, keyPath.empty() ? "" : wbtest::slurp(keyPath));
    top = "t" + randHex(4);
    m = std::make_unique<mountProc>(*drive, tmp.path + "/mnt", tmp.path + "/cache", keyPath);
  }
  static void TearDownTestSuite() {
    if (!keyPath.empty()) std::filesystem::remove_all(drive->dataDir() + "-keys");
    keyPath.clear();
    LocalDriveSuite::TearDownTestSuite();
  }
  void TearDown() override {
    if (drive) drive->clearFaults();
    m.reset();
    viewer.reset();
    helper.reset();
  }
  std::string on(const std::string& rel) { return m->dir() + "/" + top + "/" + rel; }
  // The drive's copy of the test's tree, through a fresh write-through mount.
  std::string onDrive(const std::string& rel = "") {
    if (!viewer) {
      viewer = std::make_unique<mountProc>(*drive, tmp.path + "/view", tmp.path + "/vcache-" + randHex(3),
                                           keyPath);
      EXPECT_TRUE(viewer->start({"-writeback=false"})) << viewer->log();
    }
    return viewer->dir() + "/" + top + (rel.empty() ? "" : "/" + rel);
  }
  void closeViewer() {
    if (viewer) EXPECT_EQ(viewer->stop(), 0);
    viewer.reset();
  }
  // Waits up to 10 s for cond; false when it never held.
  static bool waitUntil(const std::function<bool()>& cond) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!cond()) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }
  // A counter of the running mount as its control endpoint answers it now; -1 without one.
  int64_t liveCounter(const std::string& name) {
    auto r = sh("curl -s --max-time 5 --unix-socket " + q(m->cache() + "/control.sock") +
                " http://localhost/stats");
    auto j = nlohmann::json::parse(r.out, nullptr, false);
    if (!j.is_object() || !j.contains("misc") || !j["misc"].is_object()) return -1;
    return j["misc"].value(name, int64_t{0});
  }
  // Waits until the drive has received more than n requests of op (counted on arrival, before
  // a fault's delay).
  bool requestsAbove(const std::string& op, int64_t n) {
    return waitUntil([&] { return drive->requestCount(op) > n; });
  }
  // Waits up to 5 s for the running mount to say it is held for this reason.
  bool heldAs(const std::string& why) {
    for (int i = 0; i < 500; i++) {
      if (m->liveStatus().value("held", "") == why) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  // Stops the mount and copies its cache directory as it is now: started later with replayFrom,
  // the copy is what a crash would leave once what it still holds has reached the drive.
  std::string stopAndCopyCache() {
    EXPECT_EQ(m->stop(), 0);
    const std::string copy = m->cache() + "-before";
    EXPECT_EQ(fsopstest::sh("cp -a " + q(m->cache()) + " " + q(copy)).status, 0);
    return copy;
  }
  // A mount on that copy replays its journal and settles with nothing refused.
  void replayFrom(const std::string& copy) {
    mountProc again(*drive, m->dir(), copy, keyPath);
    ASSERT_TRUE(again.start()) << again.log();
    ASSERT_TRUE(again.settled()) << again.status().dump();
    EXPECT_EQ(again.status().value("refused", -1), 0) << again.status().dump();
    EXPECT_EQ(again.stop(), 0);
  }

  static inline std::string keyPath;  // the suite's drive is encrypted when set
  scratch tmp;  // first: removed after every mount is gone
  std::string top;
  std::unique_ptr<fsopstest::helperDrive> helper;  // another client of the drive
  std::unique_ptr<mountProc> m;
  std::unique_ptr<mountProc> viewer;
};

// Separate suites, so each has a service of its own.
INSTANTIATE_TEST_SUITE_P(Plain, WriteBackMountTest, ::testing::Values(fsopstest::driveKind::plain),
                         fsopstest::kindName);
INSTANTIATE_TEST_SUITE_P(Encrypted, WriteBackMountTest, ::testing::Values(fsopstest::driveKind::encrypted),
                         fsopstest::kindName);

TEST_P(WriteBackMountTest, UntarOfManySmallFilesTravelsInBatches) {
  constexpr int kFiles = 10'000;
  const std::string src = tmp.path + "/src";
  makeTree(src, kFiles, 1);
  ASSERT_EQ(sh("tar cf " + q(tmp.path + "/t.tar") + " -C " + q(src) + " .").status, 0);
  ASSERT_TRUE(m->start()) << m->log();
  ASSERT_EQ(::mkdir(on("").c_str(), 0755), 0);
  ASSERT_FALSE(drive->resetRequests());
  // Each batch takes a little while on the drive, as across a network: what the saves share
  // then does not depend on how fast this machine happens to run tar against a loopback service.
  ASSERT_FALSE(drive->setFault({.op = "batch", .count = -1, .delayMs = 30}));
  auto r = sh("tar xf " + q(tmp.path + "/t.tar") + " -C " + q(on("")));
  ASSERT_EQ(r.status, 0) << r.out;
  ASSERT_TRUE(m->settled()) << m->status().dump();
  ASSERT_FALSE(drive->clearFaults());
  const int64_t batches = drive->requestCount("batch");
  EXPECT_GT(batches, 0);
  EXPECT_LT(batches, kFiles / 2) << "the saves did not share batches";
  auto st = m->status();
  EXPECT_EQ(st.value("uploaded", 0), kFiles);
  EXPECT_EQ(st.value("refused", -1), 0) << st.dump();
  EXPECT_EQ(m->stop(), 0);
  auto d = sh("diff -r --no-dereference " + q(src) + " " + q(onDrive()));
  EXPECT_EQ(d.status, 0) << d.out.substr(0, 2000);
}

TEST_P(WriteBackMountTest, GitWithTheLockBarrierLeavesARepositoryThatClonesAndChecks) {
  ASSERT_TRUE(m->start()) << m->log();
  ASSERT_EQ(::mkdir(on("").c_str(), 0755), 0);
  const std::string repo = on("repo");
  const std::string git = "git -C " + q(repo) + " -c user.email=t@e -c user.name=t ";
  std::string script = "mkdir " + q(repo) + " && " + git + "init -q . && ";
  for (int i = 0; i < 40; i++) {
    script += "echo 'line " + std::to_string(i) + "' > " + q(repo + "/f" + std::to_string(i)) + " && ";
  }
  script += git + "add . && " + git + "commit -qm one && " + git + "branch dev && " + git +
            "checkout -q dev && echo dev >> " + q(repo + "/f1") + " && " + git +
            "commit -qam two && " + git + "checkout -q master && echo main >> " +
            q(repo + "/f2") + " && " + git + "commit -qam three && " + git +
            "merge -q dev -m merged && " + git + "gc -q && " + git + "log --format=%H";
  auto r = sh(script);
  ASSERT_EQ(r.status, 0) << r.out;
  const std::string log = r.out;
  EXPECT_EQ(m->stop(), 0);
  const std::string clone = tmp.path + "/clone";
  auto c = sh("git clone -q " + q(onDrive("repo")) + " " + q(clone) + " && git -C " + q(clone) +
              " fsck --strict && git -C " + q(clone) + " log --format=%H");
  ASSERT_EQ(c.status, 0) << c.out;
  EXPECT_NE(c.out.find(log), std::string::npos) << c.out << "\nwant\n" << log;
}

// Holds pause the whole queue, growing their wait; the drive's retry time replaces it. The
// status shows the hold while it lasts; nothing is lost.
TEST_P(WriteBackMountTest, HoldsPauseTheQueueAndItResumesByItself) {
  struct hold {
    const char* name;
    testing::Fault f;
    const char* held;  // "" for a plain retry
  };
  const hold holds[] = {
      {"rate", {"batch", 429, "", 2, 1.0}, "rate"},
      {"full", {"batch", 507, "ENOSPC", 1, 0, "1"}, "full"},
      {"busy", {"batch", 503, "EBUSY", 7}, ""},
      {"quota", {"batch", 429, "EQUOTA", 1, 1.0}, "quota"},
  };
  ASSERT_TRUE(m->start()) << m->log();
  ASSERT_EQ(::mkdir(on("").c_str(), 0755), 0);
  ASSERT_TRUE(m->settled());
  for (const hold& h : holds) {
    SCOPED_TRACE(h.name);
    ASSERT_FALSE(drive->setFault(h.f));
    for (int i = 0; i < 5; i++) spit(on(std::string(h.name) + std::to_string(i)), h.name);
    bool sawHeld = false;
    for (int i = 0; i < 400 && *h.held && !sawHeld; i++) {
      auto s = m->liveStatus();
      sawHeld = s.value("held", "") == h.held && s.contains("retryAt");
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (*h.held) EXPECT_TRUE(sawHeld) << m->status().dump();
    ASSERT_TRUE(m->settled(60'000)) << m->status().dump();
  }
  EXPECT_EQ(m->status().value("refused", -1), 0);
  EXPECT_EQ(m->stop(), 0);
  for (const hold& h : holds) {
    for (int i = 0; i < 5; i++) {
      EXPECT_EQ(wbtest::slurp(onDrive(std::string(h.name) + std::to_string(i))), h.name);
    }
  }
}

TEST_P(WriteBackMountTest, ConflictsAreResentAndRefusalsKeptAside) {
  ASSERT_TRUE(m->start()) << m->log();
  ASSERT_EQ(::mkdir(on("").c_str(), 0755), 0);
  spit(on("same"), "v1");
  spit(on("other"), "v1");
  ASSERT_TRUE(m->settled());

  // The drive already has exactly this content: settled without a second upload.
  {
    // Another client saves the same bytes the mount is about to save.
    auto a = helper->op("POST", "batch", {},
                       testing::LocalDrive::batchBody(
                           {{{"op", "commit"}, {"path", "/" + top + "/same"}, {"mtime", 1},
                             {"f", {{"len", 2}}}}},
                           "v2"));
    ASSERT_EQ(a.status, 200) << a.body;
  }
  ASSERT_FALSE(drive->setFault({"batch", 409, "ECONFLICT", 1}));
  ASSERT_FALSE(drive->resetRequests());
  spit(on("same"), "v2");
  ASSERT_TRUE(m->settled());
  EXPECT_EQ(drive->requestCount("batch"), 1);
  EXPECT_EQ(m->status().value("conflicts", -1), 0);

  // Other content: sent again without its precondition, counted as a conflict.
  ASSERT_FALSE(drive->setFault({"batch", 409, "ECONFLICT", 1}));
  spit(on("other"), "mine");
  ASSERT_TRUE(m->settled());
  EXPECT_EQ(m->status().value("conflicts", -1), 1);

  // A refusal: the content goes to the conflicts folder with its sidecar.
  ASSERT_FALSE(drive->setFault({"batch", 403, "EACCES", 1}));
  spit(on("refused"), "keep me");
  ASSERT_TRUE(m->settled());
  auto st = m->status();
  EXPECT_EQ(st.value("refused", -1), 1);
  ASSERT_TRUE(st.contains("kept")) << st.dump();
  const std::string kept = st["kept"][0];
  EXPECT_EQ(wbtest::slurp(kept), "keep me");
  auto side = nlohmann::json::parse(wbtest::slurp(kept + ".json"), nullptr, false);
  EXPECT_EQ(side.value("path", ""), "/" + top + "/refused");
  EXPECT_EQ(side.value("reason", ""), "drive: 403 EACCES");
  EXPECT_EQ(side.value("size", 0), 7);
  auto ls = sh("ls " + q(on("")));
  EXPECT_EQ(ls.out.find("refused"), std::string::npos) << ls.out;
  EXPECT_EQ(m->stop(), 0);
  EXPECT_EQ(wbtest::slurp(onDrive("same")), "v2");
  EXPECT_EQ(wbtest::slurp(onDrive("other")), "mine");
  EXPECT_FALSE(std::filesystem::exists(onDrive("refused")));
}

// SIGTERM with uploads held back: the drain gives up after -drain-timeout, the final status says
// what is left, and the next start sends it.
TEST_P(WriteBackMountTest, DrainTimeoutLeavesThePendingForTheNextStart) {
  ASSERT_TRUE(m->start({"-drain-timeout=1s"})) << m->log();
  ASSERT_EQ(::mkdir(on("").c_str(), 0755), 0);
  ASSERT_TRUE(m->settled());
  ASSERT_FALSE(drive->setFault({"batch", 507, "ENOSPC", -1, 3600}));
  for (int i = 0; i < 20; i++) spit(on("f" + std::to_string(i)), "content " + std::to_string(i));
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(m->stop(), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(30));
  auto fin = nlohmann::json::parse(wbtest::slurp(m->cache() + "/status.json"), nullptr, false);
  ASSERT_TRUE(fin.is_object()) << wbtest::slurp(m->cache() + "/status.json");
  EXPECT_EQ(fin.size(), 4u) << fin.dump();
  EXPECT_EQ(fin.value("mounted", true), false);
  EXPECT_EQ(fin.value("pending", 0), 20);
  EXPECT_NE(m->log().find("20 uploads (" ), std::string::npos) << m->log();

  ASSERT_FALSE(drive->clearFaults());
  ASSERT_TRUE(m->start()) << m->log();
  ASSERT_TRUE(m->settled()) << m->status().dump();
  EXPECT_NE(m->status().value("replay", "").find("20 writes pending"), std::string::npos)
      << m->status().dump();
  EXPECT_EQ(m->stop(), 0);
  for (int i = 0; i < 20; i++) {
    EXPECT_EQ(wbtest::slurp(onDrive("f" + std::to_string(i))), "content " + std::to_string(i));
  }
}

// A directory and a link that reached the drive, replayed from a journal that never learnt it (a
// crash before their "done" records were durable), are not refused as existing.
TEST_P(WriteBackMountTest, ReplayedCreationsThatLandedBeforeACrashAreNoRefusals) {
  ASSERT_TRUE(m->start({"-drain-timeout=1s"})) << m->log();
  ASSERT_EQ(::mkdir(on("").c_str(), 0755), 0);
  ASSERT_TRUE(m->settled());
  ASSERT_FALSE(drive->setFault({"batch", 507, "ENOSPC", -1, 3600}));
  ASSERT_FALSE(drive->setFault({"symlink", 507, "ENOSPC", -1, 3600}));
  ASSERT_EQ(::mkdir(on("d").c_str(), 0755), 0);
  ASSERT_EQ(::symlink("../x/y", on("l").c_str()), 0);
  const std::string before = stopAndCopyCache();
  ASSERT_FALSE(drive->clearFaults());
  ASSERT_TRUE(m->start()) << m->log();
  ASSERT_TRUE(m->settled()) << m->status().dump();
  EXPECT_EQ(m->stop(), 0);
  ASSERT_NO_FATAL_FAILURE(replayFrom(before));
  struct stat st;
  ASSERT_EQ(::stat(onDrive("d").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  char target[64] = {};
  EXPECT_EQ(::readlink(onDrive("l").c_str(), target, sizeof target - 1), 6);
  EXPECT_STREQ(target, "../x/y");
}

// A rename replayed from a journal that never learnt it landed, after a new file took the old
// name on the drive, leaves both files where they are.
TEST_P(WriteBackMountTest, AReplayedRenameDoesNotMoveTheFileThatTookTheOldName) {
  ASSERT_TRUE(m->start({"-drain-timeout=1s"})) << m->log();
  ASSERT_EQ(::mkdir(on("").c_str(), 0755), 0);
  spit(on("a"), "old");
  ASSERT_TRUE(m->settled());
  ASSERT_FALSE(drive->setFault({"mv", 507, "ENOSPC", -1, 3600}));
  ASSERT_EQ(::rename(on("a").c_str(), on("b").c_str()), 0);
  const std::string before = stopAndCopyCache();
  ASSERT_FALSE(drive->clearFaults());
  ASSERT_TRUE(m->start()) << m->log();
  spit(on("a"), "new");
  ASSERT_TRUE(m->settled()) << m->status().dump();
  EXPECT_EQ(m->stop(), 0);
  ASSERT_NO_FATAL_FAILURE(replayFrom(before));
  EXPECT_EQ(wbtest::slurp(onDrive("a")), "new");
  EXPECT_EQ(wbtest::slurp(onDrive("b")), "old");
}

// A log segment deleted while saves are pending: the content of the save kept in a data file
// goes to the conflicts folder with a sidecar, and the start-up line names it.
TEST_P(WriteBackMountTest, ASaveWhoseLogIsDeletedIsKeptInTheConflictsFolder) {
  ASSERT_TRUE(m->start({"-drain-timeout=1s"})) << m->log();
  ASSERT_EQ(::mkdir(on("").c_str(), 0755), 0);
  ASSERT_TRUE(m->settled());
  ASSERT_FALSE(drive->setFault({"chunk", 507, "ENOSPC", -1, 3600}));
  ASSERT_FALSE(drive->setFault({"batch", 507, "ENOSPC", -1, 3600}));
  const std::string big(300'000, 'B');
  spit(on("big"), big);
  EXPECT_EQ(m->stop(), 0);
  for (auto& e : std::filesystem::directory_iterator(m->cache() + "/journal")) {
    if (e.path().filename().string().rfind("log-", 0) == 0) std::filesystem::remove(e.path());
  }
  ASSERT_FALSE(drive->clearFaults());
  ASSERT_TRUE(m->start()) << m->log();
  ASSERT_TRUE(m->settled()) << m->status().dump();
  EXPECT_EQ(m->stop(), 0);
  std::string kept;
  for (auto& e : std::filesystem::directory_iterator(m->cache() + "/.larkvault-conflicts")) {
    if (e.path().extension() != ".json") kept = e.path().string();
  }
  ASSERT_FALSE(kept.empty());
  EXPECT_EQ(wbtest::slurp(kept), big);
  auto side = nlohmann::json::parse(wbtest::slurp(kept + ".json"));
  EXPECT_EQ(side.value("size", 0), 300'000);
  EXPECT_NE(m->log().find("1 data files of saves whose log records are lost kept: " + kept),
            std::string::npos)
      << m->log();
}

// Rewrites of one file leave in the journal what is pending, not every superseded copy; a file
// opened before them still reads what its open saw.
TEST_P(WriteBackMountTest, RewritesOfOneFileDoNotPileUpInTheJournal) {
  ASSERT_TRUE(m->start()) << m->log();
  ASSERT_EQ(::mkdir(on("").c_str(), 0755), 0);
  auto content = [](int i) { return std::string(1 << 20, static_cast<char>('a' + i)); };
  spit(on("f"), content(0));
  int fd = ::open(on("f").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  const int dir = ::open(on("").c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(dir, 0);
  size_t most = 0;
  std::string seen;
  for (int i = 1; i <= 10; i++) {
    spit(on("f"), content(i));
    // A replaced save's file goes once the record that replaced it is durable, with the next
    // flush of the log: under load that flush may still be running when the next rewrite comes.
    // The directory's fsync flushes the log and returns once those files are gone.
    ASSERT_EQ(::fsync(dir), 0);
    std::string names;
    size_t n = 0;
    for (auto& e : std::filesystem::directory_iterator(m->cache() + "/journal/d")) {
      if (e.is_directory()) continue;
      n++;
      names += " " + e.path().filename().string();
    }
    if (n > most) {
      most = n;
      seen = names;
    }
  }
  ::close(dir);
  // The file the open reads (when the first save was replaced before it left), the pending save,
  // and one in flight or landed and about to go.
  EXPECT_LE(most, 3u) << "in journal/d/:" << seen;
  std::string got(1 << 20, '\0');
  EXPECT_EQ(::pread(fd, got.data(), got.size(), 0), ssize_t(got.size()));
  EXPECT_EQ(got, content(0));
  ::close(fd);
  ASSERT_TRUE(m->settled()) << m->status().dump();
  EXPECT_EQ(wbtest::slurp(onDrive("f")), content(10));
  EXPECT_EQ(m->stop(), 0);
}

// Deletes replayed from a journal that never learnt they landed, after a new file and a new
// directory took their names on the drive, leave the new ones alone.
TEST_P(WriteBackMountTest, AReplayedDeleteDoesNotRemoveWhatTookTheName) {
  ASSERT_TRUE(m->start({"-drain-timeout=1s"})) << m->log();
  ASSERT_EQ(::mkdir(on("").c_str(), 0755), 0);
  spit(on("a"), "old");
  ASSERT_EQ(::mkdir(on("d").c_str(), 0755), 0);
  ASSERT_TRUE(m->settled());
  ASSERT_FALSE(drive->setFault({"rm", 507, "ENOSPC", -1, 3600}));
  ASSERT_FALSE(drive->setFault({"rmdir", 507, "ENOSPC", -1, 3600}));
  ASSERT_EQ(::unlink(on("a").c_str()), 0);
  ASSERT_EQ(::rmdir(on("d").c_str()), 0);
  EXPECT_EQ(m->stop(), 0);
  const std::string before = m->cache() + "-before";
  ASSERT_EQ(fsopstest::sh("cp -a " + q(m->cache()) + " " + q(before)).status, 0);
  ASSERT_FALSE(drive->clearFaults());
  ASSERT_TRUE(m->start()) << m->log();
  ASSERT_TRUE(m->settled()) << m->status().dump();
  spit(on("a"), "new");
  ASSERT_EQ(::mkdir(on("d").c_str(), 0700), 0);
  ASSERT_TRUE(m->settled()) << m->status().dump();
  EXPECT_EQ(m->stop(), 0);

  mountProc again(*drive, m->dir(), before, keyPath);
  ASSERT_TRUE(again.start()) << again.log();
  ASSERT_TRUE(again.settled()) << again.status().dump();
  EXPECT_EQ(again.stop(), 0);
  EXPECT_EQ(wbtest::slurp(onDrive("a")), "new");
  struct stat st;
  ASSERT_EQ(::stat(onDrive("d").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
}

// Mode changes reach the drive whatever saves of the file follow them: folded into a queued
// save that a newer one replaces, or made after a rename.
TEST_P(WriteBackMountTest, ModeChangesSurviveTheSavesThatFollow) {
  ASSERT_TRUE(m->start()) << m->log();
  ASSERT_EQ(::mkdir(on("").c_str(), 0755), 0);
  spit(on("q"), "1");
  spit(on("q"), "2");  // a second save soon after lingers in the queue
  ASSERT_EQ(::chmod(on("q").c_str(), 0700), 0);
  spit(on("q"), "3");
  // The same with the save already on its way: the change travels on its own.
  ASSERT_FALSE(drive->setFault({.op = "batch", .count = 1, .delayMs = 800}));
  const int64_t batches = drive->requestCount("batch");
  spit(on("s"), "1");
  ASSERT_TRUE(requestsAbove("batch", batches)) << "the save did not leave";
  ASSERT_EQ(::chmod(on("s").c_str(), 0600), 0);
  spit(on("s"), "2");
  spit(on("a"), "abcdef");
  ASSERT_TRUE(m->settled());
  ASSERT_EQ(::rename(on("a").c_str(), on("b").c_str()), 0);
  ASSERT_EQ(::chmod(on("b").c_str(), 0750), 0);
  ASSERT_EQ(::truncate(on("b").c_str(), 2), 0);
  ASSERT_TRUE(m->settled()) << m->status().dump();
  // A rename that lands while the mode change behind it is still on its way.
  ASSERT_FALSE(drive->setFault({.op = "attr", .count = 1, .delayMs = 800}));
  const int64_t attrs = drive->requestCount("attr");
  ASSERT_EQ(::rename(on("b").c_str(), on("c").c_str()), 0);
  ASSERT_EQ(::chmod(on("c").c_str(), 0700), 0);
  ASSERT_TRUE(requestsAbove("attr", attrs)) << "the mode change did not leave";
  ASSERT_EQ(::truncate(on("c").c_str(), 1), 0);
  ASSERT_TRUE(m->settled()) << m->status().dump();
  EXPECT_EQ(m->status().value("conflicts", -1), 0) << m->status().dump();
  EXPECT_EQ(m->stop(), 0);
  struct stat st;
  ASSERT_EQ(::stat(onDrive("c").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_EQ(wbtest::slurp(onDrive("c")), "a");
  ASSERT_EQ(::stat(onDrive("q").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_EQ(wbtest::slurp(onDrive("q")), "3");
  ASSERT_EQ(::stat(onDrive("s").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(wbtest::slurp(onDrive("s")), "2");
}

// A directory made where a file was renamed away: what goes inside waits for the directory's
// creation, which waits for the rename.
TEST_P(WriteBackMountTest, AChildWaitsForItsDirectoryMadeWhereAFileWas) {
  ASSERT_TRUE(m->start()) << m->log();
  ASSERT_EQ(::mkdir(on("").c_str(), 0755), 0);
  spit(on("n9"), "file");
  ASSERT_TRUE(m->settled()) << m->status().dump();
  ASSERT_FALSE(drive->setFault({.op = "mv", .count = 1, .delayMs = 1000}));
  ASSERT_EQ(::rename(on("n9").c_str(), on("moved").c_str()), 0);
  ASSERT_EQ(::mkdir(on("n9").c_str(), 0755), 0);
  spit(on("n9/inside"), "child");
  ASSERT_TRUE(m->settled()) << m->status().dump();
  EXPECT_EQ(m->status().value("refused", -1), 0) << m->status().dump();
  EXPECT_EQ(m->stop(), 0);
  EXPECT_EQ(wbtest::slurp(onDrive("moved")), "file");
  EXPECT_EQ(wbtest::slurp(onDrive("n9/inside")), "child");
}

// A file never sent, moved into a directory made after it, goes after that directory: in the
// running mount, and again after a restart that replays it.
TEST_P(WriteBackMountTest, AFileMovedIntoANewerDirectoryWaitsForIt) {
  ASSERT_TRUE(m->start({"-drain-timeout=1s"})) << m->log();
  ASSERT_EQ(::mkdir(on("").c_str(), 0755), 0);
  ASSERT_TRUE(m->settled());
  // The hold keeps the save queued while the directory and the move are made behind it; when it
  // ends both are startable at once.
  ASSERT_FALSE(drive->setFault({"batch", 429, "", 1, 1.0}));
  spit(on("f"), "live");
  ASSERT_TRUE(heldAs("rate")) << m->status().dump();
  ASSERT_EQ(::mkdir(on("d").c_str(), 0755), 0);
  ASSERT_EQ(::rename(on("f").c_str(), on("d/f").c_str()), 0);
  ASSERT_TRUE(m->settled()) << m->status().dump();
  EXPECT_EQ(m->status().value("refused", -1), 0) << m->status().dump();

  ASSERT_FALSE(drive->setFault({"batch", 507, "ENOSPC", -1, 3600}));
  spit(on("g"), "replayed");
  ASSERT_TRUE(heldAs("full")) << m->status().dump();
  ASSERT_EQ(::mkdir(on("e").c_str(), 0755), 0);
  ASSERT_EQ(::rename(on("g").c_str(), on("e/g").c_str()), 0);
  EXPECT_EQ(m->stop(), 0);
  // Started again while still held: the replay compacts the log, and the move must outlive that.
  ASSERT_TRUE(m->start({"-drain-timeout=1s"})) << m->log();
  EXPECT_EQ(m->stop(), 0);
  ASSERT_FALSE(drive->clearFaults());
  ASSERT_TRUE(m->start()) << m->log();
  ASSERT_TRUE(m->settled()) << m->status().dump();
  EXPECT_EQ(m->status().value("refused", -1), 0) << m->status().dump();
  EXPECT_EQ(m->stop(), 0);
  EXPECT_EQ(wbtest::slurp(onDrive("d/f")), "live");
  EXPECT_EQ(wbtest::slurp(onDrive("e/g")), "replayed");
}

// A file never sent, moved over a file whose own rename is still queued, replaces it on the drive
// as the local program did, not as a conflict with the mount's own change.
TEST_P(WriteBackMountTest, AFileMovedOverAQueuedRenameIsNoConflict) {
  ASSERT_TRUE(m->start()) << m->log();
  ASSERT_EQ(::mkdir(on("").c_str(), 0755), 0);
  spit(on("x"), "old");
  ASSERT_TRUE(m->settled());
  // Started again, the mount knows the file only as the drive's.
  EXPECT_EQ(m->stop(), 0);
  ASSERT_TRUE(m->start()) << m->log();
  ASSERT_FALSE(drive->setFault({"mv", 429, "", 1, 1.0}));
  ASSERT_EQ(::rename(on("x").c_str(), on("t").c_str()), 0);
  spit(on("f"), "new");
  ASSERT_EQ(::rename(on("f").c_str(), on("t").c_str()), 0);
  ASSERT_TRUE(m->settled()) << m->status().dump();
  EXPECT_EQ(m->status().value("conflicts", -1), 0) << m->status().dump();
  EXPECT_EQ(m->status().value("refused", -1), 0) << m->status().dump();
  EXPECT_EQ(m->stop(), 0);
  EXPECT_EQ(wbtest::slurp(onDrive("t")), "new");
  EXPECT_FALSE(std::filesystem::exists(onDrive("x")));
}

// Saves right behind a rename of a file with a queued save replace one another while all wait;
// the last lands without a conflict.
TEST_P(WriteBackMountTest, SavesBehindARenameOfAQueuedSaveAreNoConflict) {
  ASSERT_TRUE(m->start()) << m->log();
  ASSERT_EQ(::mkdir(on("").c_str(), 0755), 0);
  spit(on("y"), "1");
  ASSERT_TRUE(m->settled());
  ASSERT_FALSE(drive->setFault({"batch", 429, "", 1, 1.0}));
  spit(on("y"), "2");
  ASSERT_TRUE(heldAs("rate")) << m->status().dump();
  ASSERT_EQ(::rename(on("y").c_str(), on("t").c_str()), 0);
  spit(on("t"), "3");
  spit(on("t"), "4");
  ASSERT_TRUE(m->settled()) << m->status().dump();
  EXPECT_EQ(m->status().value("conflicts", -1), 0) << m->status().dump();
  EXPECT_EQ(m->stop(), 0);
  EXPECT_EQ(wbtest::slurp(onDrive("t")), "4");
  EXPECT_FALSE(std::filesystem::exists(onDrive("y")));
}

// The mount shows a mode change until the drive has it, and a later save starts from it: made
// while the file's save is on its way (the save's answer predates it), or sent on its own while
// another client's change makes the mount fetch the directory again.
TEST_P(WriteBackMountTest, ModeChangesStayShownWhileTheDriveCatchesUp) {
  ASSERT_TRUE(m->start()) << m->log();
  ASSERT_EQ(::mkdir(on("").c_str(), 0755), 0);
  struct stat st;
  ASSERT_FALSE(drive->setFault({.op = "batch", .count = 1, .delayMs = 800}));
  const int64_t batches = drive->requestCount("batch");
  spit(on("t"), "1");
  ASSERT_TRUE(requestsAbove("batch", batches)) << "the save did not leave";
  ASSERT_EQ(::chmod(on("t").c_str(), 0600), 0);
  ASSERT_TRUE(m->settled()) << m->status().dump();
  ASSERT_EQ(::stat(on("t").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  ASSERT_EQ(::rename(on("t").c_str(), on("u").c_str()), 0);
  ASSERT_TRUE(m->settled()) << m->status().dump();
  spit(on("u"), "2");

  spit(on("v"), "1");
  ASSERT_TRUE(m->settled()) << m->status().dump();
  ASSERT_FALSE(drive->setFault({.op = "attr", .count = 1, .delayMs = 1500}));
  const int64_t attrs = drive->requestCount("attr");
  ASSERT_EQ(::chmod(on("v").c_str(), 0640), 0);
  ASSERT_TRUE(requestsAbove("attr", attrs)) << "the mode change did not leave";
  // Another client's changes: the feed handles its events in order, so once the second is
  // counted the mount has let go of its listing for the first.
  const int64_t foreign = liveCounter("feedForeign");
  for (const char* d : {"elsewhere", "elsewhere2"}) {
    auto a = helper->op("POST", "batch", {},
                        testing::LocalDrive::batchBody(
                            {{{"op", "mkdir"}, {"path", "/" + top + "/" + d}}}, ""));
    ASSERT_EQ(a.status, 200) << a.body;
  }
  ASSERT_TRUE(waitUntil([&] { return liveCounter("feedForeign") >= foreign + 2; }))
      << "the change feed did not bring the other client's changes";
  ASSERT_EQ(::stat(on("v").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  spit(on("v"), "2");
  ASSERT_TRUE(m->settled()) << m->status().dump();

  // A save right behind a rename over another file keeps the renamed file's mode.
  spit(on("w"), "1");
  spit(on("x"), "other");
  ASSERT_EQ(::chmod(on("w").c_str(), 0640), 0);
  ASSERT_EQ(::chmod(on("x").c_str(), 0755), 0);
  ASSERT_TRUE(m->settled()) << m->status().dump();
  ASSERT_FALSE(drive->setFault({.op = "mv", .count = 1, .delayMs = 500}));
  ASSERT_EQ(::rename(on("w").c_str(), on("x").c_str()), 0);
  spit(on("x"), "2");
  ASSERT_EQ(::stat(on("x").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  ASSERT_TRUE(m->settled()) << m->status().dump();
  spit(on("x"), "3");
  ASSERT_TRUE(m->settled()) << m->status().dump();
  EXPECT_EQ(m->stop(), 0);
  for (const auto& [name, mode, body] :
       {std::tuple{"u", 0600u, "2"}, {"v", 0640u, "2"}, {"x", 0640u, "3"}}) {
    ASSERT_EQ(::stat(onDrive(name).c_str(), &st), 0) << name;
    EXPECT_EQ(st.st_mode & 07777, mode) << name;
    EXPECT_EQ(wbtest::slurp(onDrive(name)), body) << name;
  }
}

}  // namespace
}  // namespace lv
