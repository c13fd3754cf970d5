// A running mount process and its signals: SIGINT while a file is held open asks for an unmount
// that the kernel refuses (logged, the mount stays); SIGTERM after the file was closed unmounts
// it and the process ends with status 0. Needs root and /dev/fuse.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "tests/fsops/mounts.h"
#include "tests/fsops/stack.h"

extern char** environ;

namespace lv {
namespace {

std::string slurp(const std::string& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(SignalTest, SigintWhileBusyKeepsTheMountAndSigtermUnmounts) {
  int fd = ::open("/dev/fuse", O_RDWR | O_CLOEXEC);
  if (fd < 0 || geteuid() != 0) GTEST_SKIP() << "needs root and /dev/fuse";
  ::close(fd);
  testing::LocalDrive drive;
  ASSERT_FALSE(drive.start());
  fsopstest::saveFile(drive, "/held", "keep me open");

  const auto tmp = std::filesystem::temp_directory_path() / ("lv-sig-" + randHex(4));
  const std::string mnt = (tmp / "mnt").string(), cache = (tmp / "cache").string(),
                    log = (tmp / "log").string();
  std::filesystem::create_directories(mnt);
  std::filesystem::create_directories(cache);
  const std::string bin = std::string(std::getenv("LV_BINARY_DIR")) + "/tests/fsops/fsops_mount_driver";
  std::vector<std::string> env = {"DRIVE_URL=" + drive.baseUrl(), "DRIVE_KEY=" + drive.key()};
  std::vector<char*> envp;
  for (char** e = environ; *e; e++) envp.push_back(*e);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = {bin, mnt, cache};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 2, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid;
  ASSERT_EQ(posix_spawn(&pid, bin.c_str(), &fa, nullptr, argv.data(), envp.data()), 0);
  posix_spawn_file_actions_destroy(&fa);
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
  std::filesystem::remove_all(tmp);
}

TEST(SignalTest, AnOutsideUnmountEndsTheProcess) {
  int fd = ::open("/dev/fuse", O_RDWR | O_CLOEXEC);
  if (fd < 0 || geteuid() != 0) GTEST_SKIP() << "needs root and /dev/fuse";
  ::close(fd);
  testing::LocalDrive drive;
  ASSERT_FALSE(drive.start());
  const auto tmp = std::filesystem::temp_directory_path() / ("lv-sig-" + randHex(4));
  const std::string mnt = (tmp / "mnt").string(), cache = (tmp / "cache").string();
  std::filesystem::create_directories(mnt);
  std::filesystem::create_directories(cache);
  const std::string bin = std::string(std::getenv("LV_BINARY_DIR")) + "/tests/fsops/fsops_mount_driver";
  setenv("DRIVE_URL", drive.baseUrl().c_str(), 1);
  setenv("DRIVE_KEY", drive.key().c_str(), 1);
  std::vector<std::string> args = {bin, mnt, cache};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid;
  ASSERT_EQ(posix_spawn(&pid, bin.c_str(), nullptr, nullptr, argv.data(), environ), 0);
  ASSERT_TRUE(fsopstest::waitFor([&] { return fsopstest::mounted(mnt); }, 10000));
  ASSERT_EQ(std::system(("fusermount3 -u '" + mnt + "'").c_str()), 0);
  int st = -1;
  ASSERT_EQ(waitpid(pid, &st, 0), pid);
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
  std::filesystem::remove_all(tmp);
}

// Directory creations still on their way when SIGTERM arrives reach the drive before the process
// ends: every mkdir that answered 0 is there.
TEST(SignalTest, SigtermLetsQueuedDirectoriesReachTheDrive) {
  int fd = ::open("/dev/fuse", O_RDWR | O_CLOEXEC);
  if (fd < 0 || geteuid() != 0) GTEST_SKIP() << "needs root and /dev/fuse";
  ::close(fd);
  testing::LocalDrive drive;
  ASSERT_FALSE(drive.start());
  const auto tmp = std::filesystem::temp_directory_path() / ("lv-sig-" + randHex(4));
  const std::string mnt = (tmp / "mnt").string(), cache = (tmp / "cache").string(),
                    log = (tmp / "log").string();
  std::filesystem::create_directories(mnt);
  std::filesystem::create_directories(cache);
  const std::string bin = std::string(std::getenv("LV_BINARY_DIR")) + "/tests/fsops/fsops_mount_driver";
  setenv("DRIVE_URL", drive.baseUrl().c_str(), 1);
  setenv("DRIVE_KEY", drive.key().c_str(), 1);
  std::vector<std::string> args = {bin, mnt, cache};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 2, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid;
  ASSERT_EQ(posix_spawn(&pid, bin.c_str(), &fa, nullptr, argv.data(), environ), 0);
  posix_spawn_file_actions_destroy(&fa);
  ASSERT_TRUE(fsopstest::waitFor([&] { return fsopstest::mounted(mnt); }, 10000)) << slurp(log);

  testing::Fault slow;
  slow.op = "batch";
  slow.delayMs = 800;
  slow.count = -1;
  ASSERT_FALSE(drive.setFault(slow));
  auto r = fsopstest::sh("mkdir " + fsopstest::q(mnt + "/a") + " & mkdir " +
                         fsopstest::q(mnt + "/b") + " & sleep 0.2; kill -TERM " +
                         std::to_string(pid) + "; wait %1 && echo a; wait %2 && echo b");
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
  std::filesystem::remove_all(tmp);
}

}  // namespace
}  // namespace lv
