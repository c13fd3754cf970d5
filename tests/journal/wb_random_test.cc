// A random-operation exerciser over whole trees in write-back mode: creates, writes, truncates,
// renames of files and directories, unlinks, mkdir, rmdir, symlinks and chmod in quick
// succession, so that changes chain and supersede each other in the journal. Every operation
// runs on the mount and on a local directory with the same outcome; after the drain the drive
// holds exactly the local tree, also when the mount is killed and started again in between.
// LV_WB_SEED picks the seed (the same seed, the same operations).
// Needs root and /dev/fuse.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <map>
#include <random>
#include <vector>

#include "base/rand.h"
#include "tests/fsops/helper_drive.h"
#include "tests/journal/wb_mount.h"
#include "tests/testing/localdrive_suite.h"

namespace lv {
namespace {

using wbtest::mountProc;
using wbtest::scratch;
namespace fs = std::filesystem;

int err(int rc) { return rc == 0 ? 0 : errno; }

int writeAt(const std::string& path, const std::string& b, off_t off, bool trunc) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | (trunc ? O_TRUNC : 0), 0644);
  if (fd < 0) return errno;
  int e = 0;
  if (::pwrite(fd, b.data(), b.size(), off) != static_cast<ssize_t>(b.size())) e = errno;
  if (::close(fd) != 0 && !e) e = errno;
  return e;
}

// Relative paths of everything below root, directories and the rest apart.
void scan(const std::string& root, std::vector<std::string>& dirs, std::vector<std::string>& other) {
  dirs = {""};
  other.clear();
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
       ++it) {
    const std::string rel = it->path().string().substr(root.size());
    if (it->symlink_status().type() == fs::file_type::directory) {
      dirs.push_back(rel);
    } else {
      other.push_back(rel);
    }
  }
}

// One line per entry: type, permission bits (not for links, and only withModes), path and link
// target.
std::string shape(const std::string& root, bool withModes) {
  const std::string plain = withModes ? "%y %m %p\\n" : "%y %p\\n";
  return fsopstest::sh("cd " + fsopstest::q(root) +
                       " && find . -mindepth 1 \\( -type l -printf '%y %p %l\\n' \\) -o "
                       "\\( ! -type l -printf '" + plain + "' \\) | LC_ALL=C sort")
      .out;
}

// On a plain and on an end-to-end encrypted drive; each suite has a service of its own.
class WriteBackRandomTest : public testing::LocalDriveSuite<WriteBackRandomTest>,
                            public ::testing::WithParamInterface<fsopstest::driveKind> {
 protected:
  static void TearDownTestSuite() {
    if (!keyPath.empty()) std::filesystem::remove_all(drive->dataDir() + "-keys");
    keyPath.clear();
    LocalDriveSuite::TearDownTestSuite();
  }
  // ops operations from seed; with killEvery the mount is killed (SIGKILL) after every
  // killEvery-th one and started again on the same cache: everything answered so far must come
  // back from the journal.
  void exercise(int kOps, uint64_t seed, int killEvery);

  static inline std::string keyPath;  // the suite's drive is encrypted when set
};
INSTANTIATE_TEST_SUITE_P(Plain, WriteBackRandomTest, ::testing::Values(fsopstest::driveKind::plain),
                         fsopstest::kindName);
INSTANTIATE_TEST_SUITE_P(Encrypted, WriteBackRandomTest, ::testing::Values(fsopstest::driveKind::encrypted),
                         fsopstest::kindName);

