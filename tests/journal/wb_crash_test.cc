// kill -9 of the mount while it uploads, then a restart on the same cache directory: the drive
// must end with exactly what programs were told was saved. Each trial writes, rewrites and
// renames files until the mount dies under it; only the operation that was running at that
// moment may have gone either way. LV_WB_KILL_TRIALS sets the number of trials (default 3);
// LV_WB_KEEP=1 keeps a failed trial, with the journal as the kill left it in journal.killed;
// the line "writeback_kill_lost ratio=N target=0" gives the share of acknowledged changes lost.
// Needs root and /dev/fuse.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <thread>

#include "base/rand.h"
#include "tests/journal/wb_mount.h"
#include "tests/testing/localdrive_suite.h"

namespace lv {
namespace {

using wbtest::mountProc;
using wbtest::scratch;

std::string contentOf(uint64_t seed, size_t n) {
  std::mt19937_64 rng(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

bool writeFile(const std::string& path, const std::string& b) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) return false;
  size_t off = 0;
  while (off < b.size()) {
    ssize_t n = ::write(fd, b.data() + off, b.size() - off);
    if (n <= 0) {
      ::close(fd);
      return false;
    }
    off += static_cast<size_t>(n);
  }
  return ::close(fd) == 0;
}

// What the drive must show: path -> content for every acknowledged change. `doubt` holds the
// paths of the one operation that was running when the mount died.
struct model {
  std::map<std::string, std::string> files;
  std::set<std::string> doubt;
  int64_t acked = 0;
};

// Writes, rewrites and renames under dir until an operation fails.
void churn(const std::string& dir, uint64_t seed, model& m, std::atomic<bool>& stop) {
  std::mt19937_64 rng(seed);
  for (int i = 0; !stop; i++) {
    const std::string sub = "/d" + std::to_string(i % 7);
    if (i < 7 && ::mkdir((dir + sub).c_str(), 0755) != 0) {
      m.doubt.insert(sub);
      return;
    }
    const int kind = static_cast<int>(rng() % 10);
    if (kind < 7 || m.files.empty()) {
      // A new file or a rewrite; some large enough for a data file or pieces.
      std::string p = sub + "/f" + std::to_string(i);
      if (kind >= 5 && !m.files.empty()) {
        auto it = m.files.begin();
        std::advance(it, static_cast<long>(rng() % m.files.size()));
        p = it->first;
      }
      const size_t size = rng() % 20 == 0 ? (300 << 10) + rng() % (2 << 20) : rng() % 6000;
      const std::string c = contentOf(rng(), size);
      if (!writeFile(dir + p, c)) {
        m.doubt.insert(p);
        return;
      }
      m.files[p] = c;
      if (std::getenv("LV_WB_TRACE")) std::fprintf(stderr, "op %d write %s %zu\n", i, p.c_str(), size);
    } else {
      auto it = m.files.begin();
      std::advance(it, static_cast<long>(rng() % m.files.size()));
      const std::string from = it->first, to = sub + "/r" + std::to_string(i);
      if (::rename((dir + from).c_str(), (dir + to).c_str()) != 0) {
        m.doubt.insert(from);
        m.doubt.insert(to);
        return;
      }
      m.files[to] = it->second;
      m.files.erase(from);
      if (std::getenv("LV_WB_TRACE")) std::fprintf(stderr, "op %d mv %s %s\n", i, from.c_str(), to.c_str());
    }
    m.acked++;
  }
}

class WriteBackCrashTest : public testing::LocalDriveSuite<WriteBackCrashTest> {};

TEST_F(WriteBackCrashTest, KillDuringUploadsLosesNothingAcknowledged) {
  if (!fsopstest::fuseUsable()) GTEST_SKIP() << "needs root and /dev/fuse";
  int trials = 3;
  if (const char* t = std::getenv("LV_WB_KILL_TRIALS")) trials = std::max(1, std::atoi(t));
  int64_t acked = 0, lost = 0;
  for (int trial = 0; trial < trials; trial++) {
    SCOPED_TRACE("trial " + std::to_string(trial));
    scratch tmp;
    const std::string top = "/k" + randHex(4);
    model want;
    {
      mountProc m(*drive, tmp.path + "/mnt", tmp.path + "/cache");
      ASSERT_TRUE(m.start()) << m.log();
      ASSERT_EQ(::mkdir((m.dir() + top).c_str(), 0755), 0);
      std::atomic<bool> stop{false};
      std::thread w([&] { churn(m.dir() + top, 1000 + trial, want, stop); });
      std::mt19937_64 rng(trial);
      std::this_thread::sleep_for(std::chrono::milliseconds(1500 + rng() % 2500));
      m.kill9();
      stop = true;
      w.join();
      ASSERT_GT(want.acked, 0);
      // Replay compacts the log away; a failed trial is explained by the log as the kill left it.
      if (std::getenv("LV_WB_KEEP")) {
        fsopstest::sh("cp -a " + fsopstest::q(tmp.path + "/cache/journal") + " " +
                      fsopstest::q(tmp.path + "/journal.killed"));
      }
      // The same cache directory: the journal replays and finishes the uploads.
      ASSERT_TRUE(m.start()) << m.log();
      ASSERT_TRUE(m.settled()) << m.status().dump();
      EXPECT_EQ(m.status().value("refused", -1), 0) << m.status().dump();
      EXPECT_EQ(m.stop(), 0) << m.log();
    }
    mountProc view(*drive, tmp.path + "/view", tmp.path + "/vcache");
    ASSERT_TRUE(view.start({"-writeback=false"})) << view.log();
    acked += want.acked;
    for (const auto& [p, c] : want.files) {
      if (want.doubt.count(p)) continue;
      if (wbtest::slurp(view.dir() + top + p) != c) {
        ADD_FAILURE() << p << " differs on the drive";
        lost++;
      }
    }
    // Nothing that was renamed away or never acknowledged may be there.
    auto found = fsopstest::sh("cd " + fsopstest::q(view.dir() + top) + " && find . -type f");
    std::istringstream in(found.out);
    for (std::string line; std::getline(in, line);) {
      const std::string p = line.substr(1);
      if (want.files.count(p) || want.doubt.count(p)) continue;
      // The size tells which of the trace's saves the drive holds.
      ADD_FAILURE() << p << " should not exist ("
                    << wbtest::slurp(view.dir() + top + p).size() << " bytes)";
    }
    EXPECT_EQ(view.stop(), 0);
    if (HasFailure() && std::getenv("LV_WB_KEEP")) tmp.keep = true;
  }
  std::printf("writeback_kill_lost ratio=%g target=0\n",
              acked ? static_cast<double>(lost) / static_cast<double>(acked) : 1.0);
  EXPECT_EQ(lost, 0);
}

}  // namespace
}  // namespace lv
