// FuseServer: the kernel side of the bridge. It mounts a RawFS through libfuse3's low-level API,
// serves every kernel request from a multi-threaded loop by calling the RawFS (the device is read
// through a DeviceReader: every callback replies before it returns, on the thread that read the
// request), installs the kernel channel for notifications on the RawFS's tree while serving,
// unmounts on request and lets the caller wait until serving has stopped (also when someone else
// unmounted the file system).
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "base/error.h"
#include "fusebridge/device_reader.h"
#include "fusebridge/raw.h"

struct fuse_session;

namespace lv::fusebridge {

struct MountOptions {
  std::string fsname;                 // the file-system name the system shows
  std::string subtype = "larkvault";  // the file-system type name (fuse.<subtype>)
  bool allowOther = false;            // let other users in
  bool debug = false;                 // libfuse logs every request
  unsigned maxBackground = 64;        // background requests the kernel keeps in flight
  unsigned maxWrite = 1u << 20;       // largest write request
  unsigned maxReadahead = 1u << 20;   // largest kernel read-ahead
  unsigned maxThreads = 64;           // serving threads at most
};

// The FUSE route's settings for a drive: name "larkvault:" + drive, type "larkvault", and the
// limits above. "default_permissions", "nodev" and "nosuid" are always passed to the kernel.
MountOptions routeOptions(const std::string& drive, bool allowOther, bool debug);

class FuseServer {
 public:
  // Mounts at dir and starts serving. raw (and its tree) must outlive the server. A dead mount an
  // earlier run left on dir is unmounted first; a live one or another file system is refused.
  static Result<std::unique_ptr<FuseServer>> mount(RawFS& raw, const std::string& dir,
                                                   const MountOptions& opts);
  // Still mounted: detaches the mount lazily, ends the kernel connection through the FUSE control
  // file system (open files then fail) and waits for serving to stop. Without that file system
  // mounted when the server mounted, it waits until the files still open on the mount are closed.
  ~FuseServer();
  FuseServer(const FuseServer&) = delete;
  FuseServer& operator=(const FuseServer&) = delete;

  // Asks the kernel to unmount. A busy file system refuses (an error; the mount stays and goes
  // on serving). When the mount point no longer holds this mount while the connection lives on
  // elsewhere, the connection is ended. Success does not wait: wait() returns once serving has
  // stopped.
  Error unmount();
  // Blocks until serving has stopped.
  void wait();
  bool serving() const;
  const std::string& mountpoint() const { return dir_; }

  // For the libfuse callbacks.
  RawFS& raw() { return raw_; }
  const MountOptions& options() const { return opts_; }
  DeviceReader* reader() { return reader_.get(); }  // null: plain reads of the session's device

 private:
  class KernelNotifier;
  FuseServer(RawFS& raw, std::string dir, MountOptions opts);
  void run();

  RawFS& raw_;
  const std::string dir_;
  const MountOptions opts_;
  fuse_session* se_ = nullptr;  // owned by the serving thread once it runs
  unsigned conn_ = 0;           // the kernel's connection number, 0 when unknown
  int abortFd_ = -1;            // that connection's abort file, opened at mount; -1 when missing
  std::unique_ptr<DeviceReader> reader_;  // set before serving starts, dropped once it ended
  std::shared_ptr<KernelNotifier> notifier_;
  std::thread loop_;

  mutable std::mutex mu_;  // guards done_
  std::condition_variable cv_;
  bool done_ = false;
};

}  // namespace lv::fusebridge
