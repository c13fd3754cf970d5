// The program's modes and start-up checks, run as a real process.
#include <fcntl.h>
#include <signal.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "app/cache_dir.h"
#include "app/drive_check.h"
#include "base/format.h"
#include "tests/testing/localdrive_fixture.h"
#include "tests/testing/parent_bound.h"
#include "tools/e2ee-keys/keys_tool.h"

namespace lv {
namespace {

// How one finished run of the program ended. The status is the exit code, or -1 when a signal
// ended it, so no expected exit code can match a crash. The pid is kept after the process is gone
// because the cache tests compare it with what the run left in its lock file.
struct RunResult {
  int status = -1;
  pid_t pid = 0;
  std::string out, err;
};

// A file that cannot be opened yields an empty string, the same as an empty file, so a comparison
// with "" does not prove that the file exists.
std::string readFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// A started program whose standard output and error go to temporary files; killed and reaped
// when it goes out of scope unwaited (a failed assertion).
struct Spawned {
  pid_t pid = 0;
  std::string outPath, errPath;
  Spawned(pid_t p, std::string o, std::string e) : pid(p), outPath(std::move(o)), errPath(std::move(e)) {}
  // Taking the pid leaves 0 in the source, whose destructor then returns early. Otherwise the
  // moved-from object would kill the running child and unlink the files the new owner still reads.
  Spawned(Spawned&& o) noexcept : pid(std::exchange(o.pid, 0)), outPath(o.outPath), errPath(o.errPath) {}
  Spawned& operator=(Spawned&&) = delete;
  ~Spawned() {
    // Zero means moved from or already waited for. The test also catches the -1 of a failed fork,
    // which must not reach kill(): there -1 addresses every process the user may signal.
    if (pid <= 0) return;
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    unlink(outPath.c_str());
    unlink(errPath.c_str());
  }
  std::string err() const { return readFile(errPath); }
  // Blocks, with no time limit, until the child ends, so it suits only runs that end on their own
  // or have been signalled. It removes the output files, so err() finds nothing afterwards.
  RunResult wait() {
    RunResult r;
    r.pid = pid;
    int st = 0;
    waitpid(pid, &st, 0);
    // Once reaped, the pid may be given to an unrelated process, so it is cleared before the
    // destructor can send SIGKILL to it.
    pid = 0;
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    // Read only after the child has ended, so the output is complete.
    r.out = readFile(outPath);
    r.err = readFile(errPath);
    unlink(outPath.c_str());
    unlink(errPath.c_str());
    return r;
  }
};

// Starts the program with exactly the given environment.
Spawned spawn(std::vector<std::string> args, std::map<std::string, std::string> env) {
  // LV_BINARY_DIR must be set in the test's own environment, as a std::string cannot be built from
  // a null pointer.
  std::string bin = std::string(std::getenv("LV_BINARY_DIR")) + "/app/larkvault-mount";
  char outTmpl[] = "/tmp/lvout.XXXXXX", errTmpl[] = "/tmp/lverr.XXXXXX";
  int outFd = mkstemp(outTmpl), errFd = mkstemp(errTmpl);
  // Read before the fork: in the child, getpid() would give the child's own id instead of the
  // parent's.
  const pid_t self = getpid();
  Spawned r{0, outTmpl, errTmpl};
  r.pid = fork();
  if (r.pid == 0) {
    testing::boundToParent(self, SIGTERM);
    dup2(outFd, 1);
    dup2(errFd, 2);
    int devnull = open("/dev/null", O_RDONLY);
    dup2(devnull, 0);
    // The envp pointers point into these strings, so the list is finished before the first pointer
    // is taken. A later push_back could move the strings and leave the pointers dangling.
    std::vector<std::string> envs;
    for (auto& [k, v] : env) envs.push_back(k + "=" + v);
    std::vector<char*> argv{bin.data()}, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : envs) envp.push_back(e.data());
    envp.push_back(nullptr);
    // On success this does not return. The environment is replaced as a whole, so DRIVE_URL or
    // DRIVE_KEY set in the shell that runs the tests cannot reach the program.
    execve(bin.c_str(), argv.data(), envp.data());
    // Reached only when execve fails. _exit skips exit handlers and stdio flushing, which would
    // otherwise repeat the parent's buffered test output from the child. The test then sees status
    // 127.
    _exit(127);
  }
  // These are the parent's copies; the child writes through its own descriptors.
  close(outFd);
  close(errFd);
  return r;
}

// For runs that end by themselves. The default environment is empty, not inherited.
RunResult run(std::vector<std::string> args, std::map<std::string, std::string> env = {}) {
  return spawn(std::move(args), std::move(env)).wait();
}

// One local drive serves the whole suite, while each test gets a fresh directory. What a test
// changes on the drive, such as faults, the request record or approved devices, outlives it, so
// tests clear or reset what matters to them.
class Modes : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    testing::LocalDriveOptions o;
    o.keys = {"test-key", "sealed-key=sealed"};  // the second key's own drive is "sealed"
    drive_ = new testing::LocalDrive(o);
    ASSERT_FALSE(drive_->start());
  }
  static void TearDownTestSuite() {
    delete drive_;
    drive_ = nullptr;
  }
  void SetUp() override {
    char tmpl[] = "/tmp/lvmodes.XXXXXX";
    dir_ = mkdtemp(tmpl);
  }
  void TearDown() override { removeAll(dir_); }
  // Two trailing slashes: the request base must lose them, the "mounted" line must keep them.
  std::map<std::string, std::string> mountEnv() {
    return {{"DRIVE_URL", drive_->baseUrl() + "//"}, {"DRIVE_KEY", drive_->key()}};
  }
  std::string dir_;
  static testing::LocalDrive* drive_;
};

