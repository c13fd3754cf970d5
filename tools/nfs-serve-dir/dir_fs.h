// A FileSystem and Handler over one local directory, for trying and testing the NFS server alone.
// Every path is resolved beneath the directory (openat2 with RESOLVE_BENEATH), so neither ".."
// nor a symbolic link leads a client outside it. Handles are 8-byte ids from a table kept in
// memory for the life of the process. Exports "/" only.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "nfs/server/filesystem.h"
#include "nfs/server/handler.h"

namespace lv::nfsdir {

// Clean slash-separated absolute path of the components ("/" for none).
std::string cleanJoin(const std::vector<std::string>& parts);

class DirFS : public nfs::FileSystem, public nfs::WriterAt, public nfs::Committer,
              public nfs::Changer {
 public:
  static Result<std::shared_ptr<DirFS>> open(const std::string& dir);
  ~DirFS() override;

  std::string Join(const std::vector<std::string>& parts) override { return cleanJoin(parts); }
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
  nfs::IOResult WriteAt(const std::string& path, std::span<const uint8_t> data,
                        int64_t off) override;
  Error Commit(const std::string& path) override;
  Error Chmod(const std::string& path, uint32_t mode) override;
  Error Lchown(const std::string& path, uint32_t uid, uint32_t gid) override;
  Error Chtimes(const std::string& path, nfs::Time atime, nfs::Time mtime) override;

  int rootFd() const { return root_; }

 private:
  explicit DirFS(int root) : root_(root) {}
  // Opens the parent directory of path beneath the root; base gets the last component.
  Result<int> parent(const std::string& path, std::string& base);
  Result<int> openBeneath(const std::string& path, int flags, uint32_t mode);
  int root_;
};

class DirHandler : public nfs::Handler {
 public:
  explicit DirHandler(std::shared_ptr<DirFS> fs, int64_t handleLimit = 1 << 30)
      : fs_(std::move(fs)), limit_(handleLimit) {}

  nfs::Changer* Change(nfs::FileSystem& fs) override;
  Error FSStat(const nfs::CtxPtr& ctx, nfs::FileSystem& fs, nfs::FSStatRecord& s) override;
  Result<nfs::HandleTarget> FromHandle(std::span<const uint8_t> handle) override;
  int64_t HandleLimit() override { return limit_; }
  Error InvalidateHandle(nfs::FileSystem&, std::span<const uint8_t>) override { return {}; }
  nfs::MountResult Mount(const nfs::CtxPtr& ctx, nfs::Conn& conn,
                         const nfs::MountRequest& req) override;
  std::vector<uint8_t> ToHandle(nfs::FileSystem& fs, const std::vector<std::string>& path) override;

 private:
  std::shared_ptr<DirFS> fs_;
  int64_t limit_;
  std::mutex mu_;  // guards ids_, paths_
  std::map<std::string, uint64_t> ids_;
  std::map<uint64_t, std::vector<std::string>> paths_;
};

}  // namespace lv::nfsdir
