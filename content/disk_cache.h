// The on-disk content cache: immutable entry files named after what they hold, kept under a size
// limit with least-recently-used eviction. Because a name identifies its content, an entry never
// goes stale. The cache also leaves its disk a floor of free space (cacheDiskFloor), evicting
// below its limit when others fill the disk. Contents no listed file uses any more (the file was
// saved again or removed) are evicted before anything in use. Disk errors are swallowed: a failed
// store leaves no entry, a failed read reports failure and the caller fetches from the drive.
//
// Entry names: "c_" + chunk hash (one whole piece), "i_" + content hash (a whole non-chunked
// content), "b<n>_c_<hash>" (128 KiB block n of a piece). The entry called name lives in
// dir/<last two characters of name>/name.
//
// Any thread may call any method. mu is a leaf lock, held only for index updates, the rename of a
// stored file into place and eviction; the disk's free space is asked outside it, at most once a
// second, and followed in between by what the cache itself stores and deletes. The files of the
// kKeptFiles entries read last, and not to their end, stay open, so that reading a piece in
// small steps opens it once; an entry that goes takes its open file with it.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

#include <sys/types.h>

#include "base/error.h"
#include "drive/meta.h"
#include "metadata/seams.h"

namespace lv {

// Entry files the cache keeps open between reads: a few pieces read side by side, and the blocks
// of random reads around them.
inline constexpr size_t kKeptFiles = 16;

// An entry's file kept open for its next reads; closed once the cache lets go of it and the last
// read of it ends.
struct keptFile {
  explicit keptFile(int f) : fd(f) {}
  ~keptFile();
  keptFile(const keptFile&) = delete;
  keptFile& operator=(const keptFile&) = delete;
  const int fd;
};

// One cache entry.
struct ce {
  std::string name;
  int64_t size = 0;
  bool spare = false;  // on the spare list: no listed file uses it
};

// The size of the cache's disk and its free bytes (those an unprivileged writer may use).
struct diskSpace {
  int64_t total = 0;
  int64_t free = 0;
};
// Asks the disk that holds dir; empty when it cannot tell.
using spaceProbe = std::function<std::optional<diskSpace>(const std::string& dir)>;

struct cacheOptions {
  // Free bytes to leave on the disk; below 0: cacheDiskFloor of the disk's size.
  int64_t floor = -1;
  spaceProbe space;  // empty: statvfs
};

class DiskCache final : public contentUse {
 public:
  // Whether the entry is indexed; a present entry becomes the most recently used.
  bool has(std::string_view name);
  // Reads up to buf.size() bytes at off. Empty on failure (not indexed, file gone, I/O error);
  // a read at or beyond the end yields 0 bytes. An entry whose file is not the size it was stored
  // with, or not size when the caller knows it (>= 0), is damaged: it is dropped, so that the
  // caller fetches it again, and the read fails.
  std::optional<size_t> readAt(std::string_view name, std::span<char> buf, int64_t off,
                               int64_t size = -1);
  // Stores the entry unless it is already there. Never fails visibly.
  void put(std::string_view name, std::string_view data);
  // put in two steps, so that the file can be written while the content is still on its way
  // elsewhere: stage writes it under a temporary name, returned (empty when the entry is there
  // already or the write failed); commit turns that file into the entry; discard removes it.
  // eachSlice, when given, sees the data slice by slice just before each is written, so that a
  // check of the bytes needs no pass of its own over them.
  std::string stage(std::string_view name, std::string_view data,
                    const std::function<void(std::string_view)>& eachSlice = nullptr);
  void commit(std::string_view name, const std::string& tmp, int64_t size);
  void discard(const std::string& tmp);

  // The entries only was names become spare, evicted before any other; those now names are in
  // use again. Takes only mu.
  void replaced(const Meta& was, const Meta* now) override;
  // Whether the entry is indexed and spare (for tests).
  bool isSpare(std::string_view name);

  // The file that holds (or would hold) the entry.
  std::string filePath(std::string_view name) const;
  int64_t usedBytes();
  size_t entryCount();

  const std::string dir;
  const int64_t max;

