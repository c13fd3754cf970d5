// 1 MiB READ and WRITE calls through libnfs against the directory server, beside pread and
// pwrite of the same file in the same run. ratio = local time / NFS time per call (1.0 would
// mean the RPC path costs nothing beside the file system).
#include <fcntl.h>
#include <unistd.h>

extern "C" {
#include <nfsc/libnfs.h>
}

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "base/log.h"
#include "base/rand.h"
#include "nfs/server/logger.h"
#include "nfs/server/server.h"
#include "tools/nfs-serve-dir/dir_fs.h"

namespace {

constexpr size_t kBlock = 1 << 20;
// At 64 blocks of 1 MiB, one round of 64 calls touches each block exactly once.
constexpr size_t kFile = 64 << 20;

// Returns microseconds per call for the fastest of five rounds, so a round slowed by other work on
// the machine does not count. Offsets wrap at the file size: call 0 gets 0, call 63 gets 63 MiB
// and call 64 would get 0 again, so f stays inside the file.
double bestUsPerOp(const std::function<void(size_t)>& f, int ops) {
  double best = 1e18;
  for (int round = 0; round < 5; round++) {
    auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < ops; i++) f(size_t(i) % (kFile / kBlock) * kBlock);
    auto us = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count();
    best = std::min(best, us / ops);
  }
  return best;
}

}  // namespace

int main() {
  lv::nfs::SetLevel(lv::nfs::LevelError);
  std::string t = (std::filesystem::temp_directory_path() / "lv-nfs-bench-XXXXXX").string();
  // mkdtemp fills in the X's within t itself, so t must be a mutable string.
  std::string dir = ::mkdtemp(t.data());
  std::string file = dir + "/data";
  std::vector<uint8_t> buf = lv::randBytes(kBlock);
  int fd = ::open(file.c_str(), O_CREAT | O_RDWR, 0644);
  // The file has to be full length before timing, because the NFS read below treats a short count
  // as fatal.
  for (size_t off = 0; off < kFile; off += kBlock) {
    if (::pwrite(fd, buf.data(), kBlock, off_t(off)) != ssize_t(kBlock)) lv::fatalf("bench: pwrite");
  }

  auto fs = lv::nfsdir::DirFS::open(dir);
  if (!fs) lv::fatalf("bench: %v", fs.err());
  // Port 0 lets the system pick a free port, which is read back for the URL.
  auto l = lv::nfs::TCPListener::listen("127.0.0.1:0");
  if (!l) lv::fatalf("bench: %v", l.err());
  auto server = std::make_unique<lv::nfs::Server>(std::make_shared<lv::nfsdir::DirHandler>(*fs));
  // The libnfs calls below block this thread, so the server needs one of its own.
  std::thread serving([&] { server->Serve(**l); });

  nfs_context* nfs = nfs_init_context();
  std::string port = std::to_string((*l)->port());
  // Naming both ports spares libnfs a portmapper query; MOUNT and NFS share the one listener.
  std::string url = "nfs://127.0.0.1/?nfsport=" + port + "&mountport=" + port +
                    "&version=3&auto-traverse-mounts=0";
  nfs_url* u = nfs_parse_url_dir(nfs, url.c_str());
  if (!u || nfs_mount(nfs, u->server, u->path) != 0) lv::fatalf("bench: mount: %s", nfs_get_error(nfs));
  nfs_destroy_url(u);
  nfsfh* fh = nullptr;
  if (nfs_open(nfs, "/data", O_RDWR, &fh) != 0) lv::fatalf("bench: open: %s", nfs_get_error(nfs));

  std::vector<uint8_t> in(kBlock);
  const int ops = 64;
  double localRead = bestUsPerOp([&](size_t off) { ::pread(fd, in.data(), kBlock, off_t(off)); }, ops);
  double nfsRead = bestUsPerOp(
      [&](size_t off) {
        if (nfs_pread(nfs, fh, off, kBlock, in.data()) != int(kBlock)) lv::fatalf("bench: nfs_pread");
      },
      ops);
  // Both write runs overwrite existing blocks with the same bytes, so neither pays for growing the
  // file.
  double localWrite = bestUsPerOp([&](size_t off) { ::pwrite(fd, buf.data(), kBlock, off_t(off)); }, ops);
  double nfsWrite = bestUsPerOp(
      [&](size_t off) {
        if (nfs_pwrite(nfs, fh, off, kBlock, buf.data()) != int(kBlock)) lv::fatalf("bench: nfs_pwrite");
      },
      ops);

  // Teardown order matters: the client leaves first, the listener is closed so that Serve can
  // return, and the server is destroyed only once its thread has been joined.
  nfs_close(nfs, fh);
  nfs_destroy_context(nfs);
  (*l)->Close();
  serving.join();
  server.reset();
  ::close(fd);
  std::filesystem::remove_all(dir);

  std::printf("1 MiB read: pread %.0f us, NFS READ %.0f us; 1 MiB write: pwrite %.0f us, NFS WRITE %.0f us\n",
              localRead, nfsRead, localWrite, nfsWrite);
  // Higher is better: a pread of 50 us beside a READ of 200 us gives 0.25.
  std::printf("nfs_read_1mib ratio=%.2f target=0.25\n", localRead / nfsRead);
  std::printf("nfs_write_1mib ratio=%.2f target=0.15\n", localWrite / nfsWrite);
  return 0;
}
