#include "fuzz_entry.h"

#include <cstdlib>
#include <filesystem>
#include <string>

#include "nfs/server/logger.h"
#include "nfs/server/server.h"
#include "tools/nfs-serve-dir/dir_fs.h"

namespace lv::nfstest {

namespace {

struct World {
  std::shared_ptr<nfsdir::DirFS> fs;
  std::shared_ptr<nfsdir::DirHandler> handler;
  std::unique_ptr<nfs::Server> server;
  World() {
    std::string t = (std::filesystem::temp_directory_path() / "lv-nfs-fuzz-XXXXXX").string();
    std::string dir = ::mkdtemp(t.data());
    // The world lives as long as the process: its directory goes when the process ends.
    static std::string made;
    made = dir;
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(made, ec);
    });
    fs = *nfsdir::DirFS::open(dir);
    handler = std::make_shared<nfsdir::DirHandler>(fs);
    handler->ToHandle(*fs, {});  // the root gets id 1
    server = std::make_unique<nfs::Server>(handler);
    server->ID = {1, 2, 3, 4, 5, 6, 7, 8};
    nfs::SetLevel(nfs::LevelPanic);
  }
};

}  // namespace

void fuzzRpcInput(const uint8_t* data, size_t size) {
  static World* w = new World();
  nfs::MemorySource src({data, size});
  nfs::Conn conn(-1);
  auto ctx = nfs::Context::background();
  w->server->serveCalls(src, conn, ctx, [](nfs::Bytes&& reply) {
    // Every reply starts with the transaction id and the REPLY type.
    if (reply.size() < 12 || reply[7] != 1) std::abort();
    return true;
  });
}

}  // namespace lv::nfstest
