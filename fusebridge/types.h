// The plain records that travel between the bridge, its callers (the kernel binding, the NFS
// adapter) and the node layer: request context, attributes, entry/open replies, attribute changes,
// directory entries and file-system statistics. Results of operations are error numbers: 0 for
// success, a positive errno value otherwise.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <ctime>
#include <limits>
#include <memory>
#include <string>

namespace lv::fusebridge {

// Who sent a request. On the NFS route pid is 0.
struct Context {
  uint32_t uid = 0;
  uint32_t gid = 0;
  uint32_t pid = 0;
};

// An owner id the node layer leaves unset; the bridge replaces it by its default owner.
inline constexpr uint32_t kNoOwner = std::numeric_limits<uint32_t>::max();

// Kernel attributes of one inode. mode holds the file type bits and the permission bits; the
// bridge passes both on exactly as given (zero permission bits stay zero).
struct Attr {
  uint64_t ino = 0;
  uint32_t mode = 0;
  uint32_t nlink = 1;
  uint32_t uid = kNoOwner;
  uint32_t gid = kNoOwner;
  uint64_t rdev = 0;
  uint64_t size = 0;
  uint64_t blocks = 0;  // 512-byte units
  uint32_t blksize = 4096;
  timespec atime{};
  timespec mtime{};
  timespec ctime{};
};

// A cache time the node layer leaves unset; the bridge uses its configured ttl.
inline constexpr double kDefaultTimeout = -1;

struct AttrOut {
  Attr attr;
  double timeout = kDefaultTimeout;  // seconds
};

// What a caller of the raw interface learns about an inode it was handed (lookup, create, mkdir,
// mknod, symlink, readdirplus). Each such answer counts one lookup of the inode.
struct EntryParam {
  uint64_t ino = 0;
  uint64_t generation = 0;
  Attr attr;
  double entryTimeout = 0;  // seconds
  double attrTimeout = 0;
};

// Per-open state of the node layer; the bridge keeps it in its handle table and hands it back on
// every request that carries the file handle.
class FileHandle {
 public:
  virtual ~FileHandle() = default;
};

// Answer of open, create and opendir.
struct OpenOut {
  std::shared_ptr<FileHandle> handle;  // may be null
  bool directIo = false;               // the kernel must bypass its page cache for this open
  bool keepCache = false;              // the kernel may keep the page cache it holds
  bool cacheDir = false;               // opendir only: the kernel may cache the listing
  uint64_t fh = 0;                     // filled by the bridge: the file handle id
};

// Which fields of SetattrIn a setattr changes.
enum SetattrField : uint32_t {
  kSetMode = 1u << 0,
  kSetUid = 1u << 1,
  kSetGid = 1u << 2,
  kSetSize = 1u << 3,
  kSetAtime = 1u << 4,
  kSetMtime = 1u << 5,
  kSetAtimeNow = 1u << 6,  // set the access time to the current time (atime is unused)
  kSetMtimeNow = 1u << 7,
  kSetCtime = 1u << 8,
};

struct SetattrIn {
  uint32_t valid = 0;  // SetattrField bits
  uint32_t mode = 0;
  uint32_t uid = 0;
  uint32_t gid = 0;
  uint64_t size = 0;
  timespec atime{};
  timespec mtime{};
  timespec ctime{};
  uint64_t fh = 0;  // the file handle the change came with, 0 for none
};

// Rename flags as the kernel delivers them.
inline constexpr uint32_t kRenameNoReplace = 1;
inline constexpr uint32_t kRenameExchange = 2;

// One name of a directory listing; type holds the file type bits of a mode (S_IFDIR, ...).
struct DirEntry {
  std::string name;
  uint64_t ino = 0;
  uint32_t type = 0;
};

struct StatfsOut {
  uint32_t bsize = 4096;
  uint32_t frsize = 4096;
  uint64_t blocks = 0;
  uint64_t bfree = 0;
  uint64_t bavail = 0;
  uint64_t files = 0;
  uint64_t ffree = 0;
  uint32_t namemax = 255;
};

}  // namespace lv::fusebridge
