/*
 * Brings up the NFS route and takes it down again. serveNFS binds a loopback port, resumes or
 * makes a session, loads the id table, starts the server thread and only then runs the system
 * mount, which that server has to answer. A watcher thread polls the mount list and closes the
 * listener once the mount is gone; this ends Serve, and the server thread then sets stopped_ under
 * mu_ and wakes wait and the watcher. The unmount and the destructor close the same listener
 * through closeListener.
 */
#include "nfs/frontend/serve.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <charconv>
#include <cstdlib>
#include <filesystem>

#include "base/fileio.h"
#include "base/log.h"
#include "base/strings.h"
#include "fsops/nodefs.h"
#include "nfs/frontend/paths.h"
#include "nfs/server/logger.h"

namespace lv::nfsfe {

namespace {

namespace fs = std::filesystem;

std::string readSmall(const std::string& file) {
  auto s = readHead(file, 256);
  return s ? *s : std::string();
}

void writePortFile(const std::string& file, uint16_t port) {
  (void)writeFile(file, std::to_string(port) + "\n");
}

// Tries the port of the last run first, because a resumed route does not run the mount command
// again and its client still uses the old port. Text that is not a whole number from 1 to 65535,
// or a port that cannot be bound, leads to port 0, where the system picks a free one.
Result<std::unique_ptr<nfs::TCPListener>> listenSaved(const std::string& portFile) {
  const std::string text = readSmall(portFile);
  std::string_view t = trimSpace(text);
  unsigned port = 0;
  auto r = std::from_chars(t.data(), t.data() + t.size(), port);
  if (!t.empty() && r.ec == std::errc() && r.ptr == t.data() + t.size() && port > 0 &&
      port < 65536) {
    if (auto l = nfs::TCPListener::listen("127.0.0.1:" + std::to_string(port))) return l;
  }
  return nfs::TCPListener::listen("127.0.0.1:0");
}

}  // namespace

// Whole seconds, rounded down but at least 1: 2.9 s gives 2 and 300 ms gives 1.
int64_t attrCacheSecs(std::chrono::nanoseconds ttl) {
  int64_t s = std::chrono::duration_cast<std::chrono::seconds>(ttl).count();
  return s < 1 ? 1 : s;
}

std::string resolvedMount(const std::string& path) {
  std::error_code ec;
  fs::path abs = fs::absolute(path, ec);
  if (ec) return path;
  std::string c = cleanPath(abs.string());
  if (c == "/") return c;
  // Only the parent is resolved, so the mount point itself is not looked up and need not exist.
  // Where /tmp links to /private/tmp, "/tmp/v" becomes "/private/tmp/v", the form that mountedAt
  // can match against the mount list.
  fs::path dir = fs::canonical(dirOf(c), ec);
  if (ec) return c;
  return cleanPath((dir / baseOf(c)).string());
}

bool mountedAt(const platform::hostOps& ops, const std::string& path) {
  auto m = ops.mounts();
  // A list that failed or came back empty says nothing about the mount, so it counts as mounted
  // and the watcher goes on.
  if (!m || m->empty()) return true;
  for (auto& e : *m) {
    if (e.on == path && e.fstype == "nfs") return true;
  }
  return false;
}

std::string exportAddress(uint16_t port, const std::string& exportPath) {
  const std::string p = std::to_string(port);
  return "nfs://127.0.0.1" + exportPath + "?version=3&nfsport=" + p + "&mountport=" + p;
}

std::string shellLine(const std::vector<std::string>& argv) {
  std::string out;
  for (auto& w : argv) {
    if (!out.empty()) out += ' ';
    bool plain = !w.empty();
    for (unsigned char c : w) {
      // strchr also finds the terminating NUL, so a zero byte has to be ruled out before it.
      if (c == 0 || (!std::isalnum(c) && !std::strchr("/._-=,:@%+", c))) plain = false;
    }
    if (plain) {
      out += w;
      continue;
    }
    out += '\'';
    // A single quote closes the quoting, adds an escaped quote and opens it again: it's becomes
    // 'it'\''s'.
    for (char c : w) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    out += '\'';
  }
  return out;
}

std::vector<std::string> nfsRoute::mountCommand() const {
  platform::nfsMountArgs ma;
  ma.port = port_;
  ma.ttlSecs = attrCacheSecs(a_.ttl);
  ma.server = "127.0.0.1:" + handler_->session().exportPath;
  ma.mountPoint = a_.mountPoint;
  return platform::mountCommand(ma);
}

Result<std::unique_ptr<nfsRoute>> serveNFS(const nfsRouteArgs& a) {
  std::unique_ptr<nfsRoute> r(new nfsRoute(a));
  const uint32_t owner = a.f->opt.uid;
  const std::string dir = a.cacheDir;
  // 1. The port.
  auto l = listenSaved(dir + "/nfs-port");
  if (!l) return l.err();
  r->listener_ = std::move(*l);
  r->port_ = r->listener_->port();
  writePortFile(dir + "/nfs-port", r->port_);
  auto fail = [&](Error e) -> Result<std::unique_ptr<nfsRoute>> {
    r->closeListener();
    return e;
  };
  // 2. The session: resumed while the earlier mount is still in place.
  const std::string sessFile = dir + "/nfs-session";
  auto loaded = loadNFSSession(sessFile, owner);
  nfsSession sess;
  // Handles of a mount still in place verify only under the secret that signed them, so that
  // session is kept. In serve-only mode the saved session is taken without asking the mount list.
  if (loaded && (a.serveOnly || platform::nfsMounted(a.ops, resolvedMount(a.mountPoint)))) {
    sess = *loaded;
    r->resumed_ = true;
  } else {
    sess = newNFSSession(owner, a.mountPoint);
    if (Error e = sess.save(sessFile)) return fail(e);
  }
  // 3. The adapter.
  nfsOptions no;
  no.ttl = a.ttl;
  no.permMask = a.permMask;
  r->fs_ = std::make_shared<nfsFS>(*a.f, no);
  // 4. Tracing.
  if (const char* t = std::getenv("LARKVAULT_NFS_TRACE"); t && *t) {
    if (std::string_view(t) == "reads") {
      r->fs_->traceReads();
    } else {
      nfs::SetLevel(nfs::LevelTrace);
    }
  }
  // 5. The id table.
  ::unlink((dir + "/nfs-handles").c_str());
  // Under a new session the old table is not read, and open below writes the file anew.
  if (r->resumed_) {
    r->fs_->ids().load(dir + "/nfs-ids");
    // Files made by an earlier run keep the numbers its handles carry.
    for (auto& [id, ino] : r->fs_->ids().aliases()) a.f->setAlias(id, ino);
  }
  if (Error e = r->fs_->ids().open(dir + "/nfs-ids")) return fail(e);
  // The file system object keeps this callback, so it holds the adapter weakly and does nothing
  // once the adapter is gone.
  a.f->onAlias([w = std::weak_ptr<nfsFS>(r->fs_)](int64_t id, uint64_t ino) {
    if (auto x = w.lock()) x->ids().alias(ino, id);
  });
  // 6. Admission, the handler and the server.
  r->owned_ = std::make_unique<ownerListener>(*r->listener_, owner, a.ops.peer);
  r->handler_ = std::make_shared<nfsHandler>(r->fs_, sess, &r->gate_, r->owned_.get());
  r->server_ = std::make_unique<nfs::Server>(r->handler_);
  // The raw pointer holds because the destructor resets server_ before handler_.
  r->server_->Authorize = [s = r->handler_.get()](nfs::Conn&, const nfs::CallHeader& h) {
    return s->session().authorize(h);
  };
  r->server_->Anonymous = [s = r->handler_.get()](const nfs::CallHeader& h) {
    return s->session().anonymous(h);
  };
  // 7. Serving.
  nfsRoute* rp = r.get();
  // Must run before the mount command, whose requests this thread serves.
  rp->serving_ = std::thread([rp] {
    Error e = rp->server_->Serve(*rp->owned_);
    // EBADF: our own close of the listener, after a failed mount or at the unmount.
    if (e.errnum() != EBADF) logf("nfs server: %v", e);
    std::lock_guard lk(rp->mu_);
    rp->stopped_ = true;
    rp->cv_.notify_all();
  });
  if (a.serveOnly) return r;
  // 8. The system mount, unless the earlier one is still there.
  if (!r->resumed_) {
    std::error_code ec;
    fs::create_directories(a.mountPoint, ec);
    ::chmod(a.mountPoint.c_str(), 0700);
    r->gate_.begin();
    platform::cmdResult res = a.ops.run(r->mountCommand());
    r->gate_.end();
    if (res.err) return fail(platform::mountFailure(res));
    // The mount command may succeed with the gate burned, but FromHandle would then answer STALE
    // for every handle, so the mount is taken down again.
    if (r->gate_.isBurned()) {
      a.ops.run(platform::umountCommand(a.mountPoint));
      return fail(Error::msg("nfs mount aborted: a second unlisted connection asked to mount in "
                             "one attempt: session burned"));
    }
  }
  // 9. The watcher.
  rp->watcher_ = std::thread([rp] { rp->watch(); });
  return r;
}

void nfsRoute::closeListener() {
  std::call_once(closed_, [this] {
    if (listener_) listener_->Close();
  });
}

void nfsRoute::watch() {
  const std::string path = resolvedMount(a_.mountPoint);
  std::unique_lock lk(mu_);
  for (;;) {
    if (cv_.wait_for(lk, a_.watchEvery, [&] { return stopped_; })) return;
    lk.unlock();
    // The mount list is read without mu_, so the server thread can set stopped_ meanwhile; hence
    // the second test after locking.
    const bool mounted = mountedAt(a_.ops, path);
    lk.lock();
    if (stopped_) return;
    if (!mounted) break;
  }
  lk.unlock();
  logf("%s was unmounted", a_.mountPoint);
  fs_->release("/");
  closeListener();
}

Error nfsRoute::unmount() {
  fs_->release("/");
  if (a_.serveOnly) {
    closeListener();
    return {};
  }
  platform::cmdResult r = a_.ops.run(platform::umountCommand(a_.mountPoint));
  // A failed command counts only while the mount is still listed. The listener then stays open, so
  // the mount is still served.
  if (r.err && platform::nfsMounted(a_.ops, resolvedMount(a_.mountPoint))) {
    return Error::msg(strf("umount: %v: %s", r.err, std::string(trimSpace(r.output))));
  }
  closeListener();
  return {};
}

void nfsRoute::wait() {
  {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return stopped_; });
  }
  fs_->release("/");
}

nfsRoute::~nfsRoute() {
  // Closing the listener makes Serve return, without which the join would wait forever. Both
  // threads are joined before server_, handler_ and fs_ go, since they use them.
  closeListener();
  if (serving_.joinable()) serving_.join();
  {
    std::lock_guard lk(mu_);
    stopped_ = true;
    cv_.notify_all();
  }
  if (watcher_.joinable()) watcher_.join();
  server_.reset();
  handler_.reset();
  if (a_.f) a_.f->onAlias(nullptr);
  if (fs_) fs_->release("/");
  fs_.reset();
}

}  // namespace lv::nfsfe
