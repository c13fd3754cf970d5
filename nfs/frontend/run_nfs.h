// The mount process on the NFS route: serveNFS, the "mounted" line (with -nfs-serve, the address
// and mount command on standard output instead), the signal task, then the
// wait until the file system has gone. A failure to mount is fatal ("mount: %v").
#pragma once

#include <functional>
#include <string>

#include "nfs/frontend/serve.h"

namespace lv::nfsfe {

// driveUrl is printed as set in the environment. serving, when set, is called once the route
// serves (the route lives until the process ends).
void runNFS(const nfsRouteArgs& a, const std::string& driveUrl, const std::string& cid,
            const std::function<void(nfsRoute&)>& serving = {});

}  // namespace lv::nfsfe
