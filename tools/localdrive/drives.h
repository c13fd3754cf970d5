// The drives the service keeps: entries, versions and chunk records in one SQLite database
// (WAL mode) under the data directory, chunk bytes in ChunkFiles. Every change runs as one
// write transaction under the writer lock and, once committed, is announced through the change
// callback (still under that lock, so announcements keep commit order). Reads use a small pool
// of read connections and never wait for writers. All methods are thread-safe.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "tools/localdrive/chunk_files.h"
#include "tools/localdrive/epoch_gate.h"
#include "tools/localdrive/piece_refs.h"
#include "tools/localdrive/sqlite.h"

namespace lv::localdrive {

// Small inline contents travel with listings; larger ones are fetched with "read".
inline constexpr int64_t kListDataMax = 4096;
inline constexpr int64_t kInlineMergeMax = 65536;
inline constexpr int kHistoryKeep = 20;

struct Entry {
  int64_t id = 0;
  std::string parent, name;  // root: "", ""
  std::string kind = "f";
  uint32_t mode = 0644;
  int64_t size = 0;          // device number for "c" and "b"
  int64_t version = 0;
  std::string hash;
  bool inl = false;
  std::string data;          // inline content or link target
  std::vector<std::pair<std::string, int64_t>> chunks;  // (hash part of the key, size)
  int64_t mtime = 0, ctime = 0, atime = 0;
  std::string owner;         // key id of the key that made it

  std::string path() const;
};

struct DriveInfo {
  int64_t id = 0;
  std::string name;
  bool encrypted = false;
  int64_t epoch = 0;
  bool serverHolds = false;
  nlohmann::json envelopes = nlohmann::json::object();  // fingerprint -> envelope
};

struct Event {
  std::string type, path, to;
  bool dir = false;
};

// What a change or a lookup came to: status 200, or a refusal with the service's error name.
struct Outcome {
  int status = 200;
  std::string err;
  std::vector<std::string> missing;  // hash parts of absent chunk keys
  Entry e;
  bool merged = false;
  int64_t saved = 0, overwrote = 0;

  bool ok() const { return status == 200; }
  static Outcome fail(int status, std::string err) {
    Outcome o;
    o.status = status;
    o.err = std::move(err);
    return o;
  }
};

struct SaveArgs {
  std::string path;
  std::optional<int64_t> mtime, ctime, atime, ifVersion;
  std::optional<uint32_t> mode;
  bool merge = false, replace = false;
  bool inl = true;
  std::string data;      // inline content
  std::string hash;      // identity of the content (filled by the caller for inline content)
  int64_t size = 0;      // chunked: total
  std::vector<std::pair<std::string, int64_t>> chunks;
  std::string owner;
};

// The re-key marker: the keys tool's progress file at the root; no device reads it, and a
// re-key leaves it and what lies below it as they are.
inline constexpr const char* kRekeyMarker = "/.lkvd-rekey";
bool underRekeyMarker(const Entry& e);

// One entry as the keys tool moves it to a new drive key: the stored state it was made from,
// checked when the moves are applied, and its names and content under the new key.
struct RekeyMove {
  int64_t id = 0, version = 0;
  std::string parent, name;  // as stored when the tool read it
  bool keep = false;         // unreadable under the old key: left as it is
  bool drop = false;         // unreadable under the old key: removed with its history
  std::string toParent, toName;
  std::string hash;          // inline file: its content's hash under the new key
  std::string data;          // inline content or link target under the new key
  Pieces chunks;             // chunked file: its pieces under the new key, already stored
};

class Drives {
 public:
  Drives() = default;
  ~Drives();
  Drives(const Drives&) = delete;
  Drives& operator=(const Drives&) = delete;

  using ChangeFn = std::function<void(int64_t drive, const std::vector<Event>&)>;

  // Opens (creating) <dataDir>/drive.db and <dataDir>/chunks; makes the drive "main".
  Error open(const std::string& dataDir, int64_t defaultQuota);
  void onChange(ChangeFn fn) { change_ = std::move(fn); }
  const ChunkFiles& chunkFiles() const { return files_; }

  // The drive of that name, made on first use; nullptr on a database failure.
  std::shared_ptr<const DriveInfo> drive(const std::string& name);

  Outcome stat(const DriveInfo& d, const std::string& path);
  Outcome list(const DriveInfo& d, const std::string& path, const std::string& cursor, int limit,
               std::vector<Entry>* out, std::string* next);
  // Entries below root grouped by parent (parents in byte order, names in byte order), after
  // the (parent, name) position `after`; `next` is empty on the last page.
  Outcome tree(const DriveInfo& d, const std::string& root,
               const std::optional<std::pair<std::string, std::string>>& after, int limit,
               std::vector<Entry>* out, std::vector<std::string>* next);
  // Content of a file or target of a link (chunked content up to maxBytes, else EINVAL).
  Outcome read(const DriveInfo& d, const std::string& path, bool inlineOnly, int64_t maxBytes,
               std::string* content);
  // Inline files among paths, in order, until their data passes maxBytes.
  void readMany(const DriveInfo& d, const std::vector<std::string>& paths, int64_t maxBytes,
                std::vector<Entry>* out);

