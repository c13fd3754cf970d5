// Writing and closing a 1 GiB file of random bytes with dd on a FUSE mount of the local drive
// service (no write-back: the close returns once the drive has the file), next to the same dd
// onto a local directory mounted through libfuse's passthrough_ll in the same run; then the same
// content saved again under another name. Prints
//   fsops_write_1g ratio=<passthrough_ll time / time here> target=0.5
//   fsops_write_again_pieces ratio=<pieces uploaded by the second save> target=0
// Needs root and /dev/fuse.
#include <fcntl.h>
#include <spawn.h>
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

constexpr size_t kSize = size_t(1) << 30;

double dd(const std::string& from, const std::string& to) {
  auto t0 = std::chrono::steady_clock::now();
  std::string cmd = "dd if='" + from + "' of='" + to + "' bs=1M status=none";
  if (std::system(cmd.c_str()) != 0) std::cerr << "dd failed onto " << to << "\n";
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

int run() {
  if (!fsopstest::fuseUsable()) {
    std::cerr << "fsops_write_1g: needs root and /dev/fuse\n";
    return 1;
  }
  const std::string bin = std::getenv("LV_BINARY_DIR") ? std::getenv("LV_BINARY_DIR") : ".";
  const std::string pll = bin + "/bench/fuse_ref/passthrough_ll";
  lv::testing::scopedTmpDir scratch("lv-write-");
  const std::filesystem::path& tmp = scratch.path();
  const std::string mnt = (tmp / "mnt").string(), src = (tmp / "src").string(),
                    ref = (tmp / "ref").string(), input = (tmp / "input").string();
  for (auto& d : {mnt, src, ref}) std::filesystem::create_directories(d);
  {
    std::ofstream out(input, std::ios::binary);
    std::string block(8 << 20, '\0');
    for (size_t at = 0; at < kSize; at += block.size()) {
      randFill(block.data(), block.size());
      out.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
  }
  std::system(("cat '" + input + "' > /dev/null").c_str());  // in the page cache for both runs
  // Written back now: the input's dirty pages would otherwise count against the kernel's dirty
  // limits during the runs and throttle whichever writes while they are flushed.
  ::sync();

  double ref1 = 0;
  {
    fsopstest::passthroughMount pm(src, ref);
    if (!pm.ok()) {
      std::cerr << "cannot mount " << pll << "\n";
      return 1;
    }
    ref1 = dd(input, ref + "/big");
  }
  std::filesystem::remove(src + "/big");

  double ours = 0;
  int64_t pieces = 0, again = -1;
  {
    testing::LocalDriveOptions lo;
    lo.extraArgs = {"-threads", "8"};
    testing::LocalDrive drive(lo);
    if (Error e = drive.start()) {
      std::cerr << e.text() << "\n";
      return 1;
    }
    fsopstest::stack s(drive);
    auto r = fuseRoute::mount(*s.nf, mnt, fuseSettings{"main", false, false});
    if (!r.ok()) {
      std::cerr << r.err().text() << "\n";
      return 1;
    }
    s.route = std::move(*r);
    ours = dd(input, mnt + "/big");
    pieces = s.misc("chunksUploaded");
    std::cout << "first save: " << s.cnt.snapshot(false)["misc"].dump() << "\n";
    drive.resetRequests();
    dd(input, mnt + "/again");
    again = drive.requestCount("chunk");
    auto snap = s.cnt.snapshot(false);
    std::cout << snap["misc"].dump() << "\n" << snap["fuseMs"].dump() << "\n";
  }

  std::printf("1 GiB: here %.2fs (%zu MB/s, %lld pieces), passthrough_ll %.2fs (%zu MB/s)\n",
              ours, size_t(kSize / ours / 1e6), (long long)pieces, ref1,
              size_t(kSize / ref1 / 1e6));
  std::printf("fsops_write_1g ratio=%.2f target=0.5\n", ours > 0 ? ref1 / ours : 0);
  std::printf("fsops_write_again_pieces ratio=%lld target=0\n", (long long)again);
  return 0;
}

}  // namespace
}  // namespace lv

int main() { return lv::run(); }