void WriteBackRandomTest::exercise(int kOps, uint64_t seed, int killEvery) {
  if (GetParam() == fsopstest::driveKind::encrypted && keyPath.empty()) {
    fsopstest::encryptDrive(*drive, drive->dataDir() + "-keys");
    keyPath = drive->dataDir() + "-keys/device.key";
  }
  std::printf("seed %llu\n", static_cast<unsigned long long>(seed));
  std::mt19937_64 rng(seed);
  auto pick = [&](size_t n) { return static_cast<size_t>(rng() % n); };

  scratch tmp;
  const std::string top = "/x" + randHex(4);
  const std::string local = tmp.path + "/local";
  fs::create_directories(local);
  mountProc m(*drive, tmp.path + "/mnt", tmp.path + "/cache", keyPath);
  ASSERT_TRUE(m.start()) << m.log();
  const std::string mnt = m.dir() + top;
  ASSERT_EQ(::mkdir(mnt.c_str(), 0755), 0);

  std::vector<std::string> dirs, other;
  std::map<std::string, std::chrono::nanoseconds> spent;  // time on the mount, by operation
  int mismatches = 0, done = 0;
  for (int op = 0; op < kOps && mismatches < 5; op++) {
    if (op % 8 == 0) scan(local, dirs, other);
    // Trees stay a few levels deep, so that names are reused and changes meet each other.
    auto shallow = [deep = std::getenv("LV_WB_DEEP") != nullptr](std::string d) {
      while (!deep && std::count(d.begin(), d.end(), '/') > 4) d = d.substr(0, d.rfind('/'));
      return d;
    };
    const std::string d = shallow(dirs[pick(dirs.size())]);
    const std::string name = "n" + std::to_string(pick(40));
    const std::string fresh = d + "/" + name;
    const std::string any = other.empty() ? fresh : other[pick(other.size())];
    const int kind = static_cast<int>(pick(100));
    std::string what;
    int a = 0, b = 0;
    auto both = [&](const auto& f) {
      a = f(local);
      const auto t0 = std::chrono::steady_clock::now();
      b = f(mnt);
      spent[what.substr(0, what.find(' '))] += std::chrono::steady_clock::now() - t0;
    };
    if (kind < 30) {
      what = "write " + fresh;
      const size_t n = pick(10) == 0 ? 70'000 + pick(200'000) : pick(3000);
      std::string c(n, '\0');
      for (auto& ch : c) ch = static_cast<char>(rng());
      const off_t off = pick(3) == 0 ? static_cast<off_t>(pick(5000)) : 0;
      const bool trunc = pick(2) == 0;
      both([&](const std::string& r) { return writeAt(r + fresh, c, off, trunc); });
    } else if (kind < 38) {
      what = "truncate " + any;
      const off_t size = static_cast<off_t>(pick(8000));
      both([&](const std::string& r) { return err(::truncate((r + any).c_str(), size)); });
    } else if (kind < 52) {
      const std::string to = shallow(dirs[pick(dirs.size())]) + "/n" + std::to_string(pick(40));
      what = "rename " + any + " " + to;
      struct stat st;
      // Renames over directories and of directories into themselves are not exercised here.
      if (::lstat((local + to).c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
      both([&](const std::string& r) { return err(::rename((r + any).c_str(), (r + to).c_str())); });
    } else if (kind < 58 && dirs.size() > 1) {
      const std::string from = dirs[1 + pick(dirs.size() - 1)];
      const std::string to = shallow(dirs[pick(dirs.size())]) + "/n" + std::to_string(pick(40));
      struct stat st;
      if (to.rfind(from + "/", 0) == 0 || ::lstat((local + to).c_str(), &st) == 0) continue;
      what = "rename dir " + from + " " + to;
      both([&](const std::string& r) {
        return err(::rename((r + from).c_str(), (r + to).c_str()));
      });
    } else if (kind < 68) {
      what = "unlink " + any;
      both([&](const std::string& r) { return err(::unlink((r + any).c_str())); });
    } else if (kind < 78) {
      what = "mkdir " + fresh;
      both([&](const std::string& r) { return err(::mkdir((r + fresh).c_str(), 0755)); });
    } else if (kind < 84 && dirs.size() > 1) {
      const std::string dd = dirs[1 + pick(dirs.size() - 1)];
      what = "rmdir " + dd;
      both([&](const std::string& r) { return err(::rmdir((r + dd).c_str())); });
    } else if (kind < 92) {
      const std::string target = pick(2) ? "n" + std::to_string(pick(40)) : "../x/y";
      what = "symlink " + fresh + " " + target;
      both([&](const std::string& r) {
        return err(::symlink(target.c_str(), (r + fresh).c_str()));
      });
    } else {
      static const mode_t modes[] = {0600, 0640, 0644, 0700, 0755};
      const mode_t md = modes[pick(5)];
      struct stat st;
      if (::lstat((local + any).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
      what = "chmod " + any;
      both([&](const std::string& r) { return err(::chmod((r + any).c_str(), md)); });
    }
    done++;
    if (std::getenv("LV_WB_TRACE")) std::printf("op %d %s: %d %d\n", op, what.c_str(), a, b);
    // LV_WB_CHECK_EACH=N compares the trees after every Nth operation (1 when empty).
    static const int every = [] {
      const char* e = std::getenv("LV_WB_CHECK_EACH");
      return !e ? 0 : std::max(1, std::atoi(e));
    }();
    if (killEvery && op % killEvery == killEvery - 1) {
      m.kill9();
      ASSERT_TRUE(m.start()) << m.log();
    }
    if (every && op % every == 0) {
      auto dd = fsopstest::sh("diff -r --no-dereference " + fsopstest::q(local) + " " + fsopstest::q(mnt));
      if (dd.status != 0) {
        std::printf("DIVERGED after op %d: %s\n", op, dd.out.c_str());
        break;
      }
    }
    if (a != b) {
      ADD_FAILURE() << "op " << op << " " << what << ": local " << a << ", mount " << b;
      mismatches++;
      scan(local, dirs, other);
    } else if (a == 0 && what.rfind("rename dir", 0) == 0) {
      scan(local, dirs, other);
    }
  }
  for (const auto& [k, t] : spent) {
    std::printf("%s: %lld ms\n", k.c_str(),
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(t).count()));
  }
  EXPECT_EQ(mismatches, 0);
  EXPECT_GT(done, kOps / 2);
  auto mine = fsopstest::sh("diff -r --no-dereference " + fsopstest::q(local) + " " +
                            fsopstest::q(mnt));
  EXPECT_EQ(mine.status, 0) << "the mount's own view: " << mine.out.substr(0, 2000);
  ASSERT_TRUE(m.settled(300'000)) << m.status().dump();
  EXPECT_EQ(m.status().value("refused", -1), 0) << m.status().dump();
  // Nobody else writes to the drive: a conflict means the mount crossed its own changes.
  EXPECT_EQ(m.status().value("conflicts", -1), 0) << m.status().dump();
  EXPECT_EQ(m.stop(), 0) << m.log();

  mountProc view(*drive, tmp.path + "/view", tmp.path + "/vcache", keyPath);
  ASSERT_TRUE(view.start({"-writeback=false"})) << view.log();
  auto onDrive = fsopstest::sh("diff -r --no-dereference " + fsopstest::q(local) + " " +
                               fsopstest::q(view.dir() + top));
  EXPECT_EQ(onDrive.status, 0) << onDrive.out.substr(0, 2000);
  EXPECT_EQ(shape(local, true), shape(view.dir() + top, true));
  EXPECT_EQ(view.stop(), 0);
  if (HasFailure() && std::getenv("LV_WB_KEEP")) tmp.keep = true;
}

int envInt(const char* name, int otherwise) {
  const char* v = std::getenv(name);
  return v ? std::atoi(v) : otherwise;
}

uint64_t seedFromEnv() {
  const char* s = std::getenv("LV_WB_SEED");
  return s ? std::strtoull(s, nullptr, 0) : 0x5eed;
}

TEST_P(WriteBackRandomTest, TwentyThousandOperationsMatchALocalTree) {
  if (!fsopstest::fuseUsable()) GTEST_SKIP() << "needs root and /dev/fuse";
  exercise(envInt("LV_WB_OPS", 20'000), seedFromEnv(), 0);
}

// LV_WB_KILL_OPS operations (default 20,000), killed every LV_WB_KILL_EVERY (default 400).
TEST_P(WriteBackRandomTest, OperationsWithCrashesInBetweenMatchALocalTree) {
  if (!fsopstest::fuseUsable()) GTEST_SKIP() << "needs root and /dev/fuse";
  exercise(envInt("LV_WB_KILL_OPS", 20'000), seedFromEnv(), std::max(1, envInt("LV_WB_KILL_EVERY", 400)));
}

}  // namespace
}  // namespace lv