testing::LocalDrive* Modes::drive_ = nullptr;

TEST_F(Modes, VersionIsExactAndTouchesNothing) {
  std::string cache = dir_ + "/cache";
  auto r = run({"-version", "-cache", cache});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "larkvault-mount 0.2.6\n");
  EXPECT_EQ(r.err, "");
  struct stat st;
  // The stat must fail: -version has to finish before the cache directory named on the same
  // command line is created.
  EXPECT_NE(stat(cache.c_str(), &st), 0);
}

TEST_F(Modes, SymlinksCheckComesBeforeVersion) {
  auto r = run({"-symlinks", "none", "-version"});
  EXPECT_EQ(r.status, 1);
  // Empty output shows that the version was not printed before the bad -symlinks value was
  // rejected.
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("-symlinks must be inside or all\n"), std::string::npos);
}

TEST_F(Modes, UsageOnBadFlagsAndHelp) {
  auto bad = run({"-no-such-flag"});
  EXPECT_EQ(bad.status, 2);
  EXPECT_NE(bad.err.find("flag provided but not defined: -no-such-flag"), std::string::npos);
  EXPECT_NE(bad.err.find("  -drain-timeout duration"), std::string::npos);
  auto malformed = run({"-ttl", "soon"});
  EXPECT_EQ(malformed.status, 2);
  EXPECT_NE(malformed.err.find("Usage of larkvault-mount:"), std::string::npos);
  // Asking for help exits with 0, where a bad flag exits with 2, yet the usage text goes to
  // standard error in both cases.
  for (const char* h : {"-h", "-help", "--help"}) {
    auto r = run({h});
    EXPECT_EQ(r.status, 0) << h;
    EXPECT_NE(r.err.find("  -mount string"), std::string::npos) << h;
  }
}

