// nfsHandler: the NFS server's Handler for the mount. File handles are 28 bytes: the kind byte
// 0x69, three zero bytes, the file id (1 for the root, else the inode number; 0 when the path
// did not resolve) and 16 bytes of HMAC-SHA256 under the session secret. A handle resolves
// through the id table and is checked against a fresh lookup; anything else is STALE, and every
// handle of a burned session is. Mount requires the session's export path byte for byte and lets
// an unlisted connection through only by the gate.
#pragma once

#include <functional>
#include <memory>

#include "nfs/frontend/nfs_fs.h"
#include "nfs/frontend/nfs_ids.h"
#include "nfs/frontend/peer.h"
#include "nfs/server/handler.h"

namespace lv::nfsfe {

inline constexpr uint8_t kHandleKind = 0x69;
inline constexpr size_t kHandleLen = 28;

class nfsHandler : public nfs::Handler {
 public:
  // listener may be null (no connection is then unlisted).
  nfsHandler(std::shared_ptr<nfsFS> fs, nfsSession sess, mountGate* gate,
             const ownerListener* listener);

  nfs::Changer* Change(nfs::FileSystem& fs) override { return fs_.get(); }
  Error FSStat(const nfs::CtxPtr& ctx, nfs::FileSystem& fs, nfs::FSStatRecord& s) override;
  Result<nfs::HandleTarget> FromHandle(std::span<const uint8_t> handle) override;
  int64_t HandleLimit() override { return 1073741824; }
  Error InvalidateHandle(nfs::FileSystem&, std::span<const uint8_t>) override { return {}; }
  nfs::MountResult Mount(const nfs::CtxPtr& ctx, nfs::Conn& conn,
                         const nfs::MountRequest& req) override;
  std::vector<uint8_t> ToHandle(nfs::FileSystem& fs, const std::vector<std::string>& path) override;

  const nfsSession& session() const { return sess_; }
  // The handle of a file id (for tests and tools).
  std::vector<uint8_t> handleOf(uint64_t id) const;

 private:
  Result<uint64_t> lookup(const std::string& path);
  Error forgotten(uint64_t id);

  std::shared_ptr<nfsFS> fs_;
  nfsIDs& ids_;
  const nfsSession sess_;
  mountGate* gate_;
  const ownerListener* listener_;
};

}  // namespace lv::nfsfe
