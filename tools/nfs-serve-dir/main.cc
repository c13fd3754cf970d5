// nfs-serve-dir DIR -listen 127.0.0.1:PORT: serves DIR over NFS version 3 (export "/"), for
// trying the NFS server alone and for tests.
#include <cstdio>
#include <cstring>
#include <string>

#include "base/log.h"
#include "nfs/server/server.h"
#include "tools/nfs-serve-dir/dir_fs.h"

// Checks the arguments before touching the directory or the network, then opens, binds and serves
// in that order; bad usage returns 2.
int main(int argc, char** argv) {
  std::string dir, listen = "127.0.0.1:0";
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    // A trailing -listen with no value fails this test and, starting with '-', ends in the usage
    // error.
    if ((a == "-listen" || a == "--listen") && i + 1 < argc) {
      listen = argv[++i];
    } else if (!a.empty() && a[0] != '-' && dir.empty()) {
      dir = a;
    } else {
      std::fprintf(stderr, "usage: nfs-serve-dir DIR [-listen HOST:PORT]\n");
      return 2;
    }
  }
  if (dir.empty()) {
    std::fprintf(stderr, "usage: nfs-serve-dir DIR [-listen HOST:PORT]\n");
    return 2;
  }
  auto fs = lv::nfsdir::DirFS::open(dir);
  if (!fs) lv::fatalf("nfs-serve-dir: %v", fs.err());
  auto l = lv::nfs::TCPListener::listen(listen);
  if (!l) lv::fatalf("nfs-serve-dir: %v", l.err());
  lv::nfs::Server srv(std::make_shared<lv::nfsdir::DirHandler>(*fs));
  std::printf("listening on %s\n", (*l)->addr().c_str());
  // Piped stdout is block-buffered, so without the flush a waiting parent process might not see
  // the address while Serve runs.
  std::fflush(stdout);
  lv::Error e = srv.Serve(**l);
  // Reached whenever Serve returns, whatever e holds.
  lv::fatalf("nfs-serve-dir: %v", e);
}
