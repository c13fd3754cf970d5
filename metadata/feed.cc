// The change feed: one WebSocket to the drive for the life of the process. While it is
// connected the directory cache is trusted; every change made elsewhere drops the listings it
// affects and tells the kernel to forget the changed entries.
#include <algorithm>

#include "base/log.h"
#include "drive/api_err.h"
#include "metadata/fs.h"
#include "metadata/paths.h"

namespace lv {
namespace {

int64_t steadyNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

std::string FS::feedURL() const {
  std::string u = api->base;
  if (auto i = u.find("http"); i != std::string::npos) u.replace(i, 4, "ws");
  return u + "/d/" + api->drive + "/watch?batch=1";
}

headerList FS::feedHeaders() const {
  HttpHeaders h;
  h.set("X-Client", api->cid);
  if (auto c = api->crypt.load(); c && api->e2ee) {
    h.set("X-E2ee", std::to_string(api->e2ee->epoch(*c)));
  }
  setAuth(h, api->key);
  return h.fields();
}

void FS::startWatch() {
  std::lock_guard lk(feedMu_);
  if (feed_.joinable() || stopping_) return;
  feed_ = std::thread([this] { watch(); });
}

// The thread is moved out under feedMu_ but joined after its release, because watch() needs the
// same mutex on its way out. Closing conn_ ends a running read and the notify ends a reconnect
// delay, so the join does not sit out either.
void FS::stop() {
  std::thread t;
  {
    std::lock_guard lk(feedMu_);
    stopping_ = true;
    if (conn_) conn_->close();
    feedCv_.notify_all();
    t = std::move(feed_);
  }
  if (t.joinable()) t.join();
}

void FS::watch() {
  int attempt = 0;
  for (;;) {
    {
      std::lock_guard lk(feedMu_);
      if (stopping_) return;
    }
    const auto start = std::chrono::steady_clock::now();
    Error err = watchOnce();
    // live falls before the records are swept. A load finishing after the sweep then sees it false
    // and keeps its listing out of the cache, where no feed would correct it.
    live = false;
    {
      std::lock_guard lk(mu);
      feedLostLocked();
    }
    // A connection that lasted over longConnection restarts the delays at one unit; short ones add
    // up. With the defaults the third failure in a row waits 3 s, the tenth and later ones 10 s.
    if (std::chrono::steady_clock::now() - start > tm_.longConnection) {
      attempt = 1;
    } else {
      attempt++;
    }
    std::unique_lock lk(feedMu_);
    if (stopping_) return;
    logf("change feed down (%v); metadata cache dropped; reconnect %d", err, attempt);
    auto delay = std::min<std::chrono::nanoseconds>(tm_.reconnectUnit * attempt, tm_.reconnectMax);
    feedCv_.wait_for(lk, delay, [&] { return stopping_; });
  }
}

void FS::feedLostLocked() {
  gen++;
  for (auto it = dirs.begin(); it != dirs.end();) {
    dirState& st = *it->second;
    // The record stays until loadDir ends, which then sees stale and removes it.
    if (st.loading) {
      st.stale = true;
      ++it;
      continue;
    }
    // Every listing moves, however many there are.
    if (st.entries) lastKnown[it->first] = std::move(st.entries);
    it = dirs.erase(it);
  }
}

Error FS::watchOnce() {
  cnt->net("watch");
  auto c = dial_(feedURL(), feedHeaders(), kFeedMessageMax);
  {
    // Check and publication share one hold of feedMu_: stop() has either set the flag already, and
    // nothing is dialled, or it finds conn_ and closes it.
    std::lock_guard lk(feedMu_);
    if (stopping_) return Error::msg("change feed stopped");
    conn_ = c.get();
  }
  auto forget = [&] {
    std::lock_guard lk(feedMu_);
    conn_ = nullptr;
  };

  if (Error e = c->dial()) {
    if (isUnreachable(e)) offline = true;
    forget();
    return e;
  }
  {
    std::lock_guard lk(mu);
    lastKnown.clear();
  }
  offline = false;
  live = true;
  logf("change feed connected");
  // Set before the heartbeat starts, which would otherwise measure the silence from an earlier
  // connection and could close this one at its first check.
  lastMsg_ = steadyNs();

  std::mutex hbMu;
  std::condition_variable hbCv;
  bool hbEnd = false;  // guarded by hbMu
  std::thread hb([&] { heartbeat(c.get(), hbMu, hbCv, hbEnd); });

  Error err;
  for (;;) {
    auto m = c->read();
    if (!m.ok()) {
      err = m.err();
      break;
    }
    lastMsg_ = steadyNs();
    handleMessage(*m);
  }
  // The heartbeat thread uses c and locals of this function, so it is ended and joined before they
  // go away.
  c->close();
  {
    std::lock_guard lk(hbMu);
    hbEnd = true;
    hbCv.notify_all();
  }
  hb.join();
  forget();
  return err;
}

void FS::heartbeat(wsConn* c, std::mutex& hbMu, std::condition_variable& hbCv, bool& hbEnd) {
  std::unique_lock lk(hbMu);
  for (;;) {
    if (hbCv.wait_for(lk, tm_.heartbeat, [&] { return hbEnd; })) return;
    // With the defaults and no message after connecting, the checks at about 10 s and 20 s pass
    // and the one at about 30 s exceeds the 25 s limit.
    const auto quiet = std::chrono::nanoseconds(steadyNs() - lastMsg_.load());
    if (quiet > tm_.silence) {
      logf("change feed: no answer for %v", tm_.silence);
      // A service that stays silent is as good as unreachable: work from the last listings
      // instead of waiting on every request.
      offline = true;
      c->close();
      return;
    }
    // The write may take as long as tm_.silence, and watchOnce needs hbMu to set hbEnd. An end
    // signalled meanwhile is not lost, since wait_for tests the flag before it sleeps.
    lk.unlock();
    Error e = c->write("ping", tm_.silence);
    lk.lock();
    if (e) {
      c->close();
      return;
    }
  }
}

void FS::handleMessage(std::string_view msg) {
  if (msg == "pong") return;
  auto evs = decodeFeedMessage(msg);
  if (!evs.ok()) return;  // not an event or a batch of them: skipped whole
  for (const auto& ev : *evs) handleEvent(ev);
}

void FS::handleEvent(event ev) {
  if (api->crypt.load()) {
    if (!fc) {
      // Paths arrive encrypted and nothing can read them: trust no cached listing.
      cnt->misc("feedEvents");
      std::lock_guard lk(mu);
      gen++;
      dropUnderLocked("/");
      return;
    }
    if (ev.Type == "rekey") fc->rekey();
    if (!fc->decEvent(ev)) return;
  }
  cnt->misc("feedEvents");
  if (ev.C == api->cid) return;  // ours: the cache already has it
  cnt->misc("feedForeign");
  {
    std::lock_guard lk(mu);
    gen++;
    // A change in a directory also alters that directory's own entry, which its parent lists: for
    // "/a/b/c" both "/a/b" and "/a" are dropped.
    auto dropNear = [&](const std::string& p) {
      const std::string parent = parentOf(p);
      dropLocked(parent);
      dropLocked(parentOf(parent));
    };
    dropNear(ev.Path);
    if (ev.Type == "rename") {
      dropNear(ev.To);
      if (ev.Dir) {
        dropUnderLocked(ev.Path);
        dropUnderLocked(ev.To);
      }
    } else if (ev.Type == "delete" || ev.Type == "subtree") {
      dropUnderLocked(ev.Path);
    }
  }
  // Queued after the drops, so that a kernel lookup following the invalidation does not find the
  // old listing in the cache.
  notifyLater(ev.Path);
  if (!ev.To.empty()) notifyLater(ev.To);
}

void FS::notifyLater(std::string path) {
  notes_.push([this, path = std::move(path)] { notify(path); });
}

void FS::notify(const std::string& path) {
  if (!nt) return;
  std::vector<std::string> parts;
  for (size_t i = 0; i < path.size();) {
    size_t k = path.find('/', i);
    if (k == std::string::npos) k = path.size();
    if (k > i) parts.emplace_back(path.substr(i, k - i));
    i = k + 1;
  }
  if (parts.empty()) return;  // the root is nobody's entry
  uint64_t parent = notifyTarget::kRoot;
  // Walks from the root to the parent: for "/a/b" it looks up "a", then handles "b" below it. A
  // component without a number ends the walk, as there is no parent to name to the kernel.
  for (size_t i = 0; i + 1 < parts.size(); i++) {
    parent = nt->child(parent, parts[i]);
    if (parent == 0) return;
  }
  const std::string& name = parts.back();
  const bool kernel = nt->hasChannel();
  if (kernel) nt->invalEntry(parent, name);
  uint64_t ino = nt->child(parent, name);
  if (ino == 0) return;
  nt->markChanged(ino);
  if (kernel) nt->invalInode(ino);
}

}  // namespace lv
