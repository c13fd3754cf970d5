#include "nfs/frontend/run_nfs.h"

#include <cstdio>

#include "base/log.h"
#include "fsops/signal_task.h"

namespace lv::nfsfe {

void runNFS(const nfsRouteArgs& a, const std::string& driveUrl, const std::string& cid,
            const std::function<void(nfsRoute&)>& serving) {
  catchStopSignals();
  auto r = serveNFS(a);
  if (!r.ok()) fatalf("mount: %v", r.err());
  nfsRoute* route = r.value().release();  // serves until the process ends
  if (serving) serving(*route);
  if (a.serveOnly) {
    // Standard output carries the two lines a user (or a script) needs to mount it.
    const std::string addr = exportAddress(route->port(), route->handler().session().exportPath);
    std::printf("%s\n%s\n", addr.c_str(), shellLine(route->mountCommand()).c_str());
    std::fflush(stdout);
    logf("serving %s over nfs at %s (client %s)", driveUrl, addr, cid);
  } else {
    logf("mounted %s on %s (client %s)", driveUrl, a.mountPoint, cid);
  }
  unmountOnSignals([route] { return route->unmount(); });
  route->wait();
}

}  // namespace lv::nfsfe
