// The Handler the server asks for mount decisions, file handles and file-system statistics.
// Called from several connections at once: implementations must be thread-safe.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"
#include "nfs/server/context.h"
#include "nfs/server/filesystem.h"
#include "nfs/server/rpc.h"

namespace lv::nfs {

class Conn;

// MOUNT MNT arguments.
struct MountRequest {
  CallHeader Header;
  std::string Dirpath;
};

// mountstat3 values (RFC 1813).
enum : uint32_t { MNT3_OK = 0, MNT3ERR_PERM = 1, MNT3ERR_NOENT = 2, MNT3ERR_IO = 5,
                  MNT3ERR_ACCES = 13, MNT3ERR_NOTDIR = 20, MNT3ERR_INVAL = 22,
                  MNT3ERR_NAMETOOLONG = 63, MNT3ERR_NOTSUPP = 10004,
                  MNT3ERR_SERVERFAULT = 10006 };

struct MountResult {
  uint32_t status = MNT3ERR_ACCES;
  FSPtr fs;
  std::vector<uint32_t> flavors;
};

struct HandleTarget {
  FSPtr fs;
  std::vector<std::string> path;  // components; empty = the root
};

// FSSTAT counters, in bytes and files.
struct FSStatRecord {
  uint64_t TotalSize = 0;
  uint64_t FreeSize = 0;
  uint64_t AvailableSize = 0;
  uint64_t TotalFiles = 0;
  uint64_t FreeFiles = 0;
  uint64_t AvailableFiles = 0;
};

class Handler {
 public:
  virtual ~Handler() = default;
  // The file system's Changer, or null.
  virtual Changer* Change(FileSystem& fs) = 0;
  virtual Error FSStat(const CtxPtr& ctx, FileSystem& fs, FSStatRecord& stat) = 0;
  virtual Result<HandleTarget> FromHandle(std::span<const uint8_t> handle) = 0;
  virtual int64_t HandleLimit() = 0;
  virtual Error InvalidateHandle(FileSystem& fs, std::span<const uint8_t> handle) = 0;
  virtual MountResult Mount(const CtxPtr& ctx, Conn& conn, const MountRequest& req) = 0;
  virtual std::vector<uint8_t> ToHandle(FileSystem& fs, const std::vector<std::string>& path) = 0;
};

}  // namespace lv::nfs
