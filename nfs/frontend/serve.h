// serveNFS: the NFS route of the mount. Opens the server on a loopback port (the one saved in
// "nfs-port" when free), creates or resumes the session (resumed while the earlier mount is still
// in place, so the kernel's mount keeps working), builds the adapter, handler and admission,
// serves, mounts the export with the system's NFS client and watches the mount point every 2 s.
//
// unmount() and wait() may be called from different threads at once (an unmount while the main
// task waits is the normal case); the listener is closed once, by whichever comes first of
// unmount and the watcher. The process never destroys the route; tests do, which stops every
// task of it without unmounting (as the end of the process would).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "base/error.h"
#include "nfs/frontend/nfs_fs.h"
#include "nfs/frontend/nfs_handler.h"
#include "nfs/frontend/peer.h"
#include "nfs/server/server.h"
#include "platform/platform.h"

namespace lv {
class nodeFS;
}

namespace lv::nfsfe {

struct nfsRouteArgs {
  nodeFS* f = nullptr;
  std::string mountPoint;
  std::string cacheDir;
  std::string drive;  // not used by this route
  std::chrono::nanoseconds ttl = std::chrono::seconds(1);
  uint32_t permMask = kPermMaskOwner;
  platform::hostOps ops = platform::native();
  std::chrono::milliseconds watchEvery{2000};
  std::chrono::milliseconds gateHold{500};
  // Serve the export without the system mount, for another NFS client to mount: a saved session
  // is always resumed (a client may hold handles across a restart), nothing is mounted or watched,
  // and unmount only stops the server.
  bool serveOnly = false;
};

// The attribute cache time of the mount: whole seconds of ttl, at least 1.
int64_t attrCacheSecs(std::chrono::nanoseconds ttl);
// Absolute, with the links of its directory part resolved.
std::string resolvedMount(const std::string& path);
// The kernel's mount list shows an NFS mount at path; true when the list cannot be read.
bool mountedAt(const platform::hostOps& ops, const std::string& path);
// The address another NFS client mounts the export at.
std::string exportAddress(uint16_t port, const std::string& exportPath);
// argv as one line for a shell: words with anything but safe characters in single quotes.
std::string shellLine(const std::vector<std::string>& argv);

class nfsRoute {
 public:
  ~nfsRoute();
  nfsRoute(const nfsRoute&) = delete;
  nfsRoute& operator=(const nfsRoute&) = delete;

  Error unmount();
  // Returns once the server has stopped (unmounted, or the listener failed).
  void wait();

  uint16_t port() const { return port_; }
  bool resumed() const { return resumed_; }
  // The mount command this system would run for the export.
  std::vector<std::string> mountCommand() const;
  nfsFS& fs() { return *fs_; }
  nfsHandler& handler() { return *handler_; }
  mountGate& gate() { return gate_; }

 private:
  friend Result<std::unique_ptr<nfsRoute>> serveNFS(const nfsRouteArgs& a);
  explicit nfsRoute(const nfsRouteArgs& a) : a_(a), gate_(a.gateHold) {}
  void closeListener();
  void watch();

  const nfsRouteArgs a_;
  uint16_t port_ = 0;
  bool resumed_ = false;
  std::unique_ptr<nfs::TCPListener> listener_;
  std::unique_ptr<ownerListener> owned_;
  std::shared_ptr<nfsFS> fs_;
  mountGate gate_;
  std::shared_ptr<nfsHandler> handler_;
  std::unique_ptr<nfs::Server> server_;
  std::once_flag closed_;

  std::mutex mu_;  // guards stopped_
  std::condition_variable cv_;
  bool stopped_ = false;
  std::thread serving_;
  std::thread watcher_;
};

Result<std::unique_ptr<nfsRoute>> serveNFS(const nfsRouteArgs& a);

}  // namespace lv::nfsfe