TEST_F(Modes, MountNeedsItsEnvironment) {
  const std::string base = "need -mount and DRIVE_URL, DRIVE_KEY in the environment; missing: ";
  struct {
    std::map<std::string, std::string> env;
    bool withMount;
    // The list must match from its start to its newline. With both variables unset the program
    // prints "missing: DRIVE_URL, DRIVE_KEY", which does not contain "missing: DRIVE_KEY", so a
    // row cannot pass on a longer list. A variable set to the empty string counts as missing.
    std::string missing;
  } cases[] = {
      {{}, true, "DRIVE_URL, DRIVE_KEY\n"},
      {{{"DRIVE_URL", "http://x"}}, true, "DRIVE_KEY\n"},
      {{{"DRIVE_KEY", "k"}}, true, "DRIVE_URL\n"},
      {{{"DRIVE_URL", ""}, {"DRIVE_KEY", "k"}}, true, "DRIVE_URL\n"},
      {mountEnv(), false, "-mount\n"},
  };
  for (auto& c : cases) {
    std::vector<std::string> args = {"-cache", dir_ + "/c"};
    if (c.withMount) args.insert(args.end(), {"-mount", dir_ + "/m"});
    auto r = run(args, c.env);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find(base + c.missing), std::string::npos) << r.err;
  }
}

// The drive refusing the key, and no drive at all: each says which setting to check, without the
// request it was met on.
TEST_F(Modes, StartUpSaysWhichSettingTheDriveDidNotTake) {
  std::string mnt = dir_ + "/m";
  // The mount point exists, so a failure here comes from the drive settings and not from the
  // directory.
  ASSERT_EQ(mkdir(mnt.c_str(), 0755), 0);
  // A service failing on its own, or behind a front end, at the first request or only at the
  // request for the drive's encryption settings: the same outage in the same words.
  const std::string failing =
      "the drive at " + drive_->baseUrl() + " does not answer (answer %d); check DRIVE_URL and "
      "that the drive service is running\n";
  auto answer = [&](int status) { return strf(failing, status); };
  struct {
    // Matched as a substring. The row for port 1 stops at the opening bracket because the reason
    // inside it is not pinned down; the end of that message is checked by the separate run after
    // the loop.
    std::string url, key, want;
    std::vector<testing::Fault> faults;
  } cases[] = {
      {drive_->baseUrl(), "not-the-key",
       "the drive at " + drive_->baseUrl() + " refused the key (answer 401); check DRIVE_KEY\n"},
      {"http://127.0.0.1:1", drive_->key(),
       "the drive at http://127.0.0.1:1 does not answer ("},
      {drive_->baseUrl(), drive_->key(), answer(503),
       {{.op = "stat", .status = 503, .errnoName = "EIO"}, {.op = "e2ee", .status = 503, .errnoName = "EIO"}}},
      {drive_->baseUrl(), drive_->key(), answer(500), {{.op = "e2ee", .status = 500, .errnoName = "EIO"}}},
      {drive_->baseUrl(), drive_->key(), answer(502), {{.op = "e2ee", .status = 502}}},
  };
  for (auto& c : cases) {
    // A fault on "e2ee" alone lets the first request succeed, so the outage is met only at the
    // later one. The expected text is the same as when "stat" fails too.
    for (auto& f : c.faults) ASSERT_FALSE(drive_->setFault(f));
    auto r = run({"-nfs=false", "-mount", mnt, "-cache", dir_ + "/c"},
                 {{"DRIVE_URL", c.url}, {"DRIVE_KEY", c.key}});
    // Cleared before the expectations, as the drive is shared and a leftover fault would change
    // the next row's answer.
    ASSERT_FALSE(drive_->clearFaults());
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find(c.want), std::string::npos) << r.err;
    // No request path may show up in the message, only the setting to check.
    EXPECT_EQ(r.err.find("/api/"), std::string::npos) << r.err;
  }
  auto down = run({"-nfs=false", "-mount", mnt, "-cache", dir_ + "/c"},
                  {{"DRIVE_URL", "http://127.0.0.1:1"}, {"DRIVE_KEY", "k"}});
  EXPECT_NE(down.err.find("); check DRIVE_URL and that the drive service is running\n"),
            std::string::npos)
      << down.err;
}

