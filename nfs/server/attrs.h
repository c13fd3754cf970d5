// File attributes as NFS version 3 sends them (fattr3, wcc_attr, post_op_attr, wcc_data) and the
// settable attributes it receives (sattr3), with how they are applied to a path.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/error.h"
#include "nfs/server/filesystem.h"
#include "nfs/server/xdr.h"

namespace lv::nfs {

// ftype3
enum : uint32_t { NF3REG = 1, NF3DIR = 2, NF3BLK = 3, NF3CHR = 4, NF3LNK = 5, NF3SOCK = 6,
                  NF3FIFO = 7 };

struct NFSTime {
  uint32_t Seconds = 0;
  uint32_t Nseconds = 0;
  bool operator==(const NFSTime&) const = default;
};
NFSTime ToNFSTime(Time t);
Time FromNFSTime(NFSTime t);

struct FileAttribute {
  uint32_t Type = NF3REG;
  uint32_t FileMode = 0;
  uint32_t Nlink = 1;
  uint32_t UID = 0;
  uint32_t GID = 0;
  uint64_t Filesize = 0;
  uint64_t Used = 0;
  uint32_t SpecData1 = 0, SpecData2 = 0;
  uint64_t FSID = 0;
  uint64_t Fileid = 0;
  NFSTime Atime, Mtime, Ctime;
  void write(Writer& w) const;
};

// 64-bit FNV-1 of the bytes.
uint64_t fnv1(std::string_view s);
FileAttribute ToFileAttribute(const StatInfo& info, const std::string& path);

struct FileCacheAttribute {
  uint64_t Filesize = 0;
  NFSTime Mtime, Ctime;
};
FileCacheAttribute ToCacheAttribute(const FileAttribute& a);

void WritePostOpAttrs(Writer& w, const std::optional<FileAttribute>& a);
void WriteWcc(Writer& w, const std::optional<FileCacheAttribute>& pre,
              const std::optional<FileAttribute>& post);

struct SetFileAttributes {
  std::optional<uint32_t> SetMode, SetUID, SetGID;
  std::optional<uint64_t> SetSize;
  std::optional<Time> SetAtime, SetMtime;
  bool any() const { return SetMode || SetUID || SetGID || SetSize || SetAtime || SetMtime; }
  // Applies the attributes to path; changer may be null. The mode goes to Chmod with its
  // permission bits and those of setID (SETATTR passes ModeSetID; a new entry gets none, so the
  // entry is made whether or not its file system holds them). A refusal with EPERM is
  // NFS3ERR_PERM, any other of the permission NFS3ERR_ACCES.
  Error Apply(Changer* changer, FileSystem& fs, const std::string& path,
              uint32_t setID = 0) const;
};
Result<SetFileAttributes> ReadSetFileAttributes(Reader& r);

}  // namespace lv::nfs
