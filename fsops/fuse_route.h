// The FUSE route: the node tree served to the kernel through the bridge, with the route's fixed
// settings (names, cache times from -ttl, owner of every entry), and the kernel side of notify.
//
// mount() returns once the kernel has the mount; unmount() and wait() may be called from any
// thread at once (the signal task unmounts while the main task waits). The nodeFS must outlive
// the route.
#pragma once

#include <memory>
#include <string>

#include "base/error.h"
#include "fsops/nodefs.h"
#include "fusebridge/mount.h"
#include "fusebridge/raw.h"
#include "metadata/seams.h"

namespace lv {

// notify's view of the mounted tree: children by name, the drive node's change mark and the
// kernel channel while one is installed.
class kernelTree : public notifyTarget {
 public:
  explicit kernelTree(nodeFS* f) : f_(f) {}
  uint64_t child(uint64_t parent, const std::string& name) override;
  void markChanged(uint64_t ino) override;
  bool hasChannel() override;
  void invalEntry(uint64_t parent, const std::string& name) override;
  void invalInode(uint64_t ino) override;

 private:
  nodeFS* const f_;
};

struct fuseSettings {
  std::string drive = "main";  // the file-system name is "larkvault:" + drive
  bool allowOther = false;
  bool debug = false;
};

// Cache times and owner for the raw interface over f.
fusebridge::RawOptions rawOptions(const nodeFS& f);

class fuseRoute {
 public:
  static Result<std::unique_ptr<fuseRoute>> mount(nodeFS& f, const std::string& dir,
                                                  const fuseSettings& s);
  ~fuseRoute();

  // Asks the kernel to unmount; a busy mount refuses and keeps serving.
  Error unmount() { return srv_->unmount(); }
  // Returns once serving has stopped, whoever unmounted.
  void wait() { srv_->wait(); }
  fusebridge::RawFS& raw() { return *raw_; }

 private:
  fuseRoute() = default;
  std::unique_ptr<fusebridge::RawFS> raw_;
  std::unique_ptr<fusebridge::FuseServer> srv_;
};

}  // namespace lv
