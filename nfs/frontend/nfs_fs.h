// nfsFS: the NFS server's file system over the node tree. Every operation becomes the raw
// request the kernel would send over FUSE, as the mount owner. NFS has no open or close, so the
// adapter keeps one write handle and one read handle per path, reuses them across calls and
// releases them after 3 s without use; the release is what makes a node persist its staged
// content. Every component it resolves is noted in the id table, so handles map back to paths.
//
// NFS has no FORGET either: the adapter holds one lookup of each node the client used and gives
// it back once the node has been idle as long as a handle (or at once when the node is removed),
// so the library's inode tree follows what the client uses, not everything it ever saw. A path
// whose nodes are all still in the tree resolves through the tree and one GETATTR of the last
// node, which also tells whether the drive still has that node at that path.
//
// Thread-safe. mu and heldMu each guard only their tables and are leaves: no request to the node
// layer is sent while either is held. The nodeFS must outlive the adapter; the destructor stops
// the reaper (the process itself never destroys it).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>

#include "fusebridge/raw.h"
#include "nfs/frontend/nfs_ids.h"
#include "nfs/server/filesystem.h"

namespace lv {
class nodeFS;
}

namespace lv::nfsfe {

inline constexpr uint32_t kPermMaskOwner = 0700;
inline constexpr uint32_t kPermMaskAll = 07777;
inline constexpr auto kIdleRelease = std::chrono::seconds(3);

struct nfsOpen {
  uint64_t id = 0;  // node id of the library
  uint64_t fh = 0;
  std::chrono::steady_clock::time_point used;
  uint64_t ver[3] = {0, 0, 0};  // size, mtime seconds, nanoseconds at a read-only open
};
using nfsOpenPtr = std::shared_ptr<nfsOpen>;

// One resolved path.
struct walked {
  uint64_t id = 0;
  fusebridge::Attr a;
};

struct nfsOptions {
  std::chrono::nanoseconds ttl = std::chrono::seconds(1);
  uint32_t permMask = kPermMaskOwner;  // kPermMaskAll with -nfs-other-perms
  std::chrono::milliseconds reapEvery{1000};
  std::chrono::milliseconds idle = kIdleRelease;
  std::chrono::milliseconds traceEvery{10000};
};

class nfsFS : public nfs::FileSystem,
              public nfs::WriterAt,
              public nfs::Committer,
              public nfs::Changer,
              public std::enable_shared_from_this<nfsFS> {
 public:
  nfsFS(nodeFS& f, nfsOptions o);
  ~nfsFS() override;

  // --- FileSystem ---
  std::string Join(const std::vector<std::string>& parts) override;
  Result<nfs::StatPtr> Lstat(const std::string& path) override;
  Result<nfs::StatPtr> Stat(const std::string& path) override { return Lstat(path); }
  Result<nfs::FilePtr> Open(const std::string& path) override;
  Result<nfs::FilePtr> OpenFile(const std::string& path, int flags, uint32_t perm) override;
  Result<nfs::FilePtr> Create(const std::string& path) override;
  Result<std::vector<nfs::StatPtr>> ReadDir(const std::string& path) override;
  Error MkdirAll(const std::string& path, uint32_t perm) override;
  Error Symlink(const std::string& target, const std::string& path) override;
  Result<std::string> Readlink(const std::string& path) override;
  Error Remove(const std::string& path) override;
  Error Rename(const std::string& from, const std::string& to) override;
  // --- WriterAt, Committer, Changer ---
  nfs::IOResult WriteAt(const std::string& path, std::span<const uint8_t> data,
                        int64_t off) override;
  Error Commit(const std::string& path) override;
  Error Chmod(const std::string& path, uint32_t mode) override;
  Error Lchown(const std::string& path, uint32_t uid, uint32_t gid) override;
  Error Chtimes(const std::string& path, nfs::Time atime, nfs::Time mtime) override;

  // The node id and attributes of a path, noting each component in the id table.
  Result<walked> walk(const std::string& path);
  // Releases every kept handle of the path and below ("/": all of them).
  void release(const std::string& path);
  // Logs the bytes read per path every 10 s.
  void traceReads();

  nfsIDs& ids() { return ids_; }
  fusebridge::RawFS& raw() { return raw_; }
  const fusebridge::Context& caller() const { return ctx_; }
  uint32_t permMask() const { return opt_.permMask; }
  size_t kept() const;  // handles in both tables, for tests
  size_t held() const;  // nodes whose lookup the adapter holds, for tests

  // --- used by nfsFile ---
  nfs::IOResult readAt(const std::string& path, uint64_t id, uint64_t fh, std::span<uint8_t> buf,
                       int64_t off);
  nfs::IOResult writeAt(uint64_t id, uint64_t fh, std::span<const uint8_t> data, int64_t off);
  Error setattr(const std::string& path, fusebridge::SetattrIn in);
  void sendRelease(uint64_t id, uint64_t fh);

 private:
  struct parentOf {
    uint64_t id = 0;
    uint64_t ino = 0;
    std::string name;
  };
  Result<parentOf> parent(const std::string& clean);
  // The path through the nodes the tree holds, checked by a GETATTR of the last; none when a
  // component is not in the tree, the adapter does not hold the last, or it is gone.
  std::optional<walked> known(const std::string& clean);
  // ino came in an answer that counted one lookup of it: the adapter keeps that lookup when it
  // holds none for ino yet, else gives it back at once. Notes the location in the id table.
  void hold(uint64_t ino, uint64_t parentIno, const std::string& name);
  // Gives back the lookup held for ino (a removed node: nothing will use it again).
  void drop(uint64_t ino);
  Result<nfsOpenPtr> writer(const std::string& clean);
  nfsOpenPtr keep(const std::string& clean, uint64_t id, uint64_t fh);
  nfs::FilePtr file(const std::string& clean, const nfsOpenPtr& h);
  void reap();
  void noteRead(const std::string& path, int64_t off, size_t n);

  nodeFS& f_;
  const nfsOptions opt_;
  fusebridge::RawFS raw_;
  const fusebridge::Context ctx_;
  nfsIDs ids_;

  mutable std::mutex mu_;  // guards open_, rd_
  std::map<std::string, nfsOpenPtr> open_;
  std::map<std::string, nfsOpenPtr> rd_;

  mutable std::mutex heldMu_;  // guards held_
  std::unordered_map<uint64_t, std::chrono::steady_clock::time_point> held_;  // ino -> last use

  struct readStat {
    int64_t bytes = 0;
    int64_t end = 0;
  };
  std::mutex traceMu_;  // guards trace_, traceOn_
  bool traceOn_ = false;
  std::map<std::string, readStat> trace_;

  std::mutex stopMu_;  // guards stop_
  std::condition_variable stopCv_;
  bool stop_ = false;
  std::thread reaper_;
  std::thread tracer_;
};

// The error of a failed request: its error number, with the system's text.
Error errnoError(int e);

}  // namespace lv::nfsfe
