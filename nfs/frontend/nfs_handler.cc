/*
 * Turns paths into signed handles and back for the NFS server, and answers mount requests.
 * ToHandle walks a path to its inode number and signs that; FromHandle checks the signature, asks
 * the id table for the path recorded under the number, and walks it again to see that the same
 * inode is still there. The table belongs to the nfsFS object and is shared with it, so an entry
 * forgotten here is gone for both. Mount weighs the export path first, then the connection's
 * standing and the gate.
 */
#include "nfs/frontend/nfs_handler.h"

#include <openssl/crypto.h>

#include <cerrno>

#include "base/log.h"
#include "nfs/frontend/paths.h"
#include "nfs/server/errors.h"

namespace lv::nfsfe {

namespace {

Error stale() { return nfs::statusError(nfs::NFS3ERR_STALE); }

}  // namespace

nfsHandler::nfsHandler(std::shared_ptr<nfsFS> fs, nfsSession sess, mountGate* gate,
                       const ownerListener* listener)
    : fs_(std::move(fs)), ids_(fs_->ids()), sess_(std::move(sess)), gate_(gate),
      listener_(listener) {}

// The recorded location is wrong for good (removed or replaced elsewhere): a later lookup of the
// file's new name records it again.
Error nfsHandler::forgotten(uint64_t id) {
  ids_.forget(id);
  return stale();
}

Result<uint64_t> nfsHandler::lookup(const std::string& path) {
  auto w = fs_->walk(path);
  if (!w) return w.err();
  // The root is 1 whatever inode the walk reports: the number at which FromHandle skips the table
  // and nfsIDs::path stops climbing.
  return cleanPath(path) == "/" ? uint64_t(1) : w->a.ino;
}

std::vector<uint8_t> nfsHandler::handleOf(uint64_t id) const {
  std::vector<uint8_t> body(12, 0);
  body[0] = kHandleKind;
  // Big-endian from byte 4, as FromHandle reads it back: id 258 puts 1 in byte 10 and 2 in byte
  // 11.
  for (int i = 0; i < 8; i++) body[4 + i] = static_cast<uint8_t>(id >> (56 - 8 * i));
  return sess_.sign(body);
}

std::vector<uint8_t> nfsHandler::ToHandle(nfs::FileSystem&, const std::vector<std::string>& path) {
  std::string p = "/";
  for (size_t i = 0; i < path.size(); i++) p += (i ? "/" : "") + path[i];
  auto id = lookup(cleanPath(p));
  // The id table never takes 0, so a handle made for a failed walk comes back STALE.
  return handleOf(id ? *id : 0);
}

Result<nfs::HandleTarget> nfsHandler::FromHandle(std::span<const uint8_t> handle) {
  auto body = sess_.check(handle);
  if (!body || handle.size() != kHandleLen || handle[0] != kHandleKind) return stale();
  if (isBurned(gate_)) return stale();
  uint64_t id = 0;
  for (int i = 0; i < 8; i++) id = id << 8 | (*body)[4 + i];
  if (id == 1) return nfs::HandleTarget{fs_, {}};
  auto p = ids_.path(id);
  if (!p) return stale();
  auto got = lookup(*p);
  if (got) {
    if (*got != id) return forgotten(id);
  } else {
    int e = got.err().errnum();
    if (e == ENOENT || e == ENOTDIR) return forgotten(id);
    // Any other failure (the drive unreachable, say): the recorded path is trusted.
  }
  return nfs::HandleTarget{fs_, components(*p)};
}

Error nfsHandler::FSStat(const nfs::CtxPtr&, nfs::FileSystem&, nfs::FSStatRecord& s) {
  fusebridge::StatfsOut st;
  fs_->raw().statfs(fs_->caller(), 1, &st);
  // A block size of 0 would turn the three byte totals below into 0.
  const uint64_t bs = st.bsize ? st.bsize : 4096;
  s.TotalSize = st.blocks * bs;
  s.FreeSize = st.bfree * bs;
  s.AvailableSize = st.bavail * bs;
  s.TotalFiles = st.files;
  s.FreeFiles = s.AvailableFiles = st.ffree;
  return {};
}

nfs::MountResult nfsHandler::Mount(const nfs::CtxPtr&, nfs::Conn& conn,
                                   const nfs::MountRequest& req) {
  nfs::MountResult res;
  const std::string& want = sess_.exportPath;
  // Lengths are compared first because CRYPTO_memcmp reads want.size() bytes from both sides.
  const bool match = req.Dirpath.size() == want.size() &&
                     CRYPTO_memcmp(req.Dirpath.data(), want.data(), want.size()) == 0;
  if (!match) {
    logf("nfs: refused a mount of %q", req.Dirpath);
    res.status = nfs::MNT3ERR_ACCES;
    return res;
  }
  if (listener_ && listener_->unlisted(conn.fd())) {
    auto v = gate_ ? gate_->admit(reinterpret_cast<uintptr_t>(&conn))
                   : mountGate::verdict{false, "no mount gate"};
    if (!v.admitted) {
      logf("mount-diag: refused unlisted mount (%s)", v.reason);
      res.status = nfs::MNT3ERR_ACCES;
      return res;
    }
    logf("mount-diag: admitted unlisted mount (%s)", v.reason);
  }
  res.status = nfs::MNT3_OK;
  res.fs = fs_;
  res.flavors = {1};
  return res;
}

}  // namespace lv::nfsfe