// What the first answer at DRIVE_URL says: an outage (no error: the mount goes ahead and the
// later requests say what they meet) or an address or drive to fix.
TEST(DriveCheck, AnOutageIsNotAWrongAddress) {
  const std::string url = "http://drive.example";
  auto answer = [](int status, std::string body) {
    HttpResponse r;
    r.status = status;
    r.body = std::move(body);
    return Result<HttpResponse>(std::move(r));
  };
  struct {
    const char* what;
    // The answers are handed to judgeDrive directly, with no process or drive started. Only the
    // last row needs a real second answer: the first is a 404 with an errno body, the second a 200
    // naming another drive, and together they point at -drive.
    driveAnswers a;
    std::string names;  // empty: an outage
  } cases[] = {
      {"nothing answers", {Error::msg("connect: refused"), Error::msg("not asked")}, ""},
      {"the service fails", {answer(500, "{\"errno\":\"EIO\"}")}, ""},
      {"a front end whose service is down", {answer(502, "<html>Bad Gateway</html>")}, ""},
      {"a front end whose service is slow", {answer(504, "<html>Gateway Time-out</html>")}, ""},
      {"a web server, not the drive", {answer(404, "<html>Not Found</html>")}, "DRIVE_URL"},
      {"another service's error page", {answer(500, "<html>oops</html>")}, "DRIVE_URL"},
      {"no such drive", {answer(404, "{\"errno\":\"ENOENT\"}"), answer(200, "{\"drive\":\"main\"}")},
       "-drive"},
  };
  for (auto& c : cases) {
    // Status alone does not decide. A 500 with an errno body is an outage, but a 500 with an HTML
    // page means a wrong address; 502 and 504 count as outages even with HTML.
    Error e = judgeDrive(url, "work", c.a);
    if (c.names.empty()) {
      EXPECT_FALSE(e) << c.what << ": " << e.text();
    } else {
      ASSERT_TRUE(e) << c.what;
      EXPECT_NE(e.text().find(c.names), std::string::npos) << c.what << ": " << e.text();
    }
  }
}

