// The control endpoint and the status commands of a real mount (FUSE) over the local drive
// service: -status while it runs and after it stopped, -sync while the drive holds a directory
// creation, "/stats" with reset, a TCP endpoint, and -retry-refused over a
// conflicts folder written by hand.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "app/cache_dir.h"
#include "app/control.h"
#include "base/format.h"
#include "tests/fsops/mounts.h"
#include "tests/testing/localdrive_fixture.h"
#include "tests/testing/parent_bound.h"

namespace lv {
namespace {

using namespace std::chrono_literals;
using testing::Fault;

std::string readFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

void writeFile(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

struct ran {
  int status = -1;
  std::string out, err;
};

std::string bin() { return std::string(std::getenv("LV_BINARY_DIR")) + "/app/larkvault-mount"; }

// The program as a child with exactly env; standard output and error go to files.
class child {
 public:
  child(const std::vector<std::string>& args, const std::map<std::string, std::string>& env) {
    char o[] = "/tmp/lvcmo.XXXXXX", e[] = "/tmp/lvcme.XXXXXX";
    int ofd = mkstemp(o), efd = mkstemp(e);
    out_ = o;
    err_ = e;
    const pid_t self = getpid();
    pid_ = fork();
    if (pid_ == 0) {
      testing::boundToParent(self, SIGTERM);
      dup2(ofd, 1);
      dup2(efd, 2);
      int nul = open("/dev/null", O_RDONLY);
      dup2(nul, 0);
      std::string b = bin();
      std::vector<std::string> envs;
      for (auto& [k, v] : env) envs.push_back(k + "=" + v);
      std::vector<char*> argv{b.data()}, envp;
      std::vector<std::string> copy = args;
      for (auto& a : copy) argv.push_back(a.data());
      argv.push_back(nullptr);
      for (auto& x : envs) envp.push_back(x.data());
      envp.push_back(nullptr);
      execve(b.c_str(), argv.data(), envp.data());
      _exit(127);
    }
    close(ofd);
    close(efd);
  }
  ~child() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    unlink(out_.c_str());
    unlink(err_.c_str());
  }
  std::string err() const { return readFile(err_); }
  pid_t pid() const { return pid_; }
  ran wait() {
    int st = 0;
    waitpid(pid_, &st, 0);
    pid_ = 0;
    return {WIFEXITED(st) ? WEXITSTATUS(st) : -1, readFile(out_), readFile(err_)};
  }

 private:
  pid_t pid_ = 0;
  std::string out_, err_;
};

ran run(const std::vector<std::string>& args) { return child(args, {}).wait(); }

class ControlMount : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    drive_ = new testing::LocalDrive();
    ASSERT_FALSE(drive_->start());
  }
  static void TearDownTestSuite() {
    delete drive_;
    drive_ = nullptr;
  }
  void SetUp() override {
    if (!fsopstest::fuseUsable()) GTEST_SKIP() << "no usable FUSE here";
    char tmpl[] = "/tmp/lvctlm.XXXXXX";
    dir_ = mkdtemp(tmpl);
    mnt_ = dir_ + "/m";
    cache_ = dir_ + "/c";
    ASSERT_EQ(mkdir(mnt_.c_str(), 0755), 0);
    ASSERT_FALSE(drive_->clearFaults());
  }
  void TearDown() override {
    if (dir_.empty()) return;
    drive_->clearFaults();
    mount_.reset();
    if (fsopstest::mounted(mnt_)) std::system(("fusermount3 -uz " + fsopstest::q(mnt_)).c_str());
    removeAll(dir_);
  }

