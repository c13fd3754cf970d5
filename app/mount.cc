#include "app/mount.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "app/cache_dir.h"
#include "app/control.h"
#include "app/control_router.h"
#include "app/drive_check.h"
#include "app/drive_messages.h"
#include "app/journal_status.h"
#include "app/mount_registry.h"
#include "app/mount_stats.h"
#include "app/status_writer.h"
#include "app/write_through_status.h"
#include "base/buffer_pool.h"
#include "base/fileio.h"
#include "base/log.h"
#include "base/rand.h"
#include "content/disk_cache.h"
#include "drive/api.h"
#include "drive/batcher.h"
#include "drive/counters.h"
#include "drive/http_client.h"
#include "e2ee/api_keys.h"
#include "e2ee/device_key.h"
#include "e2ee/feed_crypt.h"
#include "fsops/serve_fuse.h"
#include "fsops/signal_task.h"
#include "journal/journal.h"
#include "journal/port.h"
#include "metadata/fs.h"
#include "nfs/frontend/run_nfs.h"

namespace lv {

namespace {

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

}  // namespace

Result<std::string> readKeyFile(const std::string& name) {
  if (name == "-") return readUpTo(STDIN_FILENO, kKeyFileStdinMax);
  int fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Error::sys(errno, "open " + name);
  // As ssh does with a private key: a copy others can read may already be someone else's.
  struct stat st{};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 077) != 0) {
    ::close(fd);
    return Error::msg(strf("%s can be read by other users (mode %04o); make it private with `chmod 600 %s`", name,
                           st.st_mode & 07777, name));
  }
  auto r = readUpTo(fd);
  ::close(fd);
  if (!r) return r.err().wrap(name);
  return r;
}

