// Write-back on the real FUSE mount against the local drive service: the modes and times a
// program sets on directories are what the mount shows and what the drive ends with, whatever
// the uploads of the directory and of its children are doing meanwhile; and a hold for a full
// drive or a used-up quota ends soon after the drive takes uploads again. The drive's side is
// read through a second, write-through mount with an empty cache. Needs root and /dev/fuse.
//
// Long forms: LV_WB_ATTR_DIRS (directories per case, default 20), LV_WB_ATTR_TREE (entries of
// the untarred tree, default 400), LV_WB_HOLD_SECONDS (how long the drive refuses, default: until
// the mount says it is held).
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include "base/rand.h"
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

constexpr int64_t kBaseTime = 1577923200;  // 2020-01-02 00:00:00 UTC

int envInt(const char* name, int dflt) {
  const char* v = std::getenv(name);
  return v && *v ? std::atoi(v) : dflt;
}

int setMtime(const std::string& path, int64_t sec) {
  timespec ts[2] = {{static_cast<time_t>(sec), 0}, {static_cast<time_t>(sec), 0}};
  return ::utimensat(AT_FDCWD, path.c_str(), ts, AT_SYMLINK_NOFOLLOW);
}

// Mode and modification time (seconds) of every entry below root, by relative path; links by
// their own attributes.
std::map<std::string, std::string> attrsUnder(const std::string& root) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(root, ec);
       it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (ec) break;
    struct stat st;
    if (::lstat(it->path().c_str(), &st) != 0) continue;
    const char kind = S_ISDIR(st.st_mode) ? 'd' : S_ISLNK(st.st_mode) ? 'l' : 'f';
    std::string v = std::string(1, kind) + " " + std::to_string(st.st_mode & 07777);
    // A link's own time is not something tar restores everywhere.
    if (kind != 'l') v += " " + std::to_string(st.st_mtim.tv_sec);
    out[std::filesystem::relative(it->path(), root).string()] = v;
  }
  return out;
}

// Lines of the entries where two listings differ, at most 20.
std::string diff(const std::map<std::string, std::string>& want,
                 const std::map<std::string, std::string>& got) {
  std::string out;
  int n = 0;
  auto note = [&](const std::string& k, const std::string& a, const std::string& b) {
    if (n++ < 20) out += k + ": want [" + a + "] got [" + b + "]\n";
  };
  for (const auto& [k, v] : want) {
    auto it = got.find(k);
    if (it == got.end()) {
      note(k, v, "missing");
    } else if (it->second != v) {
      note(k, v, it->second);
    }
  }
  for (const auto& [k, v] : got) {
    if (!want.count(k)) note(k, "missing", v);
  }
  if (n > 20) out += std::to_string(n - 20) + " more\n";
  return out;
}

