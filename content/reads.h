// Reading a file's bytes: from a pending journal record, from the content cache, or from the
// drive ("read" for inline content, "chunk" for a whole piece or a block range), filling the cache
// on the way. Concurrent readers of the same missing content share one fetch through inflight.
//
// One contentReader per mount, shared by every thread. The caller holds no lock; FS::mu is taken
// only inside the pending-content hooks. The API, cache and counters must outlive the reader.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/error.h"
#include "content/disk_cache.h"
#include "drive/meta.h"
#include "metadata/fs.h"
#include "metadata/tasks.h"

namespace lv {

class API;
class Counters;
class prefetcher;

constexpr int64_t kBlock = 131'072;        // block of a large piece read at random
constexpr int64_t kRangeMin = 262'144;     // pieces above this size may be read in blocks
constexpr size_t kSeqAhead = 16;           // pieces fetched ahead of a sequential reader

// The journal's side of reading pending content (Meta::pr). Each method takes FS::mu itself
// where it reads FS state. Without a journal nothing is pending: see noPending.
struct pendingReads {
  virtual ~pendingReads() = default;
  struct renameSrc {
    bool isRename = false;  // the record is a pending rename
    MetaPtr src;            // the entry being renamed; null when the record has none
    std::string path;       // its source path, empty once the record has finished
  };
  virtual renameSrc renameSource(const jrec& r) = 0;
  // Bytes of a record held in memory; empty when the record has no content in memory.
  virtual std::optional<size_t> readMem(const jrec& r, std::span<char> buf, int64_t off) = 0;
  // Path of the record's data file; empty when its content lives in memory only.
  virtual std::string dataFile(const jrec& r) = 0;
  // The entry the drive returned when the record was uploaded; null when there is none yet.
  virtual MetaPtr uploaded(const jrec& r) = 0;
};

// Bytes read and the error that ended the read early (bytes may come with an error).
struct readN {
  size_t n = 0;
  Error err;
};

class contentReader {
 public:
  contentReader(API* api, DiskCache* cache, Counters* cnt, pendingReads* pend = nullptr);
  ~contentReader();  // waits for background piece fetches
  contentReader(const contentReader&) = delete;
  contentReader& operator=(const contentReader&) = delete;

  // Reads m's bytes from off into buf. Fewer bytes only at the end of the file or of the
  // content available. seq: the reader goes through the file in order.
  readN readContent(const std::string& path, const MetaPtr& m, std::span<char> buf, int64_t off,
                    bool seq);

  // Runs f unless a fetch under key runs; then waits for that one and runs f only when what it
  // fetched is still missing: ready() says so, or, without ready, the cache lacking an entry
  // named key.
  Error once(const std::string& key, const std::function<Error()>& f,
             const std::function<bool()>& ready = {});
  Error fetchInline(const std::string& path, const Meta& m);
  Error fetchChunk(const Meta& m, size_t i);
  readN readRange(const MetaPtr& m, size_t i, std::span<char> buf, int64_t off);

  // inflight without waiting: claim registers key and returns its signal, or null when a fetch
  // under key already runs; the claimer must call release.
  std::shared_ptr<doneSignal> claim(const std::string& key);
  void release(const std::string& key, const std::shared_ptr<doneSignal>& f);
  bool fetching(const std::string& key);
  // fetchChunk in a background task, unless the piece is cached or already being fetched.
  void fetchChunkAsync(const MetaPtr& m, size_t i);
  // Range misses of one piece so far.
  int32_t rangeMisses(const std::string& piece);
  // Waits until every background fetch started so far has ended (tests, shutdown).
  void drain() { bg.wait(); }

  API* const api;
  DiskCache* const cache;
  Counters* const cnt;
  pendingReads* const pend;  // may be null: nothing pending
  std::atomic<prefetcher*> ahead{nullptr};  // set once at start-up; may stay null

 private:
  readN readChunked(const MetaPtr& m, std::span<char> buf, int64_t off, bool seq);
  readN readInline(const std::string& path, const MetaPtr& m, std::span<char> buf, int64_t off);
  readN readPending(const std::string& path, const MetaPtr& m, std::span<char> buf, int64_t off,
                    bool seq, int depth);
  readN readAny(const std::string& path, const MetaPtr& m, std::span<char> buf, int64_t off,
                bool seq, int depth);
  // Piece i fetched whole and checked against the hash in its key; never cached here.
  Result<std::string> getPiece(const Meta& m, size_t i);
  // A missing piece fetched by this reader: its part (from at in the piece) is answered from the
  // fetched bytes and the cache write goes on in bg. False, with nothing done, when the piece is
  // cached or another fetch of it runs.
  bool fetchAndServe(const MetaPtr& m, size_t i, std::span<char> part, int64_t at, readN* out);
  // The pieces a sequential reader at piece i will want next, fetched in the background.
  void aheadOf(const MetaPtr& m, size_t i);
  // Piece i fetched and cached as name, unless it does not match its hash.
  Error storePiece(const Meta& m, size_t i, const std::string& name);
  void pfUse(const std::string& name);
  void noteMiss(const std::string& path);

  std::mutex imu;  // guards inflight
  std::unordered_map<std::string, std::shared_ptr<doneSignal>> inflight;
  std::mutex rmu;  // guards rangeMiss (the map; the counters are atomics)
  std::unordered_map<std::string, std::unique_ptr<std::atomic<int32_t>>> rangeMiss;
  taskGroup bg;  // piece fetches started by reads; last member so it is waited for first
};

}  // namespace lv
