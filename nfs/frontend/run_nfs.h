// The mount process on the NFS route: serveNFS, the "mounted" line, the signal task, then the
// wait until the file system has gone. A failure to mount is fatal ("mount: %v").
#pragma once

#include <string>

#include "nfs/frontend/serve.h"

namespace lv::nfsfe {

// driveUrl is printed as set in the environment.
void runNFS(const nfsRouteArgs& a, const std::string& driveUrl, const std::string& cid);

}  // namespace lv::nfsfe
