/*
 * Binds the command-line flags to their fields in Options, with defaults and help text. What
 * applies when a flag is absent comes from this table and not from the initialisers in Options,
 * where for instance writeback is false and treeMax is 0. Values are checked later: main tests
 * -symlinks, and runMount raises a -cache-max that is too small.
 */
#include "app/options.h"

namespace lv {

using namespace std::chrono_literals;

// The table holds pointers into o, so o has to stay where it is until the flags are parsed.
void defineFlags(FlagSet& fs, Options& o) {
  fs.String(&o.mount, "mount", "", "mount point");
  fs.String(&o.cache, "cache", "/var/cache/larkvault", "cache directory");
  // 20 GiB; runMount raises anything below kCacheMin (72 MiB) to that minimum and logs it.
  fs.Int64(&o.cacheMax, "cache-max", 21474836480LL, "content cache size in bytes");
  fs.Int64(&o.cacheFloor, "cache-floor", -1,
           "free bytes the content cache leaves on its disk, evicting below -cache-max when it "
           "must (-1: the larger of 1 GiB and 5% of the disk, at most a quarter of it)");
  // A failure to open this endpoint is logged and the mount goes on without it.
  fs.String(&o.stats, "stats", "",
            "local control endpoint (stats, status, sync): empty = the unix socket control.sock in "
            "the cache directory; host:port = TCP, which needs the token written to control-token "
            "in the cache directory");
  fs.String(&o.drive, "drive", "main", "drive name");
  fs.Duration(&o.ttl, "ttl", 1s, "kernel attribute and entry cache time");
  fs.Bool(&o.debug, "debug", false, "log every FUSE request");
  fs.Bool(&o.allowOther, "allow-other", false,
          "let other local users use the mount (permission bits are still checked)");
  fs.String(&o.symlinks, "symlinks", "inside",
            "inside: show links whose target stays inside the drive, or that were made with this "
            "key, as links, and any other as a read-only file holding its text; all: show every "
            "link as a link (only for a drive no one else writes to)");
  fs.Bool(&o.allowDevices, "allow-devices", false,
          "let programs make device nodes on the drive (never usable on this computer: the mount "
          "is nodev)");
  fs.Bool(&o.nfsOtherPerms, "nfs-other-perms", false,
          "NFS: report group and other permission bits as stored (default: owner bits only)");
  fs.Int(&o.batchInflight, "batch-inflight", 8, "most batch requests in flight");
  fs.Int(&o.prefetch, "prefetch", 16, "content read-ahead fetches in flight");
  fs.Int(&o.treeMax, "tree-max", 200000, "most entries one tree read-ahead fetches (0 = off)");
  // 32 MiB.
  fs.Int64(&o.prefetchBase, "prefetch-base", 33554432,
           "read-ahead bytes allowed before any of it has been read");
  // When false no journal is opened, and changes still queued in the Batcher when the drain ends
  // are lost instead of kept for the next start.
  fs.Bool(&o.writeback, "writeback", true,
          "close() returns once the file is in the local journal; uploads follow in the background");
  fs.Bool(&o.lockBarrier, "lock-barrier", true,
          "a rename of a *.lock file waits for everything journaled before it");
  fs.Bool(&o.exclAsync, "excl-async", true,
          "journal exclusive creates (other than *.lock) like other saves; false: they wait for the "
          "drive");
  // Set on the journal itself, so it has no effect without -writeback.
  fs.Bool(&o.closeFsync, "close-fsync", false,
          "close() waits for the fsync of its journal record (default: written at once, fsynced a "
          "moment later in the background)");
  // Bounds -sync as well as the wait at unmount.
  fs.Duration(&o.drainTimeout, "drain-timeout", 120s, "on unmount, how long to wait for pending uploads");
  // With -mount given, -status and -sync take the cache directory from that mount's record and
  // ignore -cache.
  fs.Bool(&o.status, "status", false, "print the status of the mount using -cache, and exit");
  fs.Bool(&o.sync, "sync", false,
          "wait (up to -drain-timeout) until the mount using -cache has uploaded everything, and exit");
  fs.Bool(&o.retryRefused, "retry-refused", false,
          "save the files kept in <cache>/.larkvault-conflicts again by writing them back under "
          "-mount (the mount must be running), and exit");
  fs.Bool(&o.version, "version", false, "print the version and exit");
  // runMount takes the NFS route when this or -nfs-serve is set, so FUSE is used only with both
  // false.
  fs.Bool(&o.nfs, "nfs", true,
          "serve the drive over NFS on 127.0.0.1 and mount it with the system NFS client (the "
          "macOS route)");
  fs.String(&o.log, "log", "",
            "append the log to this file instead of standard error; SIGHUP opens it again (for "
            "log rotation)");
  fs.Bool(&o.nfsServe, "nfs-serve", false,
          "serve the drive over NFS on 127.0.0.1 without mounting it; print the address and the "
          "mount command to standard output and serve until SIGTERM (only the user running the "
          "program may mount it)");
}

}  // namespace lv
