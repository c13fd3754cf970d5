// Untar of 10,000 small files through libnfs: onto the route as a user runs it
// (`larkvault-mount -nfs-serve`, write-back, over the local drive service) and onto nfs-ganesha
// serving an ext4 directory, in the same run. The client plays what tar does on an NFS mount with
// close-to-open semantics, entry by entry in archive order: MKDIR for a directory; for a file an
// exclusive CREATE, one WRITE, the COMMIT of the close, and a SETATTR of its times; the times of
// the directories last. Prints
//   nfs_route_untar ratio=<ganesha time / route time> target=1.0
// Needs LV_BINARY_DIR (bench/run sets it) for the mount program.
#include <fcntl.h>
#include <sys/time.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "base/rand.h"
#include "nfs/server/logger.h"
#include "tests/nfs_frontend/ganesha.h"
#include "tests/nfs_frontend/served.h"
#include "tests/testing/localdrive_fixture.h"
#include "tests/testing/tmpdir.h"

namespace lv {
namespace {

constexpr int kFiles = 10000;
const char* kTop = "/untar";

struct entry {
  std::string path;  // below kTop
  bool dir = false;
  std::string data;
};

// The tree of the write-back untar benchmark: 40 directories of 10, 25 files each, 10 to 3,009
// bytes, in the order tar would store it.
std::vector<entry> archive() {
  std::vector<entry> out;
  out.push_back({"", true, {}});
  std::vector<std::vector<int>> leaf(400);
  for (int i = 0; i < kFiles; i++) leaf[(i % 40) * 10 + (i / 40) % 10].push_back(i);
  for (int d = 0; d < 40; d++) {
    out.push_back({"/d" + std::to_string(d), true, {}});
    for (int e = 0; e < 10; e++) {
      const std::string dir = "/d" + std::to_string(d) + "/e" + std::to_string(e);
      out.push_back({dir, true, {}});
      for (int i : leaf[d * 10 + e]) {
        std::string data(static_cast<size_t>(10 + (i * 7919) % 3000), '\0');
        randFill(data.data(), data.size());
        out.push_back({dir + "/f" + std::to_string(i) + ".txt", false, std::move(data)});
      }
    }
  }
  return out;
}

bool fail(nfs_context* n, const char* what, const std::string& path) {
  std::cerr << what << " " << path << ": " << nfs_get_error(n) << "\n";
  return false;
}

using clk = std::chrono::steady_clock;

// Seconds spent in each kind of call, to tell where an untar's time goes.
struct split {
  double mkdir = 0, create = 0, write = 0, commit = 0, close = 0, times = 0;
  std::string text(int files) const {
    auto us = [&](double s) { return std::to_string(int(s / files * 1e6)); };
    return "per file: create " + us(create) + " us, write " + us(write) + " us, commit " +
           us(commit) + " us, close " + us(close) + " us, times " + us(times) + " us; mkdir " + std::to_string(int(mkdir * 1000)) + " ms in all";
  }
};

double since(clk::time_point& t) {
  auto now = clk::now();
  double s = std::chrono::duration<double>(now - t).count();
  t = now;
  return s;
}

bool untar(nfs_context* n, const std::vector<entry>& entries, split& sp) {
  struct timeval tv[2] = {{1700000000, 0}, {1700000000, 0}};
  auto t = clk::now();
  for (const entry& e : entries) {
    const std::string p = kTop + e.path;
    if (e.dir) {
      if (nfs_mkdir2(n, p.c_str(), 0755) != 0) return fail(n, "mkdir", p);
      sp.mkdir += since(t);
      continue;
    }
    nfsfh* fh = nullptr;
    if (nfs_open2(n, p.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644, &fh) != 0) {
      return fail(n, "create", p);
    }
    sp.create += since(t);
    bool ok = nfs_pwrite(n, fh, 0, e.data.size(), const_cast<char*>(e.data.data())) ==
              int(e.data.size());
    sp.write += since(t);
    ok = ok && nfs_fsync(n, fh) == 0;
    sp.commit += since(t);
    nfs_close(n, fh);
    sp.close += since(t);
    if (!ok) return fail(n, "write", p);
    if (nfs_utimes(n, p.c_str(), tv) != 0) return fail(n, "utimes", p);
    sp.times += since(t);
  }
  for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
    if (!it->dir) continue;
    const std::string p = kTop + it->path;
    if (nfs_utimes(n, p.c_str(), tv) != 0) return fail(n, "utimes", p);
  }
  sp.mkdir += since(t);
  return true;
}

// Seconds for the untar through a fresh context on url, or -1.
double timed(const std::string& url, const std::vector<entry>& entries, split& sp) {
  nfs_context* n = nfs_init_context();
  nfs_url* u = nfs_parse_url_dir(n, (url + "&auto-traverse-mounts=0&dircache=0").c_str());
  if (!u || nfs_mount(n, u->server, u->path) != 0) {
    std::cerr << "mount " << url << ": " << nfs_get_error(n) << "\n";
    if (u) nfs_destroy_url(u);
    nfs_destroy_context(n);
    return -1;
  }
  nfs_destroy_url(u);
  auto t0 = clk::now();
  bool ok = untar(n, entries, sp);
  double s = std::chrono::duration<double>(clk::now() - t0).count();
  nfs_destroy_context(n);
  return ok ? s : -1;
}

int run() {
  nfs::SetLevel(nfs::LevelError);
  if (!nfsfetest::ganesha::available()) {
    std::cerr << "nfs_route_untar: needs nfs-ganesha, nfs-ganesha-vfs and rpcbind "
                 "(scripts/install-deps)\n";
    return 1;
  }
  const std::vector<entry> entries = archive();
  double theirs = -1, ours = -1;
  split theirSplit, ourSplit;
  {
    nfsfetest::ganesha g;
    if (Error e = g.start()) {
      std::cerr << e.text() << "\n";
      return 1;
    }
    theirs = timed(g.url(), entries, theirSplit);
  }
  lv::testing::scopedTmpDir scratch("lv-nfsuntar-");
  const std::filesystem::path& tmp = scratch.path();
  {
    testing::LocalDrive drive;
    if (Error e = drive.start()) {
      std::cerr << e.text() << "\n";
      return 1;
    }
    nfsfetest::servedMount m(tmp.string(), drive.baseUrl(), drive.key());
    if (Error e = m.start()) {
      std::cerr << e.text() << "\n";
      return 1;
    }
    m.unmountClient();
    ours = timed(m.address(), entries, ourSplit);
    if (ours < 0) std::cerr << m.err();
    m.stop();
  }
  std::printf("untar of %d files through libnfs: route %.2fs, nfs-ganesha %.2fs\n", kFiles, ours,
              theirs);
  std::printf("route %s\nnfs-ganesha %s\n", ourSplit.text(kFiles).c_str(),
              theirSplit.text(kFiles).c_str());
  std::printf("nfs_route_untar ratio=%.2f target=1.0\n",
              ours > 0 && theirs > 0 ? theirs / ours : 0);
  return ours > 0 && theirs > 0 ? 0 : 1;
}

}  // namespace
}  // namespace lv

int main() { return lv::run(); }