  // Mounts over FUSE, in write-back mode unless extra says otherwise, and waits for the mount
  // and, with a journal, for the first status file.
  void startMount(std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"-nfs=false", "-mount", mnt_, "-cache", cache_,
                                     "-cache-floor=0"};  // whatever the host disk has free
    args.insert(args.end(), extra.begin(), extra.end());
    const bool journaled =
        std::find(extra.begin(), extra.end(), "-writeback=false") == extra.end();
    mount_ = std::make_unique<child>(
        args, std::map<std::string, std::string>{{"DRIVE_URL", drive_->baseUrl()},
                                                 {"DRIVE_KEY", drive_->key()}});
    for (int i = 0; i < 300 && (mount_->err().find("mounted ") == std::string::npos ||
                                (journaled && access((cache_ + "/status.json").c_str(), F_OK) != 0));
         i++) {
      std::this_thread::sleep_for(50ms);
    }
    ASSERT_NE(mount_->err().find("mounted "), std::string::npos) << mount_->err();
    if (journaled) ASSERT_EQ(access((cache_ + "/status.json").c_str(), F_OK), 0);
  }
  ran stopMount() {
    kill(mount_->pid(), SIGTERM);
    ran r = mount_->wait();
    mount_.reset();
    return r;
  }

  std::string dir_, mnt_, cache_;
  std::unique_ptr<child> mount_;
  static testing::LocalDrive* drive_;
};

testing::LocalDrive* ControlMount::drive_ = nullptr;

