// `find -ls` over a tree of 20,000 entries on a FUSE mount of the local drive service, next to
// the same walk over a local copy of the tree mounted through libfuse's passthrough_ll. Prints
// the drive requests of both walks and
//   fsops_find_walk ratio=<second walk here / second walk on passthrough_ll> target=2
//   fsops_find_cold ratio=<first walk here / first walk on passthrough_ll> target=1.2
//   fsops_find_first_requests ratio=<requests of the first walk / (tree pages + 10)> target=1
// Needs root and /dev/fuse.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>

#include "tests/fsops/mounts.h"
#include "tests/fsops/stack.h"
#include "tests/testing/tmpdir.h"

namespace lv {
namespace {

constexpr int kTop = 20, kMid = 10, kFilesMax = 99;  // 20 + 200 + 19,800 entries
constexpr int64_t kTreePage = 10'000;

double walk(const std::string& dir) {
  auto t0 = std::chrono::steady_clock::now();
  std::string cmd = "find '" + dir + "' -ls > /dev/null";
  if (std::system(cmd.c_str()) != 0) std::cerr << "find failed on " << dir << "\n";
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

int64_t total(const nlohmann::json& counts) {
  int64_t n = 0;
  for (auto& [op, v] : counts.items()) {
    if (op != "watch") n += v.get<int64_t>();
  }
  return n;
}

int run() {
  if (!fsopstest::fuseUsable()) {
    std::cerr << "fsops_find_walk: needs root and /dev/fuse\n";
    return 1;
  }
  // passthrough_ll keeps a descriptor open for every inode it knows: the tree must fit the
  // hard limit (a container may not let even root raise it).
  rlimit rl{1 << 20, 1 << 20};
  if (setrlimit(RLIMIT_NOFILE, &rl) != 0 && getrlimit(RLIMIT_NOFILE, &rl) == 0) {
    rl.rlim_cur = rl.rlim_max;
    setrlimit(RLIMIT_NOFILE, &rl);
  }
  getrlimit(RLIMIT_NOFILE, &rl);
  const int dirCount = kTop + kTop * kMid;
  const int kFiles = static_cast<int>(std::min<rlim_t>(
      kFilesMax, (rl.rlim_cur - dirCount - 100) / (kTop * kMid)));
  const std::string bin = std::getenv("LV_BINARY_DIR") ? std::getenv("LV_BINARY_DIR") : ".";
  const std::string pll = bin + "/bench/fuse_ref/passthrough_ll";
  lv::testing::scopedTmpDir scratch("lv-find-");
  const std::filesystem::path& tmp = scratch.path();
  const std::string mnt = (tmp / "mnt").string(), src = (tmp / "src").string(),
                    ref = (tmp / "ref").string();
  for (auto& d : {mnt, src, ref}) std::filesystem::create_directories(d);

  testing::LocalDriveOptions lo;
  lo.extraArgs = {"-threads", "8"};
  testing::LocalDrive drive(lo);
  if (Error e = drive.start()) {
    std::cerr << e.text() << "\n";
    return 1;
  }
  // The same tree on the drive and on the local disk.
  std::vector<std::string> dirs;
  for (int a = 0; a < kTop; a++) {
    dirs.push_back("/w" + std::to_string(a));
    for (int b = 0; b < kMid; b++) dirs.push_back("/w" + std::to_string(a) + "/m" + std::to_string(b));
  }
  fsopstest::mkdirs(drive, dirs);
  std::vector<std::string> files;
  for (auto& d : dirs) {
    std::filesystem::create_directories(src + d);
    if (std::count(d.begin(), d.end(), '/') < 2) continue;
    for (int i = 0; i < kFiles; i++) files.push_back(d + "/f" + std::to_string(i));
  }
  for (size_t i = 0; i < files.size(); i += 450) {
    std::vector<std::string> part(files.begin() + i, files.begin() + std::min(files.size(), i + 450));
    fsopstest::saveFiles(drive, part);
  }
  for (auto& f : files) std::ofstream(src + f) << "content of " << f << "\n";
  const size_t entries = dirs.size() + files.size();

  double ours1, ours2;
  int64_t req1, req2, trees;
  {
    fsopstest::stackOptions o;
    o.ahead = true;
    fsopstest::stack s(drive, o);
    auto r = fuseRoute::mount(*s.nf, mnt, fuseSettings{"main", false, false});
    if (!r.ok()) {
      std::cerr << r.err().text() << "\n";
      return 1;
    }
    s.route = std::move(*r);
    drive.resetRequests();
    ours1 = walk(mnt);
    auto c1 = drive.requests(true);
    s.nf->idle();
    if (s.pf) s.pf->drain();
    auto c1b = drive.requests(true);
    req1 = total((*c1)["counts"]) + total((*c1b)["counts"]);
    trees = (*c1)["counts"].value("tree", 0) + (*c1b)["counts"].value("tree", 0);
    std::cout << "first walk requests: " << (*c1)["counts"].dump() << " then "
              << (*c1b)["counts"].dump() << "\n";
    if (std::getenv("LV_BENCH_VERBOSE")) std::cout << s.cnt.snapshot(false).dump() << "\n";
    // Past the kernel's cache time, as for the reference: every name is asked for again.
    usleep(1'200'000);
    ours2 = walk(mnt);
    auto c2 = drive.requests(true);
    req2 = total((*c2)["counts"]);
    std::cout << "second walk requests: " << (*c2)["counts"].dump() << "\n";
  }

  double ref1 = 0, ref2 = 0;
  {
    fsopstest::passthroughMount pm(src, ref);
    if (!pm.ok()) {
      std::cerr << "cannot mount " << pll << "\n";
      return 1;
    }
    ref1 = walk(ref);
    usleep(1'200'000);
    ref2 = walk(ref);
  }

  std::printf("entries %zu: first walk %.3fs with %lld requests (%lld tree pages), second walk "
              "%.3fs with %lld requests; passthrough_ll first walk %.3fs, second %.3fs\n",
              entries, ours1, (long long)req1, (long long)trees, ours2, (long long)req2, ref1,
              ref2);
  const double expected = double((int64_t(entries) + kTreePage - 1) / kTreePage) + 10;
  std::printf("fsops_find_walk ratio=%.2f target=2\n", ref2 > 0 ? ours2 / ref2 : 0);
  std::printf("fsops_find_cold ratio=%.2f target=1.2\n", ref1 > 0 ? ours1 / ref1 : 0);
  std::printf("fsops_find_first_requests ratio=%.2f target=1\n", double(req1) / expected);
  std::printf("fsops_find_second_requests ratio=%lld target=0\n", (long long)req2);
  return 0;
}

}  // namespace
}  // namespace lv

int main() { return lv::run(); }
