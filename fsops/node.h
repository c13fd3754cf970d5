// node: one inode of the mounted tree. The bridge's bookkeeping (number, type, parent, name,
// children, lookup counts) is embedded; the fields below follow the drive entry the node shows and
// the local state of a file being written.
//
// Lock order: a node's mu, then FS::mu, then the journal's. Operations resolve paths before they
// take mu and never take a node's mu while holding FS::mu. Every field after mu is guarded by mu.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "drive/meta.h"
#include "fsops/nodefs.h"
#include "fsops/stage.h"
#include "fusebridge/node.h"
#include "metadata/listing.h"

namespace lv {

// The per-open state of a file (a read handle holds the entry its open saw).
struct fileHandle : fusebridge::FileHandle {
  bool write = false;
  MetaPtr m;
  std::atomic<int64_t> lastEnd{0};  // end of the previous read of this open
};

class node : public fusebridge::Node {
 public:
  explicit node(nodeFS* f) : f(f) {}

  nodeFS* const f;
  std::mutex mu;
  std::unique_ptr<stageFile> stage;
  int refs = 0;
  bool dirty = false;
  bool created = false;
  bool excl = false;
  bool unlinked = false;
  std::optional<uint32_t> pendMode;
  std::optional<int64_t> pendMtime;
  std::optional<int64_t> pendAtime;
  int64_t pendCtime = 0;
  int64_t lastVer = 0;
  std::string lastKey;
  std::chrono::steady_clock::time_point changedAt{};  // epoch: never changed
  int64_t base = 0;
  MetaPtr meta;
  uint32_t wpid = 0;
  std::weak_ptr<const Listing> linksOf;  // the listing `links` was counted in, at linksGen
  uint64_t linksGen = 0;
  uint32_t links = 0;

  // The node's drive path: "/" for the root, "" when no longer reachable.
  std::string drivePath() const;

  // --- kernel operations ---
  int Lookup(const fusebridge::Context& c, std::string_view name,
             fusebridge::EntryOut* out) override;
  int Getattr(const fusebridge::Context& c, fusebridge::FileHandle* h,
              fusebridge::AttrOut* out) override;
  int Statfs(const fusebridge::Context& c, fusebridge::StatfsOut* out) override;
  int Readdir(const fusebridge::Context& c, fusebridge::FileHandle* h,
              std::vector<fusebridge::DirEntry>* out) override;
  int Mkdir(const fusebridge::Context& c, std::string_view name, uint32_t mode,
            fusebridge::EntryOut* out) override;
  int Rmdir(const fusebridge::Context& c, std::string_view name) override;
  int Unlink(const fusebridge::Context& c, std::string_view name) override;
  int Rename(const fusebridge::Context& c, std::string_view name, fusebridge::Node* newParent,
             std::string_view newName, uint32_t flags) override;
  int Symlink(const fusebridge::Context& c, std::string_view target, std::string_view name,
              fusebridge::EntryOut* out) override;
  int Mknod(const fusebridge::Context& c, std::string_view name, uint32_t mode, uint64_t rdev,
            fusebridge::EntryOut* out) override;
  int Readlink(const fusebridge::Context& c, std::string* target) override;
  // Files.
  int Create(const fusebridge::Context& c, std::string_view name, int flags, uint32_t mode,
             fusebridge::EntryOut* entry, fusebridge::OpenOut* out) override;
  int Open(const fusebridge::Context& c, int flags, fusebridge::OpenOut* out) override;
  int Read(const fusebridge::Context& c, fusebridge::FileHandle* h, char* buf, size_t size,
           int64_t off, size_t* n) override;
  int Write(const fusebridge::Context& c, fusebridge::FileHandle* h, const char* data,
            size_t size, int64_t off, size_t* n) override;
  int Flush(const fusebridge::Context& c, fusebridge::FileHandle* h) override;
  int Fsync(const fusebridge::Context& c, fusebridge::FileHandle* h, bool datasync) override;
  int Release(const fusebridge::Context& c, fusebridge::FileHandle* h) override;
  int Setattr(const fusebridge::Context& c, fusebridge::FileHandle* h,
              const fusebridge::SetattrIn& in, fusebridge::AttrOut* out) override;
  int Getxattr(const fusebridge::Context& c, std::string_view name, std::string* value) override;

  // --- the node layer's own operations ---
  // The entry the node's path names now, as this node should see it.
  entryAns current();
  // The child inode for an entry, attributes filled into out; EIO for an entry whose number
  // cannot be a child's.
  // path is the entry's drive path (m->Path when empty).
  int newChild(const MetaPtr& m, fusebridge::EntryOut* out, const std::string& path = {});
  // A directory's link count: 2 and one for each subdirectory, counted once its listing at path
  // is cached (2 until then). mu not held.
  uint32_t dirLinks(const std::string& path);
  // Notes the content key of a regular file's entry. mu held.
  void seen(const Meta& m);
  // The entry of a file being written, from its stage. mu held, stage open.
  MetaPtr localMeta();
  // The last entry seen is a link shown as a file.
  bool linkFile();
  // Marks the node of the child called name, when it has one, as removed. mu not held.
  void markUnlinked(std::string_view name);

  // --- writing; mu held for each ---
  // Attaches a stage (a new one loaded with the current content unless truncating, or the one
  // already there). 0 or an error number.
  int openStage(bool truncate);
  // Saves the stage when dirty: into the journal (made durable there too when asked), or
  // straight to the drive.
  int persist(bool durable = false);
  // The direct save of the stage to the drive.
  int upload();
  // Drops the stage.
  void closeStage();
  // The file's name may never be saved (removed, the root, a name the library keeps).
  bool neverSaved(const std::string& path);
  // Tells the kernel to forget the attributes it holds for this node.
  void dropAttrs();
};

}  // namespace lv
