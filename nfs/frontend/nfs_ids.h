// The NFS session (the handle key, the export path a mount must name, the owner) and the
// persistent id table that turns an inode number back into a path after a restart.
//
// nfsIDs is thread-safe; its mutex is a leaf and also serialises the appends to the id file.
// A session never changes once the handler is built, so sign, check and authorize only read it.
#pragma once

#include <array>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "nfs/server/rpc.h"

namespace lv::nfsfe {

// The name a mount point gives its export: its last component trimmed, or "larkVault".
std::string nfsExportName(const std::string& mountPoint);

struct nfsSession {
  std::array<uint8_t, 32> secret{};
  std::string exportPath;  // "/" + 24 hex digits + "/" + export name
  uint32_t owner = 0;

  // Body followed by the first 16 bytes of HMAC-SHA256(secret, body).
  std::vector<uint8_t> sign(std::span<const uint8_t> body) const;
  // The body of a handle this session signed; nullopt when it is not one.
  std::optional<std::vector<uint8_t>> check(std::span<const uint8_t> handle) const;
  // Replaces the file with the session line, mode 0600.
  Error save(const std::string& file) const;
  // NULL procedures and MOUNT pass; everything else needs AUTH_SYS of the owner or root.
  bool authorize(const nfs::CallHeader& h) const;
  // AUTH_SYS of another user: served as a caller without permissions, as a server that checks
  // them would serve a user other than the owner of 0700 entries.
  bool anonymous(const nfs::CallHeader& h) const;
};

nfsSession newNFSSession(uint32_t owner, const std::string& mountPoint);
std::optional<nfsSession> loadNFSSession(const std::string& file, uint32_t owner);

struct nfsLoc {
  uint64_t dir = 0;  // 1 for the root
  std::string name;
};

class nfsIDs {
 public:
  nfsIDs() = default;
  ~nfsIDs();
  nfsIDs(const nfsIDs&) = delete;
  nfsIDs& operator=(const nfsIDs&) = delete;

  void note(uint64_t ino, uint64_t parent, const std::string& name);
  // The inode number ino is the one the drive entry id keeps (a file made here before it had
  // an id); kept while ino has a location.
  void alias(uint64_t ino, int64_t id);
  // Forgets the inode's location and alias.
  void forget(uint64_t ino);
  // Every alias of an inode with a location, as (drive id, inode number).
  std::vector<std::pair<int64_t, uint64_t>> aliases() const;
  std::optional<std::string> path(uint64_t ino) const;
  // Reads an id file into the table (a missing file is an empty one).
  void load(const std::string& file);
  // Rewrites the file from the table and keeps it open for appends. Once the appends make the
  // file more than twice as long as the table needs (and 1,024 lines over), it is rewritten
  // again, so it follows the table as entries are forgotten.
  Error open(const std::string& file);
  size_t size() const;
  size_t fileLines() const;  // lines in the file now, for tests

 private:
  void append(const std::string& line);  // mu held
  Error rewrite();                        // mu held

  mutable std::mutex mu;  // guards loc, aka, log, file_, lines
  std::unordered_map<uint64_t, nfsLoc> loc;
  std::unordered_map<uint64_t, int64_t> aka;  // inode number -> drive id
  int log = -1;
  std::string file_;  // the file open as log
  size_t lines = 0;  // lines in it
};

// One line of the id file: inode, parent (0: forgotten) and name.
std::string idLine(uint64_t ino, uint64_t parent, const std::string& name);
struct idRecord {
  uint64_t ino = 0;
  uint64_t parent = 0;
  std::string name;
};
std::optional<idRecord> parseIdLine(std::string_view line);
// An alias line: inode, " = ", drive id (readers that know only id lines skip it).
std::string aliasLine(uint64_t ino, int64_t id);
std::optional<std::pair<uint64_t, int64_t>> parseAliasLine(std::string_view line);

}  // namespace lv::nfsfe
