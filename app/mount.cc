#include "app/mount.h"

#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "app/cache_dir.h"
#include "base/log.h"
#include "base/rand.h"
#include "drive/counters.h"

namespace lv {

namespace {

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

}  // namespace

std::string requestBase(std::string url) {
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

int runMount(const Options& o) {
  // 1. The environment.
  std::string url = env("DRIVE_URL"), key = env("DRIVE_KEY");
  if (o.mount.empty() || url.empty() || key.empty()) {
    fatalf("need -mount and DRIVE_URL, DRIVE_KEY in the environment");
  }
  // 2. The cache floor.
  int64_t cacheMax = o.cacheMax;
  if (cacheMax < kCacheMin) {
    logf("-cache-max %d is below the minimum; using %d", cacheMax, kCacheMin);
    cacheMax = kCacheMin;
  }
  // 3. Counters.
  auto cnt = std::make_shared<Counters>();
  // 5. The client id and the request base.
  std::string cid = randHex(8);
  std::string base = requestBase(url);
  (void)base;
  // 7, 8. The cache directory and its lock, held until the process ends.
  prepareCacheDir(o.cache);
  auto lock = lockCacheDir(o.cache);
  if (!lock) fatalf("%v", lock.err());
  static CacheLock held;
  held = std::move(*lock);
  // 10. A fresh stage.
  std::string stage = wipeStage(o.cache);
  (void)stage;
  (void)cacheMax;
  // 15. The journal.
  if (o.writeback) fatalf("journal: %v", Error::msg("the write-back journal is not built yet"));
  // 19. Mounting.
  fatalf("mount: %v", Error::msg(o.nfs ? "the NFS route is not built yet"
                                       : "the FUSE route is not built yet"));
}

}  // namespace lv