  Outcome mkdir(const DriveInfo& d, const std::string& path, std::optional<uint32_t> mode,
                const std::string& owner);
  Outcome symlink(const DriveInfo& d, const std::string& path, const std::string& target,
                  std::optional<int64_t> mtime, std::optional<int64_t> ctime,
                  const std::string& owner);
  Outcome mknod(const DriveInfo& d, const std::string& path, const std::string& kind,
                std::optional<uint32_t> mode, int64_t rdev, const std::string& owner);
  Outcome attr(const DriveInfo& d, const std::string& path, std::optional<uint32_t> mode,
               std::optional<int64_t> mtime, std::optional<int64_t> atime,
               std::optional<int64_t> ctime);
  Outcome rm(const DriveInfo& d, const std::string& path, bool dir);
  Outcome mv(const DriveInfo& d, const std::string& from, const std::string& to,
             std::optional<int64_t> ctime);
  // A file save ("commit" item or "write"); checks chunks, versions, merge and quota.
  Outcome save(const DriveInfo& d, const SaveArgs& a);

  // Size of a stored chunk, -1 when the drive has none of that hash.
  int64_t chunkSize(const DriveInfo& d, const std::string& hex);
  // Stores a chunk unless present; *stored tells which. Refuses over the quota (429 EQUOTA) and
  // on a full disk (507 ENOSPC). A piece stays while an entry or a kept version lists it; one
  // that nothing lists any more is removed.
  Outcome putChunk(const DriveInfo& d, const std::string& hex, const std::string& bytes,
                   bool* stored);
  // The same for bytes already written and hashed by ChunkFiles::stageHashing; the staged file
  // is either renamed into place or removed.
  Outcome putStaged(const DriveInfo& d, const ChunkFiles::Staged& st, int64_t size, bool* stored);

  std::pair<int64_t, int64_t> usage(const DriveInfo& d);  // (bytes used, limit)
  Error setQuota(const std::string& drive, int64_t limit);
  Error setE2ee(const std::string& drive, const nlohmann::json& settings);
  // The next successful save of path answers "merged" or "overwrote".
  void forceNext(int64_t drive, const std::string& path, const std::string& answer);

  // Held shared by every request checked against a drive-key number, alone by applyRekey.
  EpochGate& gate() { return gate_; }
  // Entries with an id above `after`, in id order, with their data, until limit entries or
  // maxBytes of data; neither the root nor the re-key marker.
  std::vector<Entry> entriesAfter(const DriveInfo& d, int64_t after, int limit, int64_t maxBytes);
  // A stored piece, whole; ENOENT when the drive has none of that hash.
  Error readChunk(const DriveInfo& d, const std::string& hex, std::string* out);
  // In one transaction: every entry moved as moves say, the history of each dropped (it holds
  // content under the old key), and the drive's end-to-end settings replaced. Or nothing, with
  // the entries the moves do not cover as they now stand in *stale (changed or made since,
  // or listing a piece the drive lacks).
  Outcome applyRekey(const DriveInfo& d, const std::map<int64_t, RekeyMove>& moves,
                     const nlohmann::json& settings, std::vector<int64_t>* stale);

 private:
  struct ReadConn {
    std::mutex mu;  // guards db
    Db db;
  };
  class ReadLease;
  ReadLease lease();
  std::shared_ptr<const DriveInfo> loadDrive(Db& db, const std::string& name);
  int64_t nextVersion(Db& db, int64_t drive);
  void announce(int64_t drive, const std::vector<Event>& ev);
  int64_t limitOf(Db& db, int64_t drive);
  Outcome create(const DriveInfo& d, Entry e, const std::string& type);
  // Removes the files of the pieces a committed transaction freed; the caller holds wmu_.
  void release(int64_t drive, const PieceRefs& refs);

  std::string dataDir_;
  int64_t defaultQuota_ = 0;
  ChunkFiles files_;
  ChangeFn change_;

  std::mutex wmu_;  // guards wdb_ and every write transaction; announcements run under it
  Db wdb_;
  std::vector<std::unique_ptr<ReadConn>> readers_;

  // Copies the write-ahead log back into the database off the request path: a checkpoint
  // syncs the disk, which under a stream of chunk writes takes long enough to stall every
  // write transaction behind wmu_.
  void checkpoints(std::string file);
  std::mutex ckMu_;  // guards ckStop_
  std::condition_variable ckWake_;
  bool ckStop_ = false;
  std::thread ckThread_;
  std::atomic<unsigned> nextReader_{0};

  EpochGate gate_;
  std::mutex infoMu_;  // guards infos_, forced_
  std::map<std::string, std::shared_ptr<const DriveInfo>> infos_;
  std::map<std::pair<int64_t, std::string>, std::string> forced_;
};

}  // namespace lv::localdrive
