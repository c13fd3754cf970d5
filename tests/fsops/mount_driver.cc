// A mount process reduced to the FUSE route without a journal, built from the same pieces as
// larkvault-mount, for the tests that signal a running mount.
//   DRIVE_URL=... DRIVE_KEY=... fsops_mount_driver MOUNTPOINT CACHEDIR
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "base/log.h"
#include "base/rand.h"
#include "content/disk_cache.h"
#include "drive/api.h"
#include "drive/batcher.h"
#include "drive/counters.h"
#include "fsops/serve_fuse.h"
#include "metadata/fs.h"

int main(int argc, char** argv) {
  using namespace lv;
  const char* url = std::getenv("DRIVE_URL");
  const char* key = std::getenv("DRIVE_KEY");
  if (argc != 3 || !url || !key) fatalf("usage: DRIVE_URL=... DRIVE_KEY=... %s MOUNT CACHE", argv[0]);
  auto* cnt = new Counters;
  const std::string cid = randHex(8);
  auto* api = new API(url, key, "main", cid, std::make_unique<HttpClient>(HttpOptions::normal()),
                      cnt);
  api->setBulk(std::make_unique<HttpClient>(HttpOptions::bulk()));
  auto dc = newDiskCache(std::string(argv[2]) + "/content", 75497472, {.floor = 0});
  if (!dc) fatalf("content cache: %v", dc.err());
  auto* cache = dc.value().release();
  auto* batch = new Batcher(api, cnt, 8);
  auto* md = new FS(api, cnt);
  nodeLayerArgs a{md, api, cnt, cache, batch};
  a.node.uid = getuid();
  a.node.gid = getgid();
  nodeLayer l = buildNodeLayer(a);
  md->startWatch();
  for (int i = 0; i < 50 && !md->live.load(); i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  serveFuse(l, argv[1], fuseSettings{}, url, cid);
  batch->drain(std::chrono::seconds(120));
  std::_Exit(0);  // background tasks are never joined
}
