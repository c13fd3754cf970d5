// What the procedures share: argument decoding, resolving handles to paths, attributes after an
// operation, and writing a finished reply.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "nfs/server/attrs.h"
#include "nfs/server/errors.h"
#include "nfs/server/handler.h"
#include "nfs/server/server.h"

namespace lv::nfs {

constexpr uint64_t kMaxOpaque = 65536;
constexpr size_t kMaxName = 255;

// An XDR variable-length opaque of at most 65,536 bytes.
Result<std::vector<uint8_t>> readOpaque(Reader& r);

struct DirOpArgs {
  std::vector<uint8_t> handle;
  std::string name;
};
Result<DirOpArgs> readDirOpArgs(Reader& r);

// A decoding failure of the arguments answers NFS3ERR_INVAL.
inline Error invalidArgs(const Error& e) { return statusError(NFS3ERR_INVAL, e); }

struct Resolved {
  FSPtr fs;
  std::vector<std::string> comps;
  std::string path;
};
// Handler.FromHandle and FileSystem.Join; any failure answers NFS3ERR_STALE.
Result<Resolved> resolve(Handler& h, const std::vector<uint8_t>& handle);

std::vector<std::string> childOf(const std::vector<std::string>& comps, const std::string& name);

// Lstat for post-operation attributes; failures are logged and give none.
std::optional<FileAttribute> tryStat(FileSystem& fs, const std::string& path);

// Appends a finished reply; a failure to write it answers NFS3ERR_SERVERFAULT.
Error sendReply(response& w, const Writer& out);

// A name the client could use to step outside the directory it names.
bool isDotName(const std::string& name);
bool isBadName(const std::string& name);

void registerMountProcedures();
void registerNFSProcedures();

}  // namespace lv::nfs