TEST_F(ControlMount, StatusAndSyncWhileRunningAndAfterTheEnd) {
  startMount();
  auto file = nlohmann::json::parse(readFile(cache_ + "/status.json"));
  std::string sock = cache_ + "/control.sock";
  EXPECT_EQ(file["stats"], "unix:" + sock);
  EXPECT_EQ(file["mount"], mnt_);
  EXPECT_EQ(file["pid"], mount_->pid());
  EXPECT_EQ(file["pending"], 0);
  EXPECT_FALSE(file.contains("mounted"));
  struct stat st;
  ASSERT_EQ(lstat(sock.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(stat((cache_ + "/status.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  auto status = run({"-status", "-cache", cache_});
  EXPECT_EQ(status.status, 0) << status.err;
  EXPECT_NE(status.out.find("pending        0\n"), std::string::npos) << status.out;
  EXPECT_NE(status.out.find("stats          \"unix:" + sock + "\"\n"), std::string::npos);
  EXPECT_NE(status.out.find("pid            " + std::to_string(mount_->pid()) + "\n"),
            std::string::npos);

  // "/stats": counters of what the mount did; a reset read starts them again.
  ASSERT_EQ(mkdir((mnt_ + "/seen").c_str(), 0755), 0);
  struct stat ignored;
  stat((mnt_ + "/absent").c_str(), &ignored);
  // The directory's upload runs in the background; counting stops moving once it landed.
  EXPECT_EQ(run({"-sync", "-cache", cache_}).status, 0);
  auto s1 = controlGet("unix:" + sock, cache_, "/stats?reset=1", 5s);
  ASSERT_TRUE(s1.ok()) << s1.err().text();
  auto j1 = nlohmann::json::parse(s1->body);
  for (const char* k : {"net", "hit", "misc", "netTotal", "hitTotal", "fuseMs", "live",
                        "cachedDirs", "prefetchIssued", "prefetchUsed"}) {
    EXPECT_TRUE(j1.contains(k)) << k << " " << s1->body;
  }
  EXPECT_EQ(j1["live"], true);
  EXPECT_GT(j1["fuseMs"].size(), 0u) << s1->body;
  auto j2 =
      nlohmann::json::parse(controlGet("unix:" + sock, cache_, "/stats?reset=true", 5s)->body);
  EXPECT_EQ(j2["fuseMs"].size(), 0u) << j2.dump();
  EXPECT_EQ(j2["netTotal"], 0);

  // A directory creation the drive holds: the sync waits for it, up to its time limit.
  ASSERT_FALSE(drive_->setFault({.op = "batch", .count = 1, .delayMs = 4000}));
  ASSERT_EQ(mkdir((mnt_ + "/held").c_str(), 0755), 0);
  auto held = run({"-sync", "-cache", cache_, "-drain-timeout", "500ms"});
  EXPECT_EQ(held.status, 2) << held.out << held.err;
  EXPECT_NE(held.out.find("\"pending\":1"), std::string::npos) << held.out;
  EXPECT_EQ(held.err, "");
  auto during = run({"-status", "-cache", cache_});
  EXPECT_NE(during.out.find("pending        1\n"), std::string::npos) << during.out;
  auto done = run({"-sync", "-cache", cache_});
  EXPECT_EQ(done.status, 0) << done.out << done.err;
  EXPECT_EQ(drive_->op("GET", "stat", {{"path", "/held"}}).status, 200);

  ran end = stopMount();
  EXPECT_EQ(end.status, 0) << end.err;
  EXPECT_NE(end.err.find("all uploads done"), std::string::npos) << end.err;
  EXPECT_EQ(readFile(cache_ + "/status.json"),
            R"({"lastError":"","mounted":false,"pending":0,"pendingBytes":0})");
  auto stopped = run({"-status", "-cache", cache_});
  EXPECT_EQ(stopped.status, 0);
  EXPECT_EQ(stopped.out,
            "lastError      \"\"\nmounted        false\npending        0\npendingBytes   0\n");
  auto noSync = run({"-sync", "-cache", cache_});
  EXPECT_EQ(noSync.status, 1);
  EXPECT_EQ(noSync.err, "status has no stats address\n");
  auto never = run({"-sync", "-cache", dir_ + "/never-used"});
  EXPECT_EQ(never.status, 1);
  EXPECT_NE(never.err.find("no status in " + dir_ + "/never-used: "), std::string::npos)
      << never.err;
}

// -status names what waits (the first 20, then how many more, with sizes and waiting times) and
// the refused saves with where their copies are; "/status" carries the same; -mount alone finds
// the mount.
TEST_F(ControlMount, StatusListsWhatWaitsAndWhatWasKept) {
  // A record left by a mount whose directories are gone is pruned by the next start.
  const std::string records = "/tmp/larkvault-" + std::to_string(getuid()) + "-mounts";
  mkdir(records.c_str(), 0700);
  const std::string stale = records + "/stale-" + std::to_string(getpid());
  writeFile(stale, dir_ + "/gone-mount\n" + dir_ + "/gone-cache\n");
  startMount();
  EXPECT_NE(access(stale.c_str(), F_OK), 0);
  ASSERT_FALSE(drive_->setFault({.op = "batch", .status = 403, .errnoName = "EACCES", .count = 1}));
  writeFile(mnt_ + "/refused.txt", "no");
  const std::string ep = "unix:" + cache_ + "/control.sock";
  for (int i = 0; i < 200; i++) {
    auto a = controlGet(ep, cache_, "/status", 5s);
    ASSERT_TRUE(a.ok());
    auto m = nlohmann::json::parse(a->body);
    if (m["refused"] == 1 && m["pending"] == 0) break;
    std::this_thread::sleep_for(50ms);
  }
  // The drive asks to slow down: everything written now waits.
  ASSERT_FALSE(drive_->setFault({.op = "batch", .status = 429, .count = -1, .retryAfter = 2}));
  for (int i = 0; i < 25; i++) writeFile(mnt_ + strf("/w%02d", i), std::string(1000 + i, 'x'));
  auto live = controlGet(ep, cache_, "/status", 5s);
  ASSERT_TRUE(live.ok());
  auto j = nlohmann::json::parse(live->body);
  ASSERT_TRUE(j["pendingPaths"].is_array()) << live->body;
  EXPECT_EQ(j["pendingPaths"].size(), 20u);
  EXPECT_EQ(j["pendingPaths"][0]["path"], "/w00") << live->body;
  EXPECT_EQ(j["pendingPaths"][0]["size"], 1000);
  EXPECT_EQ(j["pendingMore"], 5);

  auto st = run({"-status", "-mount", mnt_});
  EXPECT_EQ(st.status, 0) << st.err;
  EXPECT_NE(st.out.find("pending        25\n"), std::string::npos) << st.out;
  EXPECT_NE(st.out.find("\nwaiting to be uploaded (oldest first):\n  /w00  w  1.0 kB, waiting "),
            std::string::npos)
      << st.out;
  EXPECT_NE(st.out.find("  /w19  w  1.0 kB, waiting "), std::string::npos) << st.out;
  EXPECT_EQ(st.out.find("/w20"), std::string::npos) << st.out;
  EXPECT_NE(st.out.find("  and 5 more\n"), std::string::npos) << st.out;
  EXPECT_NE(st.out.find("\nrefused saves, kept in the conflicts folder:\n  /refused.txt  kept in " +
                        cache_ + "/.larkvault-conflicts/"),
            std::string::npos)
      << st.out;
  ASSERT_FALSE(drive_->clearFaults());
  auto sync = run({"-sync", "-mount", mnt_});
  EXPECT_EQ(sync.status, 0) << sync.out << sync.err;
  auto unknown = run({"-status", "-mount", dir_ + "/never-mounted"});
  EXPECT_EQ(unknown.status, 1);
  EXPECT_NE(unknown.err.find("no mount of this user was ever started at " + dir_ +
                             "/never-mounted; give its -cache instead\n"),
            std::string::npos)
      << unknown.err;
  EXPECT_EQ(stopMount().status, 0);
}

TEST_F(ControlMount, UnmountWaitsForWhatTheDriveHolds) {
  struct {
    const char* timeout;
    int delayMs;
    bool lands;
  } cases[] = {{"2m", 2000, true}, {"200ms", 6000, false}};
  int n = 0;
  for (auto& c : cases) {
    startMount({"-drain-timeout", c.timeout});
    std::string name = "/at-the-end-" + std::to_string(n++);
    ASSERT_FALSE(drive_->setFault({.op = "batch", .count = 1, .delayMs = c.delayMs}));
    ASSERT_EQ(mkdir((mnt_ + name).c_str(), 0755), 0);
    ran end = stopMount();
    EXPECT_EQ(end.status, 0);
    EXPECT_NE(end.err.find("unmounted; waiting up to " +
                           std::string(c.timeout == std::string("2m") ? "2m0s" : "200ms") +
                           " for 1 pending uploads (0 bytes)"),
              std::string::npos)
        << end.err;
    auto fin = nlohmann::json::parse(readFile(cache_ + "/status.json"));
    if (c.lands) {
      EXPECT_NE(end.err.find("all uploads done"), std::string::npos) << end.err;
      EXPECT_EQ(fin["pending"], 0);
      EXPECT_EQ(drive_->op("GET", "stat", {{"path", name}}).status, 200);
    } else {
      EXPECT_NE(end.err.find("1 uploads (0 bytes) are still pending; they are kept in " + cache_ +
                             "/journal and finish when the drive is mounted again with -cache " +
                             cache_),
                std::string::npos)
          << end.err;
      EXPECT_EQ(fin["pending"], 1);
      EXPECT_EQ(fin["mounted"], false);
    }
    ASSERT_FALSE(drive_->clearFaults());
  }
}

// Without a journal nothing is pending once a call returns; the status commands say so all the
// same, and the final file is left at the end.
TEST_F(ControlMount, AWriteThroughMountAnswersStatusAndSync) {
  // What the mount point held before is hidden while the drive is mounted there: said once.
  writeFile(mnt_ + "/hidden-a", "a");
  ASSERT_EQ(mkdir((mnt_ + "/hidden-b").c_str(), 0755), 0);
  startMount({"-writeback=false"});
  EXPECT_NE(mount_->err().find("warning: mount point " + mnt_ +
                               " is not empty: its 2 entries are hidden while the drive is "
                               "mounted there\n"),
            std::string::npos)
      << mount_->err();
  for (int i = 0; i < 100 && access((cache_ + "/status.json").c_str(), F_OK) != 0; i++) {
    std::this_thread::sleep_for(50ms);
  }
  const std::string ep = "unix:" + cache_ + "/control.sock";
  for (const char* path : {"/stats", "/status", "/sync?timeout=1ms"}) {
    auto r = controlGet(ep, cache_, path, 5s);
    ASSERT_TRUE(r.ok()) << path;
    EXPECT_EQ(r->status, 200) << path;
  }
  writeFile(mnt_ + "/through", "at once");
  auto st = run({"-status", "-cache", cache_});
  EXPECT_EQ(st.status, 0) << st.err;
  EXPECT_NE(st.out.find("pending        0\n"), std::string::npos) << st.out;
  EXPECT_NE(st.out.find("writeback      false\n"), std::string::npos) << st.out;
  auto sync = run({"-sync", "-cache", cache_});
  EXPECT_EQ(sync.status, 0) << sync.out << sync.err;
  EXPECT_EQ(drive_->op("GET", "stat", {{"path", "/through"}}).status, 200);
  EXPECT_EQ(stopMount().status, 0);
  EXPECT_EQ(readFile(cache_ + "/status.json"),
            R"({"lastError":"","mounted":false,"pending":0,"pendingBytes":0})");
}

// The root's times are the mount's start, and the first df already shows the drive's size.
TEST_F(ControlMount, TheRootAndTheFirstStatfsAreReal) {
  ASSERT_FALSE(drive_->setQuota("main", 10'000'000'000));
  const time_t before = time(nullptr);
  startMount({"-writeback=false"});
  struct statvfs v;
  ASSERT_EQ(statvfs(mnt_.c_str(), &v), 0);
  EXPECT_EQ(uint64_t(v.f_blocks) * v.f_frsize, 10'000'000'000ull / 4096 * 4096);
  struct stat st;
  ASSERT_EQ(stat(mnt_.c_str(), &st), 0);
  EXPECT_GE(st.st_mtime, before - 1);
  EXPECT_LE(st.st_mtime, time(nullptr) + 1);
  EXPECT_EQ(stopMount().status, 0);
  ASSERT_FALSE(drive_->setQuota("main", int64_t{1} << 40));
}

// -log FILE takes the log instead of standard error, and SIGHUP opens the file again by name, as
// a log rotator needs after moving it away.
TEST_F(ControlMount, TheLogFileIsReopenedOnSighup) {
  const std::string log = dir_ + "/mount.log", rotated = dir_ + "/mount.log.1";
  mount_ = std::make_unique<child>(
      std::vector<std::string>{"-nfs=false", "-writeback=false", "-log", log, "-mount", mnt_,
                               "-cache", cache_},
      std::map<std::string, std::string>{{"DRIVE_URL", drive_->baseUrl()},
                                         {"DRIVE_KEY", drive_->key()}});
  for (int i = 0; i < 300 && readFile(log).find("mounted ") == std::string::npos; i++) {
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_NE(readFile(log).find("mounted " + drive_->baseUrl()), std::string::npos) << mount_->err();
  struct stat st;
  ASSERT_EQ(stat(log.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(rename(log.c_str(), rotated.c_str()), 0);
  kill(mount_->pid(), SIGHUP);
  // The file appears before the mount's standard error is switched to it: wait for the switch.
  const std::string err2 = "/proc/" + std::to_string(mount_->pid()) + "/fd/2";
  auto switched = [&] {
    struct stat a, b;
    return stat(log.c_str(), &a) == 0 && stat(err2.c_str(), &b) == 0 && a.st_ino == b.st_ino;
  };
  for (int i = 0; i < 200 && !switched(); i++) std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(switched());
  ran end = stopMount();
  EXPECT_EQ(end.status, 0);
  EXPECT_EQ(end.err, "");
  EXPECT_NE(readFile(log).find("unmounting\n"), std::string::npos) << readFile(log);
  EXPECT_EQ(readFile(rotated).find("unmounting"), std::string::npos) << readFile(rotated);
}

// A second signal during the drain stops at once; what was pending stays in the journal and
// lands at the next start.
TEST_F(ControlMount, ASecondSignalEndsTheDrainAndKeepsTheRest) {
  startMount({"-drain-timeout", "2m"});
  // Longer than the test may run: only the second signal can end the wait.
  ASSERT_FALSE(drive_->setFault({.op = "batch", .count = 1, .delayMs = 170000}));
  ASSERT_EQ(mkdir((mnt_ + "/kept-for-later").c_str(), 0755), 0);
  kill(mount_->pid(), SIGTERM);
  for (int i = 0; i < 200 && mount_->err().find("unmounted; waiting") == std::string::npos; i++) {
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_NE(mount_->err().find("unmounted; waiting up to 2m0s for 1 pending uploads (0 bytes); "
                               "Ctrl-C or SIGTERM again stops now and keeps them in the journal "
                               "for the next start"),
            std::string::npos)
      << mount_->err();
  ran end = stopMount();
  EXPECT_EQ(end.status, 0) << end.err;
  EXPECT_NE(end.err.find("stopped: 1 uploads (0 bytes) are still pending; they are kept in " +
                         cache_ + "/journal"),
            std::string::npos)
      << end.err;
  EXPECT_EQ(nlohmann::json::parse(readFile(cache_ + "/status.json"))["pending"], 1);
  ASSERT_FALSE(drive_->clearFaults());
  startMount();
  EXPECT_EQ(run({"-sync", "-cache", cache_}).status, 0);
  EXPECT_EQ(drive_->op("GET", "stat", {{"path", "/kept-for-later"}}).status, 200);
  EXPECT_EQ(stopMount().status, 0);
}

// The mount point is unmounted here while another mount namespace keeps a copy of the mount, so
// the FUSE connection lives on: the stop ends the connection itself instead of waiting forever.
TEST_F(ControlMount, AStopAfterTheMountPointWentEndsTheConnection) {
  if (geteuid() != 0 || access("/usr/bin/unshare", X_OK) != 0) GTEST_SKIP() << "needs root and unshare";
  startMount({"-writeback=false"});
  const pid_t self = getpid();
  pid_t holder = fork();
  if (holder == 0) {
    testing::boundToParent(self, SIGKILL);
    execl("/usr/bin/unshare", "unshare", "-m", "--propagation", "private", "sleep", "60", nullptr);
    _exit(127);
  }
  struct reaped {  // the holder, also when an assertion ends the test early
    pid_t pid;
    ~reaped() {
      if (pid > 0 && kill(pid, SIGKILL) == 0) waitpid(pid, nullptr, 0);
    }
  } held{holder};
  // The copy exists once the holder runs in a namespace of its own.
  auto nsOf = [](const std::string& pid) {
    char buf[128];
    ssize_t n = readlink(("/proc/" + pid + "/ns/mnt").c_str(), buf, sizeof buf);
    return n > 0 ? std::string(buf, n) : std::string();
  };
  for (int i = 0; i < 200 && nsOf(std::to_string(holder)) == nsOf("self"); i++) {
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_NE(nsOf(std::to_string(holder)), nsOf("self"));
  ASSERT_EQ(std::system(("fusermount3 -u " + fsopstest::q(mnt_)).c_str()), 0);
  kill(mount_->pid(), SIGTERM);
  // A zombie: the process ended and waits to be reaped.
  auto ended = [&] {
    std::string st = readFile("/proc/" + std::to_string(mount_->pid()) + "/stat");
    size_t paren = st.rfind(')');
    return paren == std::string::npos || st.substr(paren + 2, 1) == "Z";
  };
  for (int i = 0; i < 600 && !ended(); i++) std::this_thread::sleep_for(50ms);
  std::string err = mount_->err();
  kill(holder, SIGKILL);
  waitpid(holder, nullptr, 0);
  held.pid = -1;
  EXPECT_NE(err.find("is no longer mounted here"), std::string::npos) << err;
  ran end = stopMount();
  EXPECT_EQ(end.status, 0) << end.err;
}

TEST_F(ControlMount, TcpEndpointWithItsToken) {
  startMount({"-stats", "127.0.0.1:0"});
  auto file = nlohmann::json::parse(readFile(cache_ + "/status.json"));
  std::string addr = file.value("stats", "");
  ASSERT_EQ(addr.rfind("127.0.0.1:", 0), 0u) << file.dump();
  EXPECT_EQ(readFile(cache_ + "/control-token").size(), 65u);
  auto st = run({"-status", "-cache", cache_});
  EXPECT_EQ(st.status, 0);
  EXPECT_NE(st.out.find("uploading      0\n"), std::string::npos) << st.out;
  auto sync = run({"-sync", "-cache", cache_});
  EXPECT_EQ(sync.status, 0) << sync.err;
  auto bad =
      fsopstest::sh("curl -s -w ' %{http_code}' -H 'Host: evil:1' http://" + addr + "/stats");
  EXPECT_EQ(bad.out, "bad host\n 403");
  EXPECT_EQ(stopMount().status, 0);
}

TEST_F(ControlMount, BadControlRequestsLeaveTheMountServing) {
  startMount();
  std::string curl = "curl -s -o /dev/null -w '%{http_code}' --max-time 20 --unix-socket " +
                     fsopstest::q(cache_ + "/control.sock") + " ";
  // A 10 MB body, a 10 MB header, a broken request line, a client that stops mid-body.
  auto big = fsopstest::sh("head -c 10485760 /dev/zero | " + curl +
                           "--data-binary @- http://localhost/stats");
  EXPECT_TRUE(big.out == "413" || big.out == "000") << big.out;
  auto hdr = fsopstest::sh("printf 'X-Big: %010485760d' 0 > " + fsopstest::q(dir_ + "/h") + " && " +
                           curl + "-H @" + fsopstest::q(dir_ + "/h") + " http://localhost/stats");
  EXPECT_TRUE(hdr.out == "431" || hdr.out == "000") << hdr.out;
  EXPECT_EQ(fsopstest::sh(curl + "-X 'NOT A METHOD' http://localhost/stats").out, "400");
  std::thread slow([&] { fsopstest::sh("sleep 7 | " + curl + "-T - http://localhost/stats"); });
  std::this_thread::sleep_for(500ms);

  auto st = run({"-status", "-cache", cache_});
  EXPECT_EQ(st.status, 0);
  EXPECT_NE(st.out.find("live           true\n"), std::string::npos) << st.out;
  writeFile(mnt_ + "/after-bad-requests", "fine");
  EXPECT_EQ(readFile(mnt_ + "/after-bad-requests"), "fine");
  slow.join();
  EXPECT_EQ(stopMount().status, 0);
}

TEST_F(ControlMount, EndpointThatCannotOpenLeavesTheMountRunning) {
  ASSERT_EQ(mkdir(cache_.c_str(), 0700), 0);
  startMount({"-stats", "no-port"});
  EXPECT_NE(mount_->err().find("control endpoint \"no-port\": "), std::string::npos)
      << mount_->err();
  auto file = nlohmann::json::parse(readFile(cache_ + "/status.json"));
  EXPECT_EQ(file["stats"], "");
  EXPECT_EQ(run({"-sync", "-cache", cache_}).err, "status has no stats address\n");
  writeFile(mnt_ + "/still-works", "yes");
  EXPECT_EQ(readFile(mnt_ + "/still-works"), "yes");
  EXPECT_EQ(stopMount().status, 0);
}

// A sidecar as the mount writes it: keys in order, indented by two spaces.
void keep(const std::string& folder, const std::string& name, const std::string& content,
          const std::string& path, const std::string& reason) {
  if (!content.empty()) writeFile(folder + "/" + name, content);
  nlohmann::json side = {{"path", path},
                         {"reason", reason},
                         {"savedAt", "2025-03-04T05:06:07Z"},
                         {"size", content.size()}};
  writeFile(folder + "/" + name + ".json", side.dump(2));
}

TEST_F(ControlMount, RetryRefusedWritesKeptSavesBackThroughTheMount) {
  std::string folder = cache_ + "/.larkvault-conflicts";
  ASSERT_EQ(mkdir(cache_.c_str(), 0700), 0);
  ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
  const std::string refused = "20250304T050607-42-docs%a b.txt";
  const std::string damaged = "20250304T050608-43-broken.bin";
  keep(folder, refused, "the refused bytes\n", "/docs/a b.txt",
       "the drive refused the save (403 EACCES)");
  keep(folder, damaged, "half", "/broken.bin", "damaged in the local journal: checksum mismatch");

  // Not mounted yet: nothing is written into the bare directory, nothing is deleted.
  auto early = run({"-retry-refused", "-mount", mnt_, "-cache", cache_});
  EXPECT_EQ(early.status, 1);
  EXPECT_NE(early.err.find("is not a mounted file system"), std::string::npos) << early.err;
  EXPECT_EQ(access((folder + "/" + refused).c_str(), F_OK), 0);

  // Write-through, so that a refusal answers the copy's close and is counted here; with a journal
  // the copy is answered by the journal and a refusal comes back into the folder later.
  startMount({"-writeback=false"});
  // The drive still refuses: counted as failed, both files stay.
  ASSERT_FALSE(
      drive_->setFault({.op = "batch", .status = 403, .errnoName = "EACCES", .count = -1}));
  auto again = run({"-retry-refused", "-mount", mnt_, "-cache", cache_});
  EXPECT_EQ(again.status, 1) << again.err;
  EXPECT_EQ(again.out, "sent 0 kept files again, 1 could not be sent\n");
  EXPECT_NE(again.err.find("retry-refused: /docs/a b.txt: "), std::string::npos) << again.err;
  EXPECT_EQ(access((folder + "/" + refused).c_str(), F_OK), 0);
  EXPECT_EQ(access((folder + "/" + refused + ".json").c_str(), F_OK), 0);

  // Accepted now: saved on the drive, and gone from the folder; the damaged one stays.
  ASSERT_FALSE(drive_->clearFaults());
  auto sent = run({"-retry-refused", "-mount", mnt_, "-cache", cache_});
  EXPECT_EQ(sent.status, 0) << sent.err;
  EXPECT_EQ(sent.out, "sent 1 kept files again, 0 could not be sent\n");
  auto on = drive_->op("GET", "stat", {{"path", "/docs/a b.txt"}});
  EXPECT_EQ(on.status, 200) << on.body;
  EXPECT_EQ(on.json().value("size", -1), 18);
  EXPECT_EQ(readFile(mnt_ + "/docs/a b.txt"), "the refused bytes\n");
  EXPECT_NE(access((folder + "/" + refused).c_str(), F_OK), 0);
  EXPECT_NE(access((folder + "/" + refused + ".json").c_str(), F_OK), 0);
  EXPECT_EQ(readFile(folder + "/" + damaged), "half");
  EXPECT_EQ(access((folder + "/" + damaged + ".json").c_str(), F_OK), 0);
  EXPECT_EQ(drive_->op("GET", "stat", {{"path", "/broken.bin"}}).status, 404);

  // A sidecar whose content is gone, and one that is not a description at all.
  keep(folder, "20250304T050609-44-lost.txt", "", "/lost.txt", "refused");
  writeFile(folder + "/junk.json", "{not json");
  auto lost = run({"-retry-refused", "-mount", mnt_, "-cache", cache_});
  EXPECT_EQ(lost.status, 1);
  EXPECT_EQ(lost.out, "sent 0 kept files again, 1 could not be sent\n");
  EXPECT_NE(lost.err.find("retry-refused: /lost.txt: open "), std::string::npos) << lost.err;
  EXPECT_EQ(access((folder + "/20250304T050609-44-lost.txt.json").c_str(), F_OK), 0);
  EXPECT_EQ(access((folder + "/junk.json").c_str(), F_OK), 0);
  EXPECT_EQ(stopMount().status, 0);
}

}  // namespace
}  // namespace lv
