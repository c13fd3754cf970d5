// Read-ahead while the change feed is connected:
//  - tree: a program listing nested directories gets the whole tree's listings in "tree" pages;
//  - walk: a program reading files of a directory it listed gets the contents of the following
//    files, in the order a recursive walk visits them, within a budget that grows as the
//    fetched content is actually read;
//  - misses: a directory whose small files keep missing the cache gets them by "readmany".
//
// One prefetcher per mount; it is the FS's readAhead. Callers hold no lock, except for
// coveredLocked (FS::mu held). Read-ahead runs in background tasks and on the pfq workers only;
// kernel requests never wait for it. At the end: shutdown(), then destroy the FS (whose tasks may
// still call fetchTree, which then returns at once), then the prefetcher.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_set>
#include <vector>

#include "content/disk_cache.h"
#include "content/reads.h"
#include "content/work_q.h"
#include "metadata/fs.h"
#include "metadata/seams.h"
#include "metadata/tasks.h"

namespace lv {

constexpr int64_t kBudgetCeiling = int64_t(1) << 30;
constexpr int64_t kBudgetStep = 8 << 20;            // used read-ahead that resumes a walk
constexpr int64_t kWholeFileMax = 16 << 20;         // larger files get their first piece only
constexpr int64_t kManyBytes = 4 << 20;             // content of one "readmany"
constexpr size_t kManyFiles = 1000;                 // files of one "readmany"
constexpr int kDirFetchParallel = 4;
// Entries of a tree page, as the drive cuts them at most: the size of a first page, before
// one is seen.
constexpr int64_t kTreePageGuess = 10'000;

struct prefetchOptions {
  int workers = 16;          // -prefetch
  int64_t base = 32 << 20;   // -prefetch-base
  size_t keepMax = 32 << 20;  // bytes of listed contents waiting to be stored, at most
};

class prefetcher : public readAhead {
 public:
  // Installs itself as f's readAhead and as rd's read-ahead. f, rd and their cache and API must
  // outlive it.
  prefetcher(FS* f, contentReader* rd, prefetchOptions o = {});
  ~prefetcher() override;
  prefetcher(const prefetcher&) = delete;
  prefetcher& operator=(const prefetcher&) = delete;

  // readAhead
  void keepListed(const Meta& m) override;
  bool coveredLocked(const std::string& dir) override;
  void fetchTree(const std::string& root) override;
  std::shared_ptr<doneSignal> treeComingLocked(const std::string& dir) override;

  // A program listed dir (the directory read of the node layer): marks it seen and, while the
  // feed is connected, starts the tree read-ahead at its parent or a walk from dir.
  void dirListed(const std::string& dir);
  // A program read the file at path from offset 0.
  void noteRead(const std::string& path);
  // A non-chunked content of path was not in the cache.
  void noteMiss(const std::string& path);
  // The content called name is about to be read.
  void pfUse(const std::string& name);
  bool readHere(const std::string& dir);
  bool readUnder(const std::string& dir);

  void prefetchFrom(const std::string& dir);
  void prefetchDir(const std::string& dir);
  void fetchMany(const std::vector<MetaPtr>& files);

  // Waits until no read-ahead task runs or is queued (tests).
  void drain();
  // Refuses new read-ahead and waits for what runs; the FS may go away afterwards.
  void shutdown();

  int64_t issued() const { return pfIssued.load(); }
  int64_t used() const { return pfUsed.load(); }
  int64_t outstanding();  // bytes issued and not yet read

 private:
  struct visitRes {
    bool goOn;
    bool complete;
  };
  struct walkState;
  // A listed small file's content, still as the listing carried it.
  struct listedContent {
    std::string hash, name;
    std::string data;
    bool encoded;  // Base64 text
  };
  // The contents one tree page carried, packed into one buffer: a page holds thousands, and
  // a string each would cost more than the bytes themselves.
  struct keptPage {
    struct item {
      uint32_t hash, name, data;   // offsets into blob
      uint32_t hashLen, nameLen, dataLen;
    };
    std::string blob;
    std::vector<item> items;
    void add(std::string_view hash, std::string_view name, std::string_view data);
    size_t bytes() const { return blob.size() + items.size() * sizeof(item); }
  };
  // Checks and stores a page's contents in a task of g, after the listings it came with are
  // served and one page at a time. A reader that comes first fetches the content itself.
  // Within keepMax bytes waiting; beyond them a page's contents are dropped, since a read
  // fetches them again.
  void keepLater(taskGroup& g, keptPage page);
  void keepOne(const listedContent& c);
  void keepOne(std::string_view hash, const std::string& name, std::string_view data,
               bool encoded);
  // A tree read-ahead in progress, for listings that wait for it.
  struct treeRun {
    std::string root;
    bool sealed = false;  // pages come in no clear order: nothing is settled before the end
    std::string upto;     // every directory sorting before it has its listing, or has none
    std::shared_ptr<doneSignal> page;  // closed at the next page or at the end
    uint64_t gen = 0;                  // the cache's generation when it was claimed
    bool wasLive = false;
  };
  // Marks root as a tree root and notes the run; null when root is covered. f->mu held.
  std::shared_ptr<treeRun> claimTreeLocked(const std::string& root);
  void walkTree(const std::shared_ptr<treeRun>& run);
  void endTree(const std::shared_ptr<treeRun>& run);
  void prefetchWalk(const std::string& start);
  visitRes visit(walkState& w, const std::string& dir);
  bool overBudget() const;
  bool issue(const std::string& name, int64_t size, std::function<void()> task);
  void flush(walkState& w);
  void later(std::function<void()> task);
  std::shared_ptr<const std::string> lastDir() const { return pfLast.load(); }

  FS* const f;
  contentReader* const rd;
  DiskCache* const cache;
  API* const api;
  Counters* const cnt;
  const int64_t pfBase;
  const size_t keepMax;

  // Guarded by f->mu.
  std::vector<std::shared_ptr<treeRun>> trees;  // running tree read-aheads
  pathMap<bool> treeRoots;  // roots of tree read-aheads already started; they stay
  pathMap<bool> rdSeen;     // directories a program listed

  std::mutex frMu;                       // guards fileRead
  std::unordered_set<std::string> fileRead;  // directories in which a file was read from 0

  std::mutex missMu;         // guards dirMiss, prefetched
  pathMap<int> dirMiss;
  pathMap<bool> prefetched;

  std::mutex pfMu;           // held (by try-lock) while a walk runs; guards pfDone, pfAll
  pathMap<bool> pfDone;
  pathMap<bool> pfAll;

  std::mutex namesMu;            // guards pfNames
  pathMap<int64_t> pfNames;      // content issued by read-ahead and not yet read -> bytes
  std::atomic<int64_t> pfIssued{0};
  std::atomic<int64_t> pfUsed{0};
  std::atomic<std::shared_ptr<const std::string>> pfLast;
  std::atomic<bool> pfAgain{false};

  // Listed contents are stored by one task at a time, in the order their pages came: a page's
  // stores are a file each, and several pages stored at once only wait for each other in the
  // cache (twice the CPU for the same stores).
  std::mutex keepMu;                 // guards keepNext, keepTurn, keepBytes
  std::condition_variable keepCv;    // signalled when keepTurn moves on
  uint64_t keepNext = 0;             // the turn the next page's stores take
  uint64_t keepTurn = 0;             // the turn that may store now
  size_t keepBytes = 0;              // of the pages waiting to be stored

  std::atomic<bool> stopping{false};
  taskGroup bg;
  std::unique_ptr<workQ> pfq;  // destroyed first: its workers use everything above
};

}  // namespace lv
