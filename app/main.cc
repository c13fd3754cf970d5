// larkvault-mount: mounts one drive of the remote storage service as a local file system, or
// answers one of the status modes of a mount.
#include <cstdio>
#include <string>
#include <vector>
#ifdef __GLIBC__
#include <malloc.h>
#endif

#include "app/flags.h"
#include "app/log_file.h"
#include "app/mount_registry.h"
#include "app/mount.h"
#include "app/options.h"
#include "app/retry_refused.h"
#include "app/status_cmd.h"
#include "base/log.h"

int main(int argc, char** argv) {
  using namespace lv;
  // Every short-lived task thread would otherwise get an allocator arena of its own, each
  // keeping what it once held: at 100,000 entries that is a fifth of the mount's memory.
#ifdef __GLIBC__
  mallopt(M_ARENA_MAX, 4);
#endif
  Options o;
  FlagSet fs(kProgram);
  defineFlags(fs, o);
  std::vector<std::string> args(argv + 1, argv + argc);
  switch (fs.parse(args)) {
    case FlagSet::Outcome::Ok:
      break;
    case FlagSet::Outcome::Help:
      std::fputs(fs.usage().c_str(), stderr);
      return 0;
    case FlagSet::Outcome::Error:
      std::fprintf(stderr, "%s\n%s", fs.error().c_str(), fs.usage().c_str());
      return 2;
  }

  if (!o.log.empty()) {
    if (Error e = logToFile(o.log)) fatalf("%v", e);
  }
  if (o.symlinks != "inside" && o.symlinks != "all") fatalf("-symlinks must be inside or all");
  if (o.version) {
    std::printf("%s %s\n", kProgram, kVersion);
    return 0;
  }
  if (o.status || o.sync) {
    // -mount names the mount by where it is; its record says which cache it uses.
    std::string cache = o.cache;
    if (!o.mount.empty()) {
      auto c = cacheOfMount(o.mount);
      if (!c) {
        std::fprintf(stderr, "%s; give its -cache instead\n", c.err().text().c_str());
        return 1;
      }
      cache = *c;
    }
    return statusCmd(cache, o.sync, o.drainTimeout);
  }
  if (o.retryRefused) {
    if (o.mount.empty()) fatalf("-retry-refused needs -mount");
    auto c = retryRefused(o.cache, o.mount);
    if (!c) fatalf("retry-refused: %v", c.err());
    std::printf("sent %d kept files again, %d could not be sent\n", c->sent, c->failed);
    return c->failed > 0 ? 1 : 0;
  }
  return runMount(o);
}
