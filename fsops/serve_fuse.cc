/*
 * Wires the content reader, read-ahead, node layer and kernel tree together by raw pointer, later
 * ones built on earlier ones, then mounts that layer and blocks until it is unmounted.
 */
#include "fsops/serve_fuse.h"

#include "content/disk_cache.h"

#include "base/log.h"
#include "fsops/signal_task.h"

namespace lv {

nodeLayer buildNodeLayer(const nodeLayerArgs& a) {
  nodeLayer l;
  l.rd = new contentReader(a.api, a.cache, a.cnt, a.pend);
  l.pf = new prefetcher(a.md, l.rd, a.ahead);
  nodeDeps deps{a.md, a.api, a.cnt, a.cache, l.rd, a.batch, a.j, l.pf};
  l.nf = new nodeFS(deps, a.node);
  l.kt = new kernelTree(l.nf);
  a.md->nt = l.kt;
  a.md->cu = a.cache;
  return l;
}

void serveFuse(const nodeLayer& l, const std::string& mountPoint, const fuseSettings& s,
               const std::string& driveUrl, const std::string& cid,
               const std::function<void()>& mounted) {
  catchStopSignals();
  auto r = fuseRoute::mount(*l.nf, mountPoint, s);
  if (!r.ok()) fatalf("mount: %v", r.err());
  // Released for good: the signal task's lambda keeps this pointer and may still call unmount
  // after wait has returned.
  fuseRoute* route = r.value().release();
  if (mounted) mounted();
  logf("mounted %s on %s (client %s)", driveUrl, mountPoint, cid);
  unmountOnSignals([route] { return route->unmount(); });
  route->wait();
}

}  // namespace lv