 private:
  friend Result<std::unique_ptr<DiskCache>> newDiskCache(const std::string&, int64_t,
                                                          cacheOptions);
  DiskCache(std::string d, int64_t limit, cacheOptions o)
      : dir(std::move(d)), max(limit), opt_(std::move(o)) {}
  // Asks the disk for its free space when the last answer is a second old. Without mu.
  void lookAtDisk(bool now = false);
  // Requires mu. Evicts down to max, and further while the disk has less than its floor free
  // with room for incoming bytes about to be written.
  void evict(int64_t incoming = 0);
  // Requires mu. Forgets the entry at it and deletes its file.
  void dropLocked(std::list<ce>::iterator it);
  // Requires mu. Moves the indexed entry name to the front of lru (spare false) or spare.
  void place(std::string_view name, bool toSpare);
  // Indexed size of name (now the most recently used); empty when not indexed.
  std::optional<int64_t> touch(std::string_view name);
  struct touched {
    int64_t size;
    uint64_t drops;                  // drops_ then
    std::shared_ptr<keptFile> file;  // the entry's kept file, if any
  };
  // touch, with what readAt needs of the entry.
  std::optional<touched> touchForRead(std::string_view name);
  // Forgets name and deletes its file, unless the file was replaced since it was opened as ino.
  void drop(std::string_view name, ino_t ino);
  // Keeps f as the file of the entry name, unless an entry went since drops_ was drops (it may
  // have been this one, and f the file it had); the least recently read kept file makes room.
  void keep(std::string_view name, uint64_t drops, std::shared_ptr<keptFile> f);
  // Lets go of the entry's kept file if it is still f.
  void forget(std::string_view name, const std::shared_ptr<keptFile>& f);
  // Requires mu. Counts an entry gone and lets go of its kept file; returns that file, so that
  // it is closed once mu is let go.
  std::shared_ptr<keptFile> goneLocked(std::string_view name);

  struct strHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };

  const cacheOptions opt_;

  std::mutex mu;
  std::list<ce> lru;    // guarded by mu; entries in use, most recently used at the front
  std::list<ce> spare;  // guarded by mu; entries no listed file uses, most recently spared first
  std::unordered_map<std::string, std::list<ce>::iterator, strHash, std::equal_to<>>
      idx;            // guarded by mu; into lru or spare
  int64_t bytes = 0;  // guarded by mu; sum of the indexed sizes
  // Files of indexed entries kept open, guarded by mu; an empty name marks a free slot.
  struct keptSlot {
    std::string name;
    std::shared_ptr<keptFile> file;
    uint64_t readAt = 0;  // reads_ at its last read
  };
  std::array<keptSlot, kKeptFiles> kept_;
  uint64_t reads_ = 0;  // guarded by mu; reads through kept files so far
  uint64_t drops_ = 0;  // guarded by mu; entries forgotten so far
  bool floorLogged = false;  // guarded by mu
  // The disk as last seen, guarded by mu: its free bytes then (below 0: never seen), the floor
  // kept there, the cache's bytes at that moment, and when.
  int64_t diskFree_ = -1;
  int64_t floor_ = 0;
  int64_t bytesAtLook_ = 0;
  std::chrono::steady_clock::time_point lookedAt_{};
  bool looking_ = false;  // guarded by mu; one thread asks the disk at a time
  // Subdirectories known to exist, by the two characters that name them: a store makes its own
  // only once.
  std::array<std::atomic<bool>, 65536> made_{};
};

// Free space the cache leaves on its disk: the larger of 1 GiB and 5 % of the disk, but at most
// a quarter of a disk too small for that.
int64_t cacheDiskFloor(int64_t diskBytes);

// Creates dir (0700, with parents), drops leftover ".tmp" files, indexes the rest by modification
// time (the newest becomes the most recently used) and evicts down to limit and the disk's floor.
// Fails only when the directory cannot be made.
Result<std::unique_ptr<DiskCache>> newDiskCache(const std::string& dir, int64_t limit,
                                                cacheOptions o = {});

// Cache name of piece i of m's content, or of its whole content when m is inline or unchunked.
std::string contentName(const Meta& m, size_t i);
// Cache name of block n of the piece called piece.
std::string blockName(int64_t n, std::string_view piece);
// Names one version of a file's content. pendingSeq > 0 is the sequence number of the journal
// record that holds the content (m.pr); it wins over the drive's identity.
std::string contentKey(const Meta& m, int64_t pendingSeq = 0);

// A name that can safely become one path component: names come from hashes and chunk keys the
// drive sent, so "/" and NUL must not reach the file system.
bool validEntryName(std::string_view name);

}  // namespace lv
