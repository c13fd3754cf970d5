// nodeFS: the node layer's share of the file-system core. It holds what every node reaches the
// drive, the caches and the options through, the write mode (write-back or write-through, chosen
// once), the inode tree with its root node, the inode numbers (alias table, temporary numbers),
// the conversion of entries into kernel attributes and the link policy of -symlinks. The
// directory cache itself lives in the metadata FS (md).
//
// Thread-safe. Its own mutexes (alias, link log) are leaves; rdSeen is guarded by md->mu. The
// objects it points at must outlive it; the tree and its nodes must not outlive it. Background
// tasks it starts (listing read-ahead, tree read-ahead) end before its destructor returns.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include <nlohmann/json_fwd.hpp>

#include "drive/meta.h"
#include "fsops/cdc.h"
#include "fsops/journal_port.h"
#include "fsops/usage.h"
#include "fsops/write_mode.h"
#include "fusebridge/tree.h"
#include "fusebridge/types.h"
#include "metadata/fs.h"
#include "metadata/tasks.h"

namespace lv {

class API;
class Batcher;
class Counters;
class DiskCache;
class contentReader;
class node;
class prefetcher;
class stageFile;
struct pieceHint;

struct nodeOptions {
  uint32_t uid = 0;  // owner of every entry shown
  uint32_t gid = 0;
  std::chrono::nanoseconds ttl = std::chrono::seconds(1);  // kernel cache time
  bool allLinks = false;     // -symlinks=all
  bool allowDev = false;     // -allow-devices
  bool lockBarrier = true;   // -lock-barrier
  bool exclAsync = true;     // -excl-async
  bool nfs = false;          // served over NFS instead of FUSE
  std::string stage;         // directory of spill files
};

struct nodeDeps {
  FS* md = nullptr;
  API* api = nullptr;
  Counters* cnt = nullptr;
  DiskCache* cache = nullptr;   // may be null
  contentReader* rd = nullptr;  // may be null: nothing can be read
  Batcher* batch = nullptr;
  nodeJournal* j = nullptr;     // null: write-back off (write-through)
  prefetcher* ahead = nullptr;  // null: no read-ahead
};

inline constexpr uint64_t kTmpInoBit = uint64_t(1) << 52;
inline constexpr size_t kNameMax = 255;
inline constexpr int64_t kFileMax = int64_t(1) << 36;  // largest file: 64 GiB
inline constexpr size_t kPieceUploads = 8;             // piece uploads in flight per save
// Top-level names the FUSE library keeps for itself (files hidden while open): never saved.
inline constexpr std::string_view kProbePrefix = ".fuse_hidden";

// The file type bits of a kind; unknown kinds are regular files.
uint32_t fileType(std::string_view kind);
// A link at linkPath with this target cannot leave the drive, judged from the text alone.
bool linkInside(std::string_view linkPath, std::string_view target);

class nodeFS {
 public:
  nodeFS(nodeDeps d, nodeOptions o);
  ~nodeFS();
  nodeFS(const nodeFS&) = delete;
  nodeFS& operator=(const nodeFS&) = delete;

  FS* const md;
  API* const api;
  Counters* const cnt;
  DiskCache* const cache;
  contentReader* const rd;
  Batcher* const batch;
  prefetcher* const ahead;
  const nodeOptions opt;
  usageCache usage;
  // The first statfs waits for the drive's usage instead of answering a made-up size.
  std::atomic<bool> usageAsked{false};
  const int64_t bornMs;  // when the mount started: the root's times

  // Write-back or write-through, chosen at construction: what the name and file operations do
  // with their changes.
  writeMode& mode() { return *mode_; }

  fusebridge::InodeTree& tree() { return *tree_; }
  node* root() const { return root_.get(); }

  // --- inode numbers ---
  uint64_t ino(const Meta& m);
  // From now on the drive entry `id` keeps the number the kernel already knows.
  void setAlias(int64_t id, uint64_t ino);
  // Tells f of every alias, those made so far first (the NFS route keeps them across restarts,
  // where the kernel's handles carry the numbers). f is called without any lock of this object.
  void onAlias(std::function<void(int64_t id, uint64_t ino)> f);
  // A fresh temporary number: bit 52 set over 52 random bits.
  static uint64_t tmpIno();

  // --- attributes and links ---
  fusebridge::Attr fill(const Meta& m);
  // The link policy: the entry at path as it is to be shown (links leaving the drive become
  // read-only files holding their target text). An error number when the target cannot be read.
  entryAns view(const std::string& path, MetaPtr m);

  // --- uploads ---
  // Completes a chunked save of size bytes read from r: hdr holds every field of the save but the
  // content "f", which this adds. Asks the drive which pieces it lacks, uploads only those (at
  // most 8 at once) and saves again. Piece uploads of a save that is not urgent wait while
  // urgent ones run. r must allow concurrent reads and stay unchanged meanwhile. When r is a
  // stage, pass it as stage too: it splits itself (see stageFile::split). A hint (when set)
  // gives earlier contents to cut r's from, and keeps the pieces of r's for later saves.
  Result<MetaPtr> uploadChunked(const std::string& path, nlohmann::json& hdr, readerAt& r,
                                int64_t size, bool urgent, stageFile* stage = nullptr,
                                const pieceHint* hint = nullptr);
  // Ends one urgent save; the last one lets the batches held back meanwhile go.
  void endUrgent();

  // Runs fn on a background task of the node layer.
  void go(std::function<void()> fn) { tasks_.go(std::move(fn)); }
  // Waits until every background task started so far has ended.
  void idle() { tasks_.wait(); }

  // Directories a program has listed (read-ahead). Guarded by md->mu.
  std::unordered_set<std::string> rdSeen;

 private:
  const std::unique_ptr<writeMode> mode_;
  std::mutex aliasMu_;  // guards alias_, aliasHook_
  std::unordered_map<int64_t, uint64_t> alias_;
  std::function<void(int64_t, uint64_t)> aliasHook_;
  std::mutex logMu_;  // guards linkLogged_
  std::unordered_set<std::string> linkLogged_;
  std::shared_ptr<node> root_;
  std::unique_ptr<fusebridge::InodeTree> tree_;
  taskGroup tasks_;  // last: background work ends before the rest goes
};

// The drive path of a child: "/" + name under the root, else dir + "/" + name.
std::string childPath(std::string_view dir, std::string_view name);

}  // namespace lv
