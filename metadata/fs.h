// FS is the file-system core: the hub every node reaches the drive client, the counters and the
// metadata caches through. This part holds the directory cache (listings trusted only while the
// change feed is connected), the last-known listings that serve when the drive cannot be
// reached, and the change feed that keeps the cache exact and tells the kernel what to forget.
//
// Thread-safe. Callers hold no lock of the FS; a node's own mutex may be held (lock order: node
// mutex, FS::mu, journal mutex, Batcher mutex). FS::mu is never held across a drive request.
// The seams (j, ra, nt, fc) are set before the FS is shared and before the feed starts.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "drive/api.h"
#include "drive/counters.h"
#include "drive/meta.h"
#include "metadata/event.h"
#include "metadata/listing.h"
#include "metadata/seams.h"
#include "metadata/tasks.h"
#include "metadata/ws_client.h"

namespace lv {

// A completion signal: closed once, waited for by any number of threads.
class doneSignal {
 public:
  void close();
  void wait();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool closed_ = false;  // guarded by mu_
};

// The cache record of one directory; every field is guarded by FS::mu.
struct dirState {
  std::shared_ptr<Listing> entries;     // absent until the first load has finished
  std::shared_ptr<doneSignal> loading;  // present while a load from the drive runs
  bool stale = false;                   // the feed dropped during the load: do not cache it
  std::vector<std::function<void(Listing&)>> pending;  // changes made while loading
};

struct walkSeen {
  std::string dir;
  std::chrono::steady_clock::time_point at;
};

// Waits of the core. Production uses the defaults; tests shorten them.
struct fsTimings {
  std::chrono::nanoseconds walkWindow = std::chrono::seconds(2);
  std::chrono::nanoseconds reconnectUnit = std::chrono::seconds(1);  // times the attempt counter
  std::chrono::nanoseconds reconnectMax = std::chrono::seconds(10);
  std::chrono::nanoseconds heartbeat = std::chrono::seconds(10);
  std::chrono::nanoseconds silence = std::chrono::seconds(25);
  std::chrono::nanoseconds longConnection = std::chrono::seconds(60);
};

using wsDialer = std::function<std::unique_ptr<wsConn>(std::string url, headerList headers,
                                                        size_t maxMessage)>;

struct fsOptions {
  int treeMax = 200'000;  // -tree-max; below 1 no tree read-ahead starts
  fsTimings timings;
  wsDialer dial;  // empty: the WebSocket client
};

inline constexpr size_t kLastKnownMax = 20'000;
inline constexpr size_t kFeedMessageMax = 1 << 20;

class FS {
 public:
  FS(API* api, Counters* cnt, fsOptions opt = {});
  ~FS();  // stops the feed and waits for the background tasks
  FS(const FS&) = delete;
  FS& operator=(const FS&) = delete;

  // --- directory cache; paths are absolute drive paths, errors local error numbers ---

  // The listing of dir: cached while the feed is live, else from the drive, else (drive
  // unreachable) the last-known one.
  listAns listing(const std::string& dir);
  // The entry at path ("/" is always a directory).
  entryAns lookup(const std::string& path);
  // From the last-known listing of the parent: found when that listing exists.
  entryAns known(const std::string& path);
  // Applies f to every copy of dir's listing: last-known, cached, and a load in progress.
  void local(const std::string& dir, std::function<void(Listing&)> f);
  // Changes one entry in every copy of its parent's listing and raises gen, in one step.
  void setEntry(const std::string& path, MetaPtr m);
  // Sets path's entry to m only where the listing still holds was (the same object).
  void replaceEntry(const std::string& path, const MetaPtr& was, MetaPtr m);
  void delEntry(const std::string& path);
  // After a save the drive did not take: path's listing is reloaded from the drive at the next
  // access and the kernel forgets what it cached of path.
  void forget(const std::string& path);
  // Entries made here but not on the drive yet at or below from now live below to. With mu held.
  void moveUnsentLocked(const std::string& from, const std::string& to);
  // dir's own Mtime and Ctime become now in its parent's listings; "/" is left alone.
  void touchDir(const std::string& dir);
  void bump();
  // Notes a directory lookup that had to go to the drive; a burst of them under one directory
  // starts a tree read-ahead there.
  void walkMiss(const std::string& dir);

  // Forgets the cached listing of dir (a running load is marked stale; a loaded listing moves to
  // the last-known store while it has room). With mu held.
  void dropLocked(const std::string& dir);
  // The same for every cached directory at or below dir. With mu held.
  void dropUnderLocked(const std::string& dir);
  // A finished listing of dir from the cache, or null. With mu held.
  ListingPtr cachedLocked(const std::string& dir);
  // Stores a finished listing for dir when dir has no cache record yet; false otherwise.
  // With mu held.
  bool installLocked(const std::string& dir, Listing entries);

  // --- change feed ---

  // Keeps the feed connected until stop(); reconnects with growing delays.
  void watch();
  // One connection, from dialling to its end.
  Error watchOnce();
  // Runs watch() on a thread of the FS.
  void startWatch();
  // Ends the feed (and a running watch) and waits for it; idempotent.
  void stop();
  // Handles one message of the feed as it arrived.
  void handleMessage(std::string_view msg);
  void handleEvent(event ev);
  // Makes the kernel forget what it cached of path, and notes a possible content change.
  void notify(const std::string& path);
  // notify in a background task.
  void notifyLater(std::string path);

  // --- fields ---
  API* const api;
  Counters* const cnt;

  std::mutex mu;  // guards dirs, lastKnown, the dirState records, unsent, gen and walk
  pathMap<std::shared_ptr<dirState>> dirs;
  std::atomic<bool> live{false};
  pathMap<std::shared_ptr<Listing>> lastKnown;
  // Without a journal: entries made here that the drive does not have yet (a file being
  // written), by parent directory. A listing loaded meanwhile must still show them.
  pathMap<Listing> unsent;
  std::atomic<bool> offline{false};

  journalView* j = nullptr;  // absent: write-back is off, nothing is pending
  readAhead* ra = nullptr;   // absent: no tree read-ahead, listed contents dropped
  notifyTarget* nt = nullptr;  // absent: nothing mounted, notify does nothing
  feedCrypt* fc = nullptr;     // the feed's translation on an encrypted drive
  contentUse* cu = nullptr;    // absent: the content cache is not told of replaced entries

  uint64_t gen = 0;
  const int treeMax;
  std::deque<walkSeen> walk;

 private:
  listAns loadDir(const std::string& dir, const std::shared_ptr<dirState>& st);
  void eraseUnsentLocked(const std::string& path);
  // Tells cu that path's listed entries give way to now (null: removed). With mu held.
  void replacingLocked(const std::string& path, const MetaPtr& now);
  // local with mu held.
  void localLocked(const std::string& dir, std::function<void(Listing&)> f);
  void storeLastKnownLocked(const std::string& dir, std::shared_ptr<Listing> l);
  void feedLostLocked();
  std::string feedURL() const;
  headerList feedHeaders() const;
  void heartbeat(wsConn* c, std::mutex& hbMu, std::condition_variable& hbCv, bool& hbEnd);

  const fsTimings tm_;
  wsDialer dial_;
  taskGroup tasks_;
  taskQueue notes_{tasks_, 4};

  std::mutex feedMu_;  // guards stopping_, conn_, feed_
  std::condition_variable feedCv_;
  bool stopping_ = false;
  wsConn* conn_ = nullptr;  // the connection of the running watchOnce
  std::thread feed_;
  std::atomic<int64_t> lastMsg_{0};  // steady-clock ns of the last message received
};

}  // namespace lv