class WriteBackAttrTest : public testing::LocalDriveSuite<WriteBackAttrTest> {
 protected:
  void SetUp() override {
    if (!fsopstest::fuseUsable()) GTEST_SKIP() << "needs root and /dev/fuse";
    ASSERT_NE(drive, nullptr);
    ASSERT_FALSE(drive->clearFaults());
    top = "t" + randHex(4);
    m = std::make_unique<mountProc>(*drive, tmp.path + "/mnt", tmp.path + "/cache");
  }
  void TearDown() override {
    if (drive) drive->clearFaults();
    m.reset();
    viewer.reset();
  }
  std::string on(const std::string& rel = "") {
    return m->dir() + "/" + top + (rel.empty() ? "" : "/" + rel);
  }
  // The drive's copy of the test's tree, through a fresh write-through mount.
  std::string onDrive(const std::string& rel = "") {
    if (!viewer) {
      viewer = std::make_unique<mountProc>(*drive, tmp.path + "/view",
                                           tmp.path + "/vcache-" + randHex(3));
      EXPECT_TRUE(viewer->start({"-writeback=false"})) << viewer->log();
    }
    return viewer->dir() + "/" + top + (rel.empty() ? "" : "/" + rel);
  }
  bool heldAs(const std::string& why) {
    for (int i = 0; i < 1000; i++) {
      if (m->liveStatus().value("held", "") == why) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  scratch tmp;  // first: removed after every mount is gone
  std::string top;
  std::unique_ptr<mountProc> m;
  std::unique_ptr<mountProc> viewer;
};

// mkdir -m 700 d; echo x > d/f; chmod 755 d; touch -d ... d: with the directory's creation
// not held up, in flight meanwhile, or queued again after a failed try; and chmod and touch of a
// file whose save is in flight.
TEST_F(WriteBackAttrTest, DirectoryModesAndTimesSetAfterAChildStick) {
  struct phase {
    const char* name;
    testing::Fault f;  // set before each directory; empty op: none
    bool waitRetry;    // the change waits until the creation's first try has failed
  };
  const phase phases[] = {
      {"plain", {}, false},
      {"mkdir in flight", {.op = "batch", .count = 1, .delayMs = 400}, false},
      {"mkdir queued again",
       {.op = "batch", .status = 507, .errnoName = "ENOSPC", .count = 1, .retryAfterHeader = "1"},
       true},
  };
  const int n = envInt("LV_WB_ATTR_DIRS", 20);
  ASSERT_TRUE(m->start()) << m->log();
  ASSERT_EQ(::mkdir(on().c_str(), 0755), 0);
  ASSERT_TRUE(m->settled());
  std::map<std::string, std::string> want;
  int k = 0;
  for (const phase& p : phases) {
    SCOPED_TRACE(p.name);
    // With a fault each directory waits for the last one: a few show what it does.
    const int count = p.f.op.empty() ? n : std::min(n, 3);
    for (int i = 0; i < count; i++, k++) {
      if (!p.f.op.empty()) ASSERT_FALSE(drive->setFault(p.f));
      const std::string d = "d" + std::to_string(k);
      ASSERT_EQ(::mkdir(on(d).c_str(), 0700), 0);
      if (p.waitRetry) {
        bool failed = false;
        for (int t = 0; t < 500 && !failed; t++) {
          failed = m->liveStatus().contains("retryAt");
          if (!failed) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ASSERT_TRUE(failed) << m->status().dump();
      }
      spit(on(d + "/f"), "x");
      ASSERT_EQ(::chmod(on(d).c_str(), 0755), 0);
      ASSERT_EQ(setMtime(on(d), kBaseTime + k), 0);
      want[d] = "d 493 " + std::to_string(kBaseTime + k);
      want[d + "/f"] = "f 420";
      if (!p.f.op.empty()) ASSERT_TRUE(m->settled()) << m->status().dump();
    }
  }
  // The same for a file whose save is on its way.
  for (int i = 0; i < 3; i++, k++) {
    ASSERT_FALSE(drive->setFault({.op = "batch", .count = 1, .delayMs = 400}));
    const std::string f = "g" + std::to_string(k);
    spit(on(f), "y");
    ASSERT_EQ(::chmod(on(f).c_str(), 0600), 0);
    ASSERT_EQ(setMtime(on(f), kBaseTime + k), 0);
    want[f] = "f 384 " + std::to_string(kBaseTime + k);
    ASSERT_TRUE(m->settled()) << m->status().dump();
  }
  ASSERT_TRUE(m->settled()) << m->status().dump();
  // The times of the files made inside are the drive's.
  auto noFileTimes = [](std::map<std::string, std::string> a) {
    for (auto& [k, v] : a) {
      if (k.size() > 2 && k.compare(k.size() - 2, 2, "/f") == 0) v = v.substr(0, 5);
    }
    return a;
  };
  EXPECT_EQ(diff(want, noFileTimes(attrsUnder(on()))), "") << "on the mount";
  EXPECT_EQ(m->status().value("refused", -1), 0) << m->status().dump();
  EXPECT_EQ(m->stop(), 0);
  EXPECT_EQ(diff(want, noFileTimes(attrsUnder(onDrive()))), "") << "on the drive";
}

// tar -xp restores each directory's mode and time after its contents: the mount shows them and
// the drive ends with them.
TEST_F(WriteBackAttrTest, UntarKeepsModesAndTimes) {
  const int entries = envInt("LV_WB_ATTR_TREE", 400);
  const std::string src = tmp.path + "/src";
  const uint32_t dirModes[] = {0700, 0750, 0755, 0711, 0775};
  const uint32_t fileModes[] = {0600, 0644, 0755, 0640};
  std::vector<std::string> dirs = {""};
  std::filesystem::create_directories(src);
  for (int i = 0; i < entries; i++) {
    const std::string parent = dirs[static_cast<size_t>(i * 7919) % dirs.size()];
    const std::string rel = (parent.empty() ? "" : parent + "/") + "e" + std::to_string(i);
    if (i % 5 == 0 && dirs.size() < 2000) {
      ASSERT_EQ(::mkdir((src + "/" + rel).c_str(), 0755), 0);
      dirs.push_back(rel);
    } else if (i % 37 == 0) {
      ASSERT_EQ(::symlink("e0", (src + "/" + rel).c_str()), 0);
    } else {
      spit(src + "/" + rel, std::string(static_cast<size_t>(i % 300), 'a' + i % 26));
      ASSERT_EQ(::chmod((src + "/" + rel).c_str(), fileModes[i % 4]), 0);
      ASSERT_EQ(setMtime(src + "/" + rel, kBaseTime + i), 0);
    }
  }
  // Deepest first, so a child's creation does not move its parent's time.
  for (size_t i = dirs.size(); i-- > 1;) {
    ASSERT_EQ(::chmod((src + "/" + dirs[i]).c_str(), dirModes[i % 5]), 0);
    ASSERT_EQ(setMtime(src + "/" + dirs[i], kBaseTime - static_cast<int64_t>(i) * 60), 0);
  }
  const auto want = attrsUnder(src);
  const std::string tarFile = tmp.path + "/src.tar";
  ASSERT_EQ(sh("tar -cf " + q(tarFile) + " -C " + q(src) + " .").status, 0);

  ASSERT_TRUE(m->start()) << m->log();
  ASSERT_EQ(::mkdir(on().c_str(), 0755), 0);
  auto r = sh("tar -xpf " + q(tarFile) + " -C " + q(on()));
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(diff(want, attrsUnder(on())), "") << "on the mount, right after tar";
  ASSERT_TRUE(m->settled()) << m->status().dump();
  EXPECT_EQ(diff(want, attrsUnder(on())), "") << "on the mount, once uploaded";
  EXPECT_EQ(m->status().value("refused", -1), 0) << m->status().dump();
  EXPECT_EQ(m->stop(), 0);
  EXPECT_EQ(diff(want, attrsUnder(onDrive())), "") << "on the drive";
}

// Every save that met the refusal counts once, not once per file: the hold that follows is the
// first one's, and uploads go on soon after the drive takes them again.
TEST_F(WriteBackAttrTest, AHoldEndsSoonAfterTheDriveTakesUploadsAgain) {
  struct hold {
    const char* name;
    testing::Fault f;
    const char* held;
  };
  const hold holds[] = {
      {"full", {.op = "batch", .status = 507, .errnoName = "ENOSPC", .count = -1}, "full"},
      {"quota", {.op = "batch", .status = 429, .errnoName = "EQUOTA", .count = -1}, "quota"},
  };
  const int holdFor = envInt("LV_WB_HOLD_SECONDS", 0);
  ASSERT_TRUE(m->start()) << m->log();
  ASSERT_EQ(::mkdir(on().c_str(), 0755), 0);
  ASSERT_TRUE(m->settled());
  for (const hold& h : holds) {
    SCOPED_TRACE(h.name);
    ASSERT_FALSE(drive->setFault(h.f));
    for (int i = 0; i < 40; i++) spit(on(std::string(h.name) + std::to_string(i)), h.name);
    ASSERT_TRUE(heldAs(h.held)) << m->status().dump();
    if (holdFor > 0) std::this_thread::sleep_for(std::chrono::seconds(holdFor));
    ASSERT_FALSE(drive->clearFaults());
    // A hold that grew with every file it met would keep them for ten minutes.
    ASSERT_TRUE(m->settled(75'000)) << m->status().dump();
  }
  EXPECT_EQ(m->status().value("refused", -1), 0);
  EXPECT_EQ(m->stop(), 0);
  for (const hold& h : holds) {
    for (int i = 0; i < 40; i++) {
      EXPECT_EQ(wbtest::slurp(onDrive(std::string(h.name) + std::to_string(i))), h.name);
    }
  }
}

}  // namespace
}  // namespace lv
