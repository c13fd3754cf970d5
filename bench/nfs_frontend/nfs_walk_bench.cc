// The memory of the NFS route's process while a client walks a wide tree: 100,000 entries (100
// directories of 999 one-byte files) put on the local drive service, the mount program run with
// -nfs-serve, and the tree walked three times through libnfs (every directory listed, every
// entry stat'ed by its path). Prints the resident size after each walk and
//   nfs_walk_rss_mb ratio=<peak resident MB of the process> target=400
// (lower is better), and whether the third walk ended within 1.5 times the first.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>

#include "base/rand.h"
#include "tests/nfs_frontend/served.h"
#include "tests/nfs_frontend/tree_walk.h"
#include "tests/testing/localdrive_fixture.h"
#include "tests/testing/tmpdir.h"

namespace lv {
namespace {

using clk = std::chrono::steady_clock;
double since(clk::time_point t0) { return std::chrono::duration<double>(clk::now() - t0).count(); }

// A "VmRSS:" or "VmHWM:" figure of /proc/PID/status in MB; -1 when absent.
double procMB(pid_t pid, const std::string& key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.compare(0, key.size(), key) == 0) return std::stod(line.substr(key.size())) / 1024;
  }
  return -1;
}

int run() {
  namespace fs = std::filesystem;
  lv::testing::scopedTmpDir scratch("lv-nfswalk-");
  const std::string dir = scratch.path().string();
  int rc = 1;
  {
    testing::LocalDrive drive;
    if (Error e = drive.start()) {
      std::cerr << "local drive: " << e.text() << "\n";
      return 1;
    }
    auto t0 = clk::now();
    auto made = nfsfetest::seedTree(drive, "/walk", 100, 999);
    if (!made) {
      std::cerr << made.err().text() << "\n";
    } else {
      std::printf("seeded %d entries in %.1fs\n", *made, since(t0));
      nfsfetest::servedMount m(dir, drive.baseUrl(), drive.key());
      if (Error e = m.start()) {
        std::cerr << e.text() << "\n";
      } else {
        double first = 0, last = 0;
        bool ok = true;
        for (int walk = 1; walk <= 3 && ok; walk++) {
          t0 = clk::now();
          const int seen = nfsfetest::walkTree(m.nfs(), "/walk");
          if (seen != *made) {
            std::cerr << "walk " << walk << " saw " << seen << ": " << nfs_get_error(m.nfs())
                      << "\n";
            ok = false;
            break;
          }
          last = procMB(m.pid(), "VmRSS:");
          if (walk == 1) first = last;
          std::printf("walk %d: %.1fs, resident %.0f MB\n", walk, since(t0), last);
        }
        const double peak = procMB(m.pid(), "VmHWM:");
        m.stop();
        if (ok) {
          std::printf("third walk at %.2f times the first (at most 1.5)\n", last / first);
          std::printf("nfs_walk_rss_mb ratio=%.0f target=400\n", peak);
          rc = 0;
        }
      }
    }
  }
  return rc;
}

}  // namespace
}  // namespace lv

int main() { return lv::run(); }
