// A 1 GiB file written and read with libnfs through the NFS route (the node layer over the local
// drive service, no write-back: the COMMIT returns once the drive has the file; the read with
// the content cached), next to the same write and read against nfs-ganesha serving a local
// directory in the same run. Prints
//   nfs_route_write_1g ratio=<ganesha time / route time> target=0.5
//   nfs_route_read_1g ratio=<ganesha time / route time> target=0.8
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <thread>
#include <vector>

#include "nfs/server/logger.h"
#include "tests/nfs_frontend/ganesha.h"
#include "tests/nfs_frontend/route.h"
#include "tests/testing/tmpdir.h"

namespace lv {
namespace {

constexpr size_t kSize = size_t(1) << 30;
constexpr size_t kBlock = 1 << 20;

using clk = std::chrono::steady_clock;
double since(clk::time_point t0) { return std::chrono::duration<double>(clk::now() - t0).count(); }

// Writes the input through n as path (create, 1 MiB writes, COMMIT, close); seconds, or -1.
double writeFile(nfs_context* n, const std::string& path, int in) {
  std::vector<char> buf(kBlock);
  auto t0 = clk::now();
  nfsfh* fh = nullptr;
  if (nfs_creat(n, path.c_str(), 0644, &fh) != 0) {
    std::cerr << "create " << path << ": " << nfs_get_error(n) << "\n";
    return -1;
  }
  for (size_t off = 0; off < kSize; off += kBlock) {
    if (::pread(in, buf.data(), kBlock, off_t(off)) != ssize_t(kBlock)) return -1;
    if (nfs_pwrite(n, fh, off, kBlock, buf.data()) != int(kBlock)) {
      std::cerr << "write " << path << ": " << nfs_get_error(n) << "\n";
      return -1;
    }
  }
  if (nfs_fsync(n, fh) != 0) {
    std::cerr << "commit " << path << ": " << nfs_get_error(n) << "\n";
    return -1;
  }
  nfs_close(n, fh);
  return since(t0);
}

// Reads path through n in 1 MiB calls; seconds, or -1.
double readFile(nfs_context* n, const std::string& path) {
  std::vector<char> buf(kBlock);
  auto t0 = clk::now();
  nfsfh* fh = nullptr;
  if (nfs_open(n, path.c_str(), O_RDONLY, &fh) != 0) return -1;
  size_t got = 0;
  for (;;) {
    int r = nfs_pread(n, fh, got, kBlock, buf.data());
    if (r <= 0) break;
    got += size_t(r);
  }
  nfs_close(n, fh);
  if (got != kSize) {
    std::cerr << "read " << path << ": " << got << " bytes\n";
    return -1;
  }
  return since(t0);
}

int run() {
  nfs::SetLevel(nfs::LevelError);
  if (!nfsfetest::ganesha::available()) {
    std::cerr << "nfs_route: needs nfs-ganesha, nfs-ganesha-vfs and rpcbind (scripts/install-deps)\n";
    return 1;
  }
  // Its 1 GiB input and the cache go on every way out.
  testing::scopedTmpDir scratch("lv-nfsbench-");
  const std::filesystem::path& tmp = scratch.path();
  std::filesystem::create_directories(tmp / "cache");
  const std::string input = (tmp / "input").string();
  {
    std::ofstream out(input, std::ios::binary);
    std::string block(8 << 20, '\0');
    for (size_t at = 0; at < kSize; at += block.size()) {
      randFill(block.data(), block.size());
      out.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
  }
  ::sync();
  int in = ::open(input.c_str(), O_RDONLY);

  double gw = -1, gr = -1;
  {
    nfsfetest::ganesha g;
    if (Error e = g.start()) {
      std::cerr << e.text() << "\n";
      return 1;
    }
    nfs_context* n = g.mount();
    gw = writeFile(n, "/big", in);
    ::sync();
    readFile(n, "/big");  // warm
    gr = readFile(n, "/big");
    nfs_destroy_context(n);
  }

  double rw = -1, rr = -1;
  {
    testing::LocalDriveOptions lo;
    lo.extraArgs = {"-threads", "8"};
    testing::LocalDrive drive(lo);
    if (Error e = drive.start()) {
      std::cerr << e.text() << "\n";
      return 1;
    }
    fsopstest::stackOptions so;
    so.node.nfs = true;
    so.ahead = true;
    fsopstest::stack s(drive, so);
    nfsfetest::fakeHost host;
    nfsfe::nfsRouteArgs a;
    a.f = s.nf.get();
    a.mountPoint = (tmp / "mnt").string();
    a.cacheDir = (tmp / "cache").string();
    a.ops = host.ops();
    auto route = nfsfe::serveNFS(a);
    if (!route.ok()) {
      std::cerr << route.err().text() << "\n";
      return 1;
    }
    nfs_context* n = host.client(a.mountPoint);
    rw = writeFile(n, "/big", in);
    // Past the idle release of the write handle, reads come from the content cache, not the
    // stage of the save.
    std::this_thread::sleep_for(std::chrono::milliseconds(4500));
    readFile(n, "/big");
    rr = readFile(n, "/big");

    std::cout << s.cnt.snapshot(false)["misc"].dump() << "\n";
    route.value().reset();
  }
  ::close(in);

  auto mbs = [](double s) { return s > 0 ? size_t(kSize / s / 1e6) : 0; };
  std::printf("1 GiB write: route %.2fs (%zu MB/s), nfs-ganesha %.2fs (%zu MB/s)\n", rw, mbs(rw),
              gw, mbs(gw));
  std::printf("1 GiB read: route %.2fs (%zu MB/s), nfs-ganesha %.2fs (%zu MB/s)\n", rr, mbs(rr),
              gr, mbs(gr));
  std::printf("nfs_route_write_1g ratio=%.2f target=0.5\n", rw > 0 && gw > 0 ? gw / rw : 0);
  std::printf("nfs_route_read_1g ratio=%.2f target=0.8\n", rr > 0 && gr > 0 ? gr / rr : 0);
  return 0;
}

}  // namespace
}  // namespace lv

int main() { return lv::run(); }