std::string requestBase(std::string url) {
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

// Everything the mount process builds at start and keeps until it ends.
struct mountProcess {
  std::unique_ptr<Counters> cnt;
  std::unique_ptr<API> api;
  CacheLock lock;
  std::unique_ptr<DiskCache> dc;
  std::unique_ptr<Batcher> batcher;
  std::unique_ptr<FS> fs;
  std::unique_ptr<Journal> j;
  std::unique_ptr<journalPort> port;
  nodeLayer nodes;
  std::unique_ptr<statusSource> status;
  std::unique_ptr<mountStats> stats;
  std::unique_ptr<controlRouter> router;
  std::unique_ptr<statusWriter> writer;
};

// What a status map says is still pending.
pendingLeft leftIn(const nlohmann::json& st) {
  return {st.value("pending", int64_t{0}), st.value("pendingBytes", int64_t{0})};
}

// The wait for uploads at shutdown, which a second Ctrl-C or SIGTERM ends at once.
struct drainWait {
  std::mutex mu;  // guards left and stopped
  std::condition_variable cv;
  std::optional<pendingLeft> left;
  bool stopped = false;
};

// Drains src for up to timeout on a task of its own; answers what is left and whether a signal
// ended the wait first. src lives until the process ends.
std::pair<pendingLeft, bool> drainUntilSignal(statusSource& src, std::chrono::nanoseconds timeout) {
  auto w = std::make_shared<drainWait>();
  stopOnSignals([w] {
    std::lock_guard g(w->mu);
    w->stopped = true;
    w->cv.notify_all();
  });
  std::thread([w, &src, timeout] {
    pendingLeft left = src.drain(timeout);
    std::lock_guard g(w->mu);
    w->left = left;
    w->cv.notify_all();
  }).detach();
  std::unique_lock g(w->mu);
  w->cv.wait(g, [&] { return w->left || w->stopped; });
  if (w->left) return {*w->left, false};
  g.unlock();
  return {leftIn(src.status()), true};
}

// Waits for what the journal still holds, then leaves the final status file; what is left stays
// in the journal for the next start.
void finishUploads(statusSource& src, statusWriter& w, const Options& o) {
  pendingLeft now = leftIn(src.status());
  if (now.count > 0) {
    logf("unmounted; waiting up to %v for %d pending uploads (%d bytes); Ctrl-C or SIGTERM again "
         "stops now and keeps them in the journal for the next start",
         o.drainTimeout, now.count, now.bytes);
  }
  auto [left, stopped] = drainUntilSignal(src, o.drainTimeout);
  if (left.count < 1) {
    logf("all uploads done");
  } else {
    logf("%s%d uploads (%d bytes) are still pending; they are kept in %s and finish when the drive is "
         "mounted again with -cache %s",
         stopped ? "stopped: " : "", left.count, left.bytes, o.cache + "/journal", o.cache);
  }
  w.writeFinal(left, src.status().value("lastError", std::string()));
}

// Without a journal the Batcher holds the only changes still on their way (requests being served
// when the unmount came); they are sent before the process ends unless a second signal comes.
void finishWriteThrough(statusSource& src, statusWriter& w, const Options& o) {
  auto [left, stopped] = drainUntilSignal(src, o.drainTimeout);
  if (left.count > 0 && stopped) {
    logf("unmounted; stopped with changes still queued for the drive: they were not sent");
  } else if (left.count > 0) {
    logf("unmounted; changes still queued for the drive after %v were not sent", o.drainTimeout);
  }
  w.writeFinal(left, "");
}

int runMount(const Options& o) {
  using namespace std::chrono_literals;
  // Never torn down: background tasks run until the process ends.
  auto* p = new mountProcess;

  // 1. The environment.
  std::string url = env("DRIVE_URL"), key = env("DRIVE_KEY");
  if (o.mount.empty() || url.empty() || key.empty()) {
    std::string missing;
    for (auto [gone, name] : {std::pair{o.mount.empty(), "-mount"}, {url.empty(), "DRIVE_URL"},
                              {key.empty(), "DRIVE_KEY"}}) {
      if (gone) missing += (missing.empty() ? "" : ", ") + std::string(name);
    }
    fatalf("need -mount and DRIVE_URL, DRIVE_KEY in the environment; missing: %s", missing);
  }
  // 2. The cache floor.
  int64_t cacheMax = o.cacheMax;
  if (cacheMax < kCacheMin) {
    logf("-cache-max %d is below the minimum; using %d", cacheMax, kCacheMin);
    cacheMax = kCacheMin;
  }
  // 3. Counters. 4, 5. The normal client, the client id and the API.
  p->cnt = std::make_unique<Counters>();
  std::string cid = randHex(8);
  p->api = std::make_unique<API>(requestBase(url), key, o.drive, cid,
                                 std::make_unique<HttpClient>(HttpOptions::normal()), p->cnt.get());
  // A wrong address or drive name ends here rather than mounting an empty tree.
  if (Error err = checkDrive(*p->api, url)) fatalf("%v", err);
  // 6. The drive key of an encrypted drive.
  std::optional<std::string> keyFile;
  if (const char* kf = std::getenv("DRIVE_E2EE_KEY_FILE")) {
    auto bytes = readKeyFile(kf);
    if (!bytes) fatalf("e2ee key file: %v", bytes.err());
    if (auto k = e2ee::parseKeyFile(*bytes); !k) fatalf("e2ee key file %s: %v", kf, k.err());
    keyFile = std::move(*bytes);
  }
  bool keyless = false;
  if (Error err = loadE2EE(*p->api, keyFile, &keyless)) fatalf("%s", startErrorText(url, err));
  // The service would take reads through its own copy of the key but refuses clear writes, and a
  // write-back save or a write-through close would answer before that refusal: no such mount.
  if (keyless) {
    fatalf("drive %s is encrypted and this mount has no key to write to it: give this device's key file "
           "(DRIVE_E2EE_KEY_FILE); make one with `larkvault-localdrive-keys create -out FILE` and have it "
           "approved for the drive",
           p->api->chunkPrefix());
  }
  if (p->api->crypt.load()) logf("encrypted drive: names and contents are encrypted on this device");
  // 7, 8. The cache directory and its lock, held until the process ends.
  prepareCacheDir(o.cache);
  auto lock = lockCacheDir(o.cache);
  if (!lock) fatalf("%v", lock.err());
  p->lock = std::move(*lock);
  // 9. The bulk client.
  p->api->setBulk(std::make_unique<HttpClient>(HttpOptions::bulk()));
  // 10. A fresh stage.
  std::string stage = wipeStage(o.cache);
  // 11. The content cache.
  auto dc = newDiskCache(o.cache + "/content", cacheMax, {.floor = o.cacheFloor});
  if (!dc) fatalf("content cache: %v", dc.err());
  p->dc = std::move(*dc);
  // 12. Owner of everything the mount shows.
  uid_t uid = ::getuid();
  gid_t gid = ::getgid();
  // 13. The Batcher (the read-ahead workers come with the node layer below).
  p->batcher = std::make_unique<Batcher>(p->api.get(), p->cnt.get(), o.batchInflight);
  // 14. The file-system core, then the node layer with its root, content reader and read-ahead.
  fsOptions fo;
  fo.treeMax = o.treeMax;
  p->fs = std::make_unique<FS>(p->api.get(), p->cnt.get(), fo);
  if (p->api->crypt.load()) {
    FS* fs = p->fs.get();
    // Lives as long as the process. Listings read under the old key may hold entries that no
    // longer decrypt, and changes announced meanwhile were unreadable: all are read again.
    fs->fc = new e2eeFeed(*p->api, [fs] {
      std::lock_guard lk(fs->mu);
      fs->gen++;
      fs->dropUnderLocked("/");
    });
  }
  // 15. The journal, with what a previous run left replayed.
  if (o.writeback) {
    auto j = openJournal(p->fs.get(), o.cache);
    if (!j.ok()) fatalf("journal: %v", j.err());
    p->j = std::move(*j);
    p->j->closeSync = o.closeFsync;
    p->j->batch = p->batcher.get();
    p->j->cache = p->dc.get();
    p->port = std::make_unique<journalPort>(p->j.get());
    p->fs->j = p->port.get();
  }
  nodeLayerArgs na;
  na.md = p->fs.get();
  na.api = p->api.get();
  na.cnt = p->cnt.get();
  na.cache = p->dc.get();
  na.batch = p->batcher.get();
  na.node = {uid, gid, o.ttl, o.symlinks == "all", o.allowDevices, o.lockBarrier, o.exclAsync,
             o.nfs || o.nfsServe, stage};
  na.ahead = {o.prefetch, o.prefetchBase};
  na.j = p->port.get();
  na.pend = p->port.get();
  p->nodes = buildNodeLayer(na);
  // The run loop starts sending once the node layer can upload.
  if (p->j) p->j->startSending(p->nodes.nf);
  // 16. The change feed; the mount goes ahead whether or not it comes up within 5 s.
  p->fs->startWatch();
  for (int i = 0; i < 50 && !p->fs->live.load(); i++) std::this_thread::sleep_for(100ms);
  // 17. The control endpoint; without one the mount still runs, and "stats" stays empty. A
  // write-through mount serves its status too: what the Batcher still holds.
  if (p->j) {
    p->status = std::make_unique<journalStatus>(p->j.get());
  } else {
    p->status = std::make_unique<writeThroughStatus>(p->batcher.get(),
                                                     o.cache + "/.larkvault-conflicts");
  }
  p->stats = std::make_unique<mountStats>(p->cnt.get(), p->fs.get(), p->nodes.pf);
  p->stats->addFigure("nodes", [nf = p->nodes.nf] { return int64_t(nf->tree().size()); });
  p->router = std::make_unique<controlRouter>(p->stats.get(), p->status.get(), o.drainTimeout);
  std::string endpoint;
  if (auto ep = listenControl(o.stats, o.cache, p->router.get())) {
    endpoint = *ep;
  } else {
    logf("control endpoint %q: %v", o.stats, ep.err());
  }
  // 18. The status file, kept current from here on.
  p->writer = std::make_unique<statusWriter>(
      p->status.get(), o.cache + "/status.json",
      statusExtras{endpoint, o.mount, static_cast<int64_t>(::getpid()), &p->fs->live});
  // Piece buffers a read left idle are given back within seconds, not kept for good.
  p->writer->start([] { answerBuffers().trim(); });
  // So that -status and -sync find this mount by its -mount alone; only once it is mounted, since
  // a failed mount ends the process without a word to the record.
  auto record = [&o] {
    if (Error e = recordMount(o.mount, o.cache)) logf("%v", e);
  };
  // 19 to 22. Mounting, then serving until the file system is unmounted.
  if (o.nfs || o.nfsServe) {
    nfsfe::nfsRouteArgs ra;
    ra.serveOnly = o.nfsServe;
    ra.f = p->nodes.nf;
    ra.mountPoint = o.mount;
    ra.cacheDir = o.cache;
    ra.drive = o.drive;
    ra.ttl = o.ttl;
    ra.permMask = o.nfsOtherPerms ? nfsfe::kPermMaskAll : nfsfe::kPermMaskOwner;
    nfsfe::runNFS(ra, url, cid, [p, &record](nfsfe::nfsRoute& r) {
      p->stats->addFigure("nfsIds", [&r] { return int64_t(r.fs().ids().size()); });
      record();
    });
  } else {
    serveFuse(p->nodes, o.mount, {o.drive, o.allowOther, o.debug}, url, cid, record);
  }
  // 23. Shutdown. With a journal, what is pending drains for up to -drain-timeout and otherwise
  // stays there for the next start. Background tasks are never joined, so the process ends here
  // rather than running destructors under them.
  if (p->j) {
    finishUploads(*p->status, *p->writer, o);
  } else {
    finishWriteThrough(*p->status, *p->writer, o);
  }
  forgetMount(o.mount, o.cache);
  std::fflush(nullptr);
  std::_Exit(0);
}

}  // namespace lv