TEST_F(Modes, RetryRefusedNeedsMount) {
  auto r = run({"-retry-refused"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("-retry-refused needs -mount"), std::string::npos);
}

TEST_F(Modes, CacheMaxFloorIsLogged) {
  auto r = run({"-mount", dir_ + "/m", "-cache", dir_ + "/c", "-cache-max", "1000"}, mountEnv());
  // The floor is 72 MiB: 72 * 1024 * 1024 = 75497472. The exit status is not checked, since the
  // mount point was never created and only the log line matters here.
  EXPECT_NE(r.err.find("-cache-max 1000 is below the minimum; using 75497472\n"), std::string::npos)
      << r.err;
}

TEST_F(Modes, CacheDirIsForcedPrivateLockedAndStageWiped) {
  std::string cache = dir_ + "/c";
  // Created with a looser mode than the 0700 expected below, so the test shows that an existing
  // directory is tightened, not just that a new one is made private.
  ASSERT_EQ(mkdir(cache.c_str(), 0755), 0);
  ASSERT_EQ(mkdir((cache + "/stage").c_str(), 0755), 0);
  std::ofstream(cache + "/stage/w-leftover") << "x";
  ASSERT_EQ(mkdir((cache + "/journal").c_str(), 0700), 0);
  ASSERT_EQ(mkdir((cache + "/journal/d").c_str(), 0700), 0);
  // Stands for data that must survive: only stage is emptied at start, and the journal keeps its
  // files.
  std::ofstream(cache + "/journal/d/7") << "kept";

  auto r = run({"-mount", dir_ + "/m", "-cache", cache, "-writeback=false"}, mountEnv());
  struct stat st;
  ASSERT_EQ(stat(cache.c_str(), &st), 0);
  // The mask drops the file type bits and keeps the permission, setuid, setgid and sticky bits, so
  // none of those may be left set either.
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  ASSERT_EQ(stat((cache + "/lock").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  // The lock file outlives the run and still holds its pid.
  EXPECT_EQ(readFile(cache + "/lock"), std::to_string(r.pid) + "\n");
  EXPECT_NE(stat((cache + "/stage/w-leftover").c_str(), &st), 0);
  ASSERT_EQ(stat((cache + "/stage").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_EQ(readFile(cache + "/journal/d/7"), "kept");
}

TEST_F(Modes, SecondUserOfACacheDirIsRefusedUntilTheFirstEnds) {
  std::string cache = dir_ + "/c";
  prepareCacheDir(cache);
  {
    // The test process itself is the first user here, which is why the refusal below must name
    // getpid(). The lock is given up when held leaves this block.
    auto held = lockCacheDir(cache);
    ASSERT_TRUE(held.ok()) << held.err().text();
    auto r = run({"-mount", dir_ + "/m", "-cache", cache}, mountEnv());
    EXPECT_EQ(r.status, 1);
    std::string want = "cache directory " + cache +
                       " is already used by another larkvault-mount (pid " +
                       std::to_string(getpid()) + "); give each mount its own -cache directory\n";
    EXPECT_NE(r.err.find(want), std::string::npos) << r.err;
  }
  auto after = run({"-mount", dir_ + "/m", "-cache", cache, "-writeback=false"}, mountEnv());
  EXPECT_EQ(after.err.find("already used"), std::string::npos) << after.err;
  // The whole content is compared, so the new pid must replace the earlier holder's and not be
  // added after it.
  EXPECT_EQ(readFile(cache + "/lock"), std::to_string(after.pid) + "\n");
}

TEST_F(Modes, UnreadableLockFileIsFatal) {
  std::string cache = dir_ + "/c";
  prepareCacheDir(cache);
  ASSERT_EQ(mkdir((cache + "/lock").c_str(), 0700), 0);  // a directory cannot be opened read-write
  auto r = run({"-mount", dir_ + "/m", "-cache", cache}, mountEnv());
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("cache directory " + cache + ": open " + cache + "/lock: "), std::string::npos)
      << r.err;
}

// The steps depend on their order, since approvals stay on the shared drive: the refused run must
// come before this device's key is approved. The mount point is missing throughout, so even the
// run that opens the envelope is judged by its message and not by its status.
TEST_F(Modes, EncryptedDriveOpensItsEnvelopeAtStart) {
  std::string keyPath = dir_ + "/device.key";
  ASSERT_TRUE(e2eekeys::createKeyFile(keyPath).ok());
  auto pub = e2eekeys::publicKeyOf(keyPath);
  ASSERT_TRUE(pub.ok());
  auto env = mountEnv();
  std::string args[] = {"-nfs=false", "-writeback=false", "-drive", "sealed", "-mount",
                        dir_ + "/missing-mount-point", "-cache", dir_ + "/c"};
  std::vector<std::string> argv(std::begin(args), std::end(args));

  // Encrypted for another device only: this one is told it is not approved, and stops.
  std::string otherPath = dir_ + "/other.key";
  ASSERT_TRUE(e2eekeys::createKeyFile(otherPath).ok());
  ASSERT_TRUE(e2eekeys::approve(dir_ + "/state", "sealed", *e2eekeys::publicKeyOf(otherPath),
                                std::nullopt, e2eekeys::httpAdmin(drive_->baseUrl()))
                  .ok());
  env["DRIVE_KEY"] = "sealed-key";
  env["DRIVE_E2EE_KEY_FILE"] = keyPath;
  auto refused = run(argv, env);
  EXPECT_EQ(refused.status, 1);
  EXPECT_NE(refused.err.find("e2ee: this device isn't approved for the drive yet"), std::string::npos)
      << refused.err;

  ASSERT_TRUE(e2eekeys::approve(dir_ + "/state", "sealed", *pub, std::nullopt,
                                e2eekeys::httpAdmin(drive_->baseUrl()))
                  .ok());
  auto opened = run(argv, env);
  EXPECT_NE(opened.err.find("encrypted drive: names and contents are encrypted on this device\n"),
            std::string::npos)
      << opened.err;

  env["DRIVE_E2EE_KEY_FILE"] = dir_ + "/no-such.key";
  auto unreadable = run(argv, env);
  EXPECT_EQ(unreadable.status, 1);
  EXPECT_NE(unreadable.err.find("e2ee key file: "), std::string::npos) << unreadable.err;

  // A malformed key file, and one other users can read: each message names the file.
  const std::string shortSeed = dir_ + "/short.key";
  {
    std::ofstream(shortSeed) << "{\"v\":1,\"seed\":\"AAAA\"}\n";
  }
  // Both rows use the same file with the same short seed. At 0600 the content is read and the seed
  // rejected; at 0644 the mode is reported instead.
  for (auto [mode, want] : {std::pair{0600, "e2ee key file " + shortSeed + ": xwing: seed must be 32 bytes"},
                            {0644, "e2ee key file: " + shortSeed + " can be read by other users (mode 0644)"}}) {
    // Set with chmod because the mode of a newly created file depends on the umask.
    ASSERT_EQ(chmod(shortSeed.c_str(), mode), 0);
    env["DRIVE_E2EE_KEY_FILE"] = shortSeed;
    auto bad = run(argv, env);
    EXPECT_EQ(bad.status, 1);
    EXPECT_NE(bad.err.find(want), std::string::npos) << bad.err;
  }
}

TEST_F(Modes, MountsUntilSignalledAndKeepsTheUrlAsGiven) {
  if (access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "no usable /dev/fuse";
  std::string mnt = dir_ + "/m";
  ASSERT_EQ(mkdir(mnt.c_str(), 0755), 0);
  // Forgets the requests of earlier tests, so that the targets checked below come from this mount.
  ASSERT_FALSE(drive_->resetRequests());
  auto env = mountEnv();
  // spawn and not run, because a working mount stays up until it is signalled.
  Spawned p = spawn({"-nfs=false", "-writeback=false", "-mount", mnt, "-cache", dir_ + "/c"}, env);
  std::string want = "mounted " + env["DRIVE_URL"] + " on " + mnt + " (client ";
  // Polls the error file for up to 200 * 50 ms = 10 seconds. If the line does not come, the
  // assertion below leaves the test and the destructor of p kills the program.
  for (int i = 0; i < 200 && p.err().find(want) == std::string::npos; i++) usleep(50000);
  std::string err = p.err();
  size_t at = err.find(want);
  ASSERT_NE(at, std::string::npos) << err;
  // Sixteen lowercase hex digits and the closing bracket, 17 characters in all. The first
  // character that is not a hex digit must therefore be at index 16.
  std::string cid = err.substr(at + want.size(), 17);
  EXPECT_EQ(cid.size(), 17u);
  EXPECT_EQ(cid.find_first_not_of("0123456789abcdef"), 16u) << cid;
  EXPECT_EQ(cid[16], ')');
  auto reqs = drive_->requests();
  ASSERT_TRUE(reqs.ok());
  for (auto& [op, last] : (*reqs)["lastByOp"].items()) {
    std::string target = last.value("target", "");
    // rfind with position 0 tests only the start of the target. Had the base kept its slashes, a
    // path such as /api/x would be requested as ///api/x.
    EXPECT_EQ(target.rfind("//", 0), std::string::npos) << op << " " << target;
  }
  kill(p.pid, SIGTERM);
  RunResult r = p.wait();
  // A status of 0 means that the program handled SIGTERM and exited by itself; had the signal
  // killed it, the status would be -1.
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("unmounting"), std::string::npos);
}

}  // namespace
}  // namespace lv
