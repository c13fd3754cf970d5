// A running mount process and its signals: SIGINT while a file is held open asks for an unmount
// that the kernel refuses (logged, the mount stays); SIGTERM after the file was closed unmounts
// it and the process ends with status 0; a dead or a busy mount point at start. Needs root and
// /dev/fuse.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "tests/fsops/mounts.h"
#include "tests/fsops/stack.h"

// Runs the mount driver as a separate process against a local drive and judges it from outside, by
// exit status, log text, file contents and the mount table. A test starts the drive first, since
// its URL and key go into the driver's environment, then makes the mount point and cache
// directories, spawns the driver and waits until the mount answers before it acts. Waiting is by
// polling, and the log of a failed run is printed with most failures. The later tests share
// startDriver and hold a leftovers object, which kills processes and removes mounts when an ASSERT
// leaves the test early.
extern char** environ;

namespace lv {
namespace {

// A file that cannot be opened gives an empty string, not an error, so the polls below may call
// this before the log exists or while the mount does not answer yet.
std::string slurp(const std::string& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// How many file systems are mounted on dir (stacked mounts count each).
int mountsOn(const std::string& dir) {
  std::ifstream in("/proc/self/mountinfo");
  std::string line;
  int n = 0;
  while (std::getline(in, line)) {
    std::istringstream ls(line);
    std::string id, parent, dev, root, point;
    // The mount point is the fifth field: "41 28 0:50 / /tmp/x/mnt rw" gives point "/tmp/x/mnt".
    // The kernel writes spaces in it as octal escapes, so dir must be a path without such
    // characters to match.
    ls >> id >> parent >> dev >> root >> point;
    if (point == dir) n++;
  }
  return n;
}

// A local drive, a mount point, a cache directory and a log file under a fresh temporary
// directory, and the mount driver started on them. Whatever a test leaves (mount processes
// still running, mounts) goes with the directory at the end.
class SignalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    int fd = ::open("/dev/fuse", O_RDWR | O_CLOEXEC);
    if (fd < 0 || geteuid() != 0) GTEST_SKIP() << "needs root and /dev/fuse";
    ::close(fd);
    ASSERT_FALSE(drive.start());
    tmp = std::filesystem::temp_directory_path() / ("lv-sig-" + randHex(4));
    mnt = (tmp / "mnt").string();
    cache = (tmp / "cache").string();
    log = (tmp / "log").string();
    std::filesystem::create_directories(mnt);
    std::filesystem::create_directories(cache);
  }
  void TearDown() override {
    for (pid_t p : pids) {
      if (waitpid(p, nullptr, WNOHANG) == 0 && ::kill(p, SIGKILL) == 0) waitpid(p, nullptr, 0);
    }
    if (!mnt.empty()) {
      while (::umount2(mnt.c_str(), MNT_DETACH) == 0) {
      }
    }
    if (!tmp.empty()) std::filesystem::remove_all(tmp);
  }

  // The mount driver on mnt with cacheDir, its standard error appended to logFile; -1 when it
  // could not be started.
  pid_t start(const std::string& cacheDir, const std::string& logFile) {
    const std::string bin =
        std::string(std::getenv("LV_BINARY_DIR")) + "/tests/fsops/fsops_mount_driver";
    std::vector<std::string> env = {"DRIVE_URL=" + drive.baseUrl(), "DRIVE_KEY=" + drive.key()};
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());  // first, so that they win over inherited ones
    for (char** e = environ; *e; e++) envp.push_back(*e);
    envp.push_back(nullptr);
    std::vector<std::string> args = {bin, mnt, cacheDir};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 2, logFile.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    pid_t pid = -1;
    if (posix_spawn(&pid, bin.c_str(), &fa, nullptr, argv.data(), envp.data()) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&fa);
    if (pid > 0) pids.push_back(pid);
    return pid;
  }
  pid_t start() { return start(cache, log); }
  bool servedSoon(const std::string& name, const std::string& content) {
    return fsopstest::waitFor([&] { return slurp(mnt + "/" + name) == content; }, 10000);
  }

  testing::LocalDrive drive;
  std::filesystem::path tmp;
  std::string mnt, cache, log;
  std::vector<pid_t> pids;  // every driver started; those still running end at TearDown
};

TEST_F(SignalTest, SigintWhileBusyKeepsTheMountAndSigtermUnmounts) {
  fsopstest::saveFile(drive, "/held", "keep me open");
  pid_t pid = start();
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(fsopstest::waitFor([&] { return fsopstest::mounted(mnt); }, 10000)) << slurp(log);

  int held = ::open((mnt + "/held").c_str(), O_RDONLY);
  ASSERT_GE(held, 0);
  char buf[32];
  EXPECT_EQ(::read(held, buf, sizeof buf), 12);
  ASSERT_EQ(::kill(pid, SIGINT), 0);
  ASSERT_TRUE(fsopstest::waitFor([&] {
    std::string l = slurp(log);
    size_t u = l.find("unmounting\n");
    return u != std::string::npos && l.find('\n', u + 11) != std::string::npos;
  })) << slurp(log);
  EXPECT_TRUE(fsopstest::mounted(mnt));
  EXPECT_EQ(waitpid(pid, nullptr, WNOHANG), 0);  // still running
  EXPECT_EQ(::pread(held, buf, 4, 0), 4);          // and still serving
  ::close(held);

  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  int st = -1;
  ASSERT_EQ(waitpid(pid, &st, 0), pid);
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
  EXPECT_FALSE(fsopstest::mounted(mnt));
  const std::string l = slurp(log);
  EXPECT_NE(l.find("mounted " + drive.baseUrl() + " on " + mnt + " (client "), std::string::npos) << l;
  size_t first = l.find("unmounting\n");
  EXPECT_NE(l.find("unmounting\n", first + 1), std::string::npos) << l;
}

