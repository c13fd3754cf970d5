// The mount process's node layer and its FUSE route.
//
// buildNodeLayer makes the content reader, the read-ahead, the node layer with its root and the
// notify target over its tree, and installs the read-ahead and notify seams in the core: call it
// after the core exists and BEFORE the change feed starts. serveFuse then mounts, logs the
// "mounted" line, starts the signal task and returns once the file system has been unmounted (by
// a signal, by the user or by the system); a mount failure is fatal ("mount: %v").
//
// Everything built here lives until the process ends: background tasks are never joined.
#pragma once

#include <functional>
#include <string>

#include "content/read_ahead.h"
#include "content/reads.h"
#include "fsops/fuse_route.h"
#include "fsops/nodefs.h"

namespace lv {

struct nodeLayerArgs {
  FS* md = nullptr;
  API* api = nullptr;
  Counters* cnt = nullptr;
  DiskCache* cache = nullptr;
  Batcher* batch = nullptr;
  nodeJournal* j = nullptr;  // null without write-back
  pendingReads* pend = nullptr;  // the journal's pending contents; null without write-back
  nodeOptions node;          // owner, -ttl, -symlinks, -allow-devices, -nfs, stage directory...
  prefetchOptions ahead;     // -prefetch, -prefetch-base
};

struct nodeLayer {
  contentReader* rd = nullptr;
  prefetcher* pf = nullptr;
  nodeFS* nf = nullptr;
  kernelTree* kt = nullptr;
};

nodeLayer buildNodeLayer(const nodeLayerArgs& a);

// driveUrl is printed as set in the environment. mounted, when set, runs once the file system
// is mounted, before serving.
void serveFuse(const nodeLayer& l, const std::string& mountPoint, const fuseSettings& s,
               const std::string& driveUrl, const std::string& cid,
               const std::function<void()>& mounted = {});

}  // namespace lv
