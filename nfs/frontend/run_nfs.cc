#include "nfs/frontend/run_nfs.h"

#include "base/log.h"
#include "fsops/signal_task.h"

namespace lv::nfsfe {

void runNFS(const nfsRouteArgs& a, const std::string& driveUrl, const std::string& cid) {
  catchStopSignals();
  auto r = serveNFS(a);
  if (!r.ok()) fatalf("mount: %v", r.err());
  nfsRoute* route = r.value().release();  // serves until the process ends
  logf("mounted %s on %s (client %s)", driveUrl, a.mountPoint, cid);
  unmountOnSignals([route] { return route->unmount(); });
  route->wait();
}

}  // namespace lv::nfsfe