TEST_F(SignalTest, AnOutsideUnmountEndsTheProcess) {
  pid_t pid = start();
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(fsopstest::waitFor([&] { return fsopstest::mounted(mnt); }, 10000)) << slurp(log);
  ASSERT_EQ(std::system(("fusermount3 -u '" + mnt + "'").c_str()), 0);
  int st = -1;
  ASSERT_EQ(waitpid(pid, &st, 0), pid);
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
}

// A mount killed with SIGKILL leaves a dead mount ("Transport endpoint is not connected"); the
// next start on the same mount point unmounts it, says so, and serves.
TEST_F(SignalTest, AStartAfterSigkillReplacesTheDeadMount) {
  fsopstest::saveFile(drive, "/after", "served again");
  for (int kill = 0; kill < 2; kill++) {
    pid_t pid = start();
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(servedSoon("after", "served again")) << slurp(log);
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    ASSERT_EQ(waitpid(pid, nullptr, 0), pid);
    struct statvfs sv;
    ASSERT_NE(::statvfs(mnt.c_str(), &sv), 0);
    ASSERT_EQ(errno, ENOTCONN);
  }

  pid_t pid = start();
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(servedSoon("after", "served again")) << slurp(log);
  EXPECT_EQ(mountsOn(mnt), 1);
  const std::string l = slurp(log);
  EXPECT_NE(l.find("fuse: unmounted the dead mount an earlier run left on " + mnt + "\n"),
            std::string::npos) << l;
  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  int st = -1;
  ASSERT_EQ(waitpid(pid, &st, 0), pid);
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
  EXPECT_EQ(mountsOn(mnt), 0);
}

// A mount point in use stays untouched: a live mount of another run, or another file system.
TEST_F(SignalTest, AStartOnALiveMountOrAnotherFileSystemIsRefused) {
  fsopstest::saveFile(drive, "/live", "still here");
  std::filesystem::create_directories(tmp / "c1");
  std::filesystem::create_directories(tmp / "c2");
  auto refused = [&](const std::string& why) {
    std::filesystem::remove(tmp / "log2");
    pid_t other = start((tmp / "c2").string(), (tmp / "log2").string());
    ASSERT_GT(other, 0);
    int st = -1;
    ASSERT_EQ(waitpid(other, &st, 0), other);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 1) << st;
    const std::string l = slurp((tmp / "log2").string());
    EXPECT_NE(l.find("mount: mount point " + mnt + " " + why), std::string::npos) << l;
  };

  pid_t pid = start((tmp / "c1").string(), log);
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(servedSoon("live", "still here")) << slurp(log);
  refused("is already mounted and served");
  EXPECT_EQ(slurp(mnt + "/live"), "still here");
  EXPECT_EQ(mountsOn(mnt), 1);
  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  ASSERT_EQ(waitpid(pid, nullptr, 0), pid);

  ASSERT_EQ(::mount("tmpfs", mnt.c_str(), "tmpfs", 0, "size=1m"), 0);
  refused("already holds a tmpfs file system");
  EXPECT_EQ(mountsOn(mnt), 1);
  ::umount2(mnt.c_str(), 0);
}

// Directory creations still on their way when SIGTERM arrives reach the drive before the process
// ends: every mkdir that answered 0 is there.
TEST_F(SignalTest, SigtermLetsQueuedDirectoriesReachTheDrive) {
  pid_t pid = start();
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(fsopstest::waitFor([&] { return fsopstest::mounted(mnt); }, 10000)) << slurp(log);

  testing::Fault slow;
  slow.op = "batch";
  slow.delayMs = 800;
  slow.count = -1;
  ASSERT_FALSE(drive.setFault(slow));
  ASSERT_FALSE(drive.resetRequests());
  fsopstest::ran r;
  std::thread mkdirs([&] {
    r = fsopstest::sh("mkdir " + fsopstest::q(mnt + "/a") + " & mkdir " + fsopstest::q(mnt + "/b") +
                      " & wait %1 && echo a; wait %2 && echo b");
  });
  // SIGTERM once the directories are on their way: the drive holds their batch.
  fsopstest::waitFor([&] { return drive.requestCount("batch") >= 1; });
  ::kill(pid, SIGTERM);
  mkdirs.join();
  // An unmount refused while the mkdirs ran leaves the mount up; ask again once they are done.
  for (int i = 0; i < 50 && fsopstest::mounted(mnt); i++) {
    ::kill(pid, SIGTERM);
    usleep(100'000);
  }
  int st = -1;
  ASSERT_EQ(waitpid(pid, &st, 0), pid);
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
  ASSERT_FALSE(drive.clearFaults());
  for (const char* name : {"a", "b"}) {
    if (r.out.find(std::string(name) + "\n") == std::string::npos) continue;
    EXPECT_NE(fsopstest::statOn(drive, std::string("/") + name).ID, 0)
        << name << " answered 0 but is not on the drive\n" << r.out << slurp(log);
  }
  EXPECT_NE(r.out.find("a\n"), std::string::npos) << r.out << slurp(log);
}

}  // namespace
}  // namespace lv
