/*
 * Answers directory listings and single-entry lookups from cached listings, asks the drive on a
 * miss, and falls back to last-known listings when the drive gives no answer. A load registers its
 * record in dirs before the request goes out, so other callers wait on it and changes made
 * meanwhile queue up to be replayed on the result. Local changes go through localLocked, which
 * reaches the last-known copy, the cached copy and a running load under one hold of mu. Handed-out
 * listings are shared, so a change copies a listing that somebody still holds.
 */
#include "metadata/fs.h"

#include <cerrno>

#include "base/clock.h"
#include "base/log.h"
#include "drive/api_err.h"
#include "metadata/paths.h"

namespace lv {
namespace {

// A listing that may be handed out as a snapshot is copied before it changes; one nobody else
// holds is changed in place. Callers hold FS::mu, so no new snapshot can appear meanwhile.
Listing& writable(std::shared_ptr<Listing>& p) {
  // A count of 1 is the cache's own reference. With one reader still holding the listing the count
  // is 2: the cache moves on to a copy and the reader keeps the old state.
  if (p.use_count() != 1) {
    p = std::make_shared<Listing>(*p);
  } else {
    // Pairs with the release of the last snapshot holder's reference.
    std::atomic_thread_fence(std::memory_order_acquire);
  }
  return *p;
}

// A listing is complete for its directory, so a missing name is a definite ENOENT and still counts
// as found; callers then ask no further source.
entryAns answerFrom(const Listing& l, std::string_view name) {
  auto it = l.find(name);
  if (it == l.end()) return {nullptr, ENOENT, true};
  return {it->second, 0, true};
}

}  // namespace

// The flag stays set, so a wait that begins after the close returns at once.
void doneSignal::close() {
  std::lock_guard lk(mu_);
  closed_ = true;
  cv_.notify_all();
}

void doneSignal::wait() {
  std::unique_lock lk(mu_);
  cv_.wait(lk, [&] { return closed_; });
}

FS::FS(API* api, Counters* cnt, fsOptions opt)
    : api(api), cnt(cnt), treeMax(opt.treeMax), tm_(opt.timings), dial_(std::move(opt.dial)) {
  if (!dial_) dial_ = newWsConn;
}

// Background tasks capture this, so they have to end before the members are destroyed.
FS::~FS() {
  stop();
  tasks_.wait();
}

// Sources are tried in order: a directory made here, the last-known copy while offline without a
// feed, the cache, another caller's load, a tree on its way, and finally a request of its own.
listAns FS::listing(const std::string& dir) {
  if (j && j->madeHere(dir)) {
    auto l = std::make_shared<Listing>();
    std::lock_guard lk(mu);
    j->overlay(dir, *l, j->mark());
    // try_emplace adds only names the listing lacks, so what the journal or the drive reported
    // wins over an unsent entry.
    if (auto u = unsent.find(dir); u != unsent.end()) {
      for (const auto& [name, m] : u->second) l->try_emplace(name, m);
    }
    cnt->hit("list");
    return {l, 0};
  }
  if (!live && offline) {
    std::lock_guard lk(mu);
    if (auto it = lastKnown.find(dir); it != lastKnown.end()) {
      cnt->hit("offline");
      return {it->second, 0};
    }
  }
  std::unique_lock lk(mu);
  for (;;) {
    auto it = dirs.find(dir);
    if (it != dirs.end() && it->second->entries && !it->second->loading) {
      cnt->hit("list");
      return {it->second->entries, 0};
    }
    if (it != dirs.end() && it->second->loading) {
      // The signal is copied out because the loader resets its record's pointer, and may erase the
      // record, while this thread waits without mu.
      auto sig = it->second->loading;
      lk.unlock();
      sig->wait();
      lk.lock();
      it = dirs.find(dir);
      // If the awaited load was cached, the loop picks it up. If not, this caller loads for itself
      // without a record, rather than queueing behind one uncacheable load after another.
      if (it != dirs.end() && it->second->entries) continue;
      lk.unlock();
      return loadDir(dir, nullptr);
    }
    // A walk outruns the tree read-ahead it started: a listing the tree is about to bring costs
    // a request of its own and then cannot be installed by the tree.
    if (ra && live) {
      if (auto sig = ra->treeComingLocked(dir)) {
        lk.unlock();
        cnt->misc("treeWaits");
        sig->wait();
        lk.lock();
        // Start over rather than assume the tree delivered: the directory may be cached now, be
        // loading, or still need its own request.
        continue;
      }
    }
    auto st = std::make_shared<dirState>();
    st->loading = std::make_shared<doneSignal>();
    dirs[dir] = st;
    lk.unlock();
    return loadDir(dir, st);
  }
}

// Runs one drive request without mu and then merges local state under it. A null st means the
// caller owns no cache record, so the result is returned but not stored.
listAns FS::loadDir(const std::string& dir, const std::shared_ptr<dirState>& st) {
  // Sampled before the request and compared again afterwards: a listing fetched while the feed was
  // down may have missed a change and must not be cached as exact.
  const bool wasLive = live;
  // Read before the request, since the answer may predate whatever the journal does while the
  // request runs.
  const int64_t mark = j ? j->mark() : 0;
  auto r = api->listDir(dir);
  cnt->misc("listFetch");

  auto l = std::make_shared<Listing>();
  Error err = r.err();
  if (r.ok()) {
    l->reserve(r->size());
    size_t dropped = 0;
    std::string firstDropped;
    for (auto& e : *r) {
      // The kernel refuses a whole listing over one empty or "/"-holding name, and an entry of
      // another directory would be served under the wrong path.
      if (!childOf(e.Path, dir)) {
        if (dropped++ == 0) firstDropped = e.Path;
        continue;
      }
      if (e.isFile() && !e.Data.empty()) {
        if (ra) ra->keepListed(e);
        e.Data.clear();
      }
      // The name is taken in its own statement because moving e into the new Meta takes its Path
      // along.
      std::string name = baseName(e.Path);
      (*l)[std::move(name)] = std::make_shared<const Meta>(std::move(e));
    }
    if (dropped) {
      logf("list %s: dropped %d entries that cannot be served here, the first %q", dir, dropped,
           firstDropped);
    }
  }
  // An apiErr means the drive answered, while other errors mean it was not reached. A 404 for a
  // directory the journal knows locally becomes an empty listing, which the overlay then fills.
  const apiErr* refused = asApiErr(err);
  if (refused && refused->status == 404 && j && j->localDir(dir)) {
    err = Error();
    refused = nullptr;
  }

  std::lock_guard lk(mu);
  if (!err && j) j->overlay(dir, *l, mark);
  if (!err) {
    if (auto u = unsent.find(dir); u != unsent.end()) {
      for (const auto& [name, m] : u->second) l->try_emplace(name, m);
    }
  }
  if (err && !refused) {
    offline = true;
    if (auto it = lastKnown.find(dir); it != lastKnown.end()) {
      cnt->hit("offline");
      if (st) st->stale = true;
      err = Error();
      // A copy, because the pending changes below are applied to l in place and the stored listing
      // may be in readers' hands.
      l = std::make_shared<Listing>(*it->second);
    }
  } else if (!err) {
    offline = false;
  }

  if (!st) {
    if (err) return {nullptr, toErrno(err)};
    return {l, 0};
  }
  // Replaying, closing and storing happen under one hold of mu, so a woken waiter, which must
  // retake mu, sees the finished outcome. After a failure l is an empty listing, so the replay
  // needs no special case.
  for (auto& f : st->pending) f(*l);
  st->pending.clear();
  st->loading->close();
  st->loading.reset();
  auto cur = dirs.find(dir);
  // The record may have been dropped, or replaced by a newer load, during the request. Only the
  // loader's own record may be filled or erased here.
  const bool still = cur != dirs.end() && cur->second == st;
  if (!err && !st->stale && wasLive && live && still) {
    st->entries = l;
    return {l, 0};
  }
  if (still) dirs.erase(cur);
  if (err) return {nullptr, toErrno(err)};
  storeLastKnownLocked(dir, l);
  return {l, 0};
}

void FS::storeLastKnownLocked(const std::string& dir, std::shared_ptr<Listing> l) {
  // The limit bounds how many directories are kept; a newer listing of one already kept
  // always replaces the older one.
  auto it = lastKnown.find(dir);
  if (it != lastKnown.end()) {
    it->second = std::move(l);
  } else if (lastKnown.size() < kLastKnownMax) {
    lastKnown.emplace(dir, std::move(l));
  }
}

entryAns FS::lookup(const std::string& path) {
  if (path == "/") {
    auto m = std::make_shared<Meta>();
    m->Kind.push_back('d');  // (assigning "d" trips a false -Wrestrict in g++ 12)
    m->Mode = 0755;
    return {std::move(m), 0, true};
  }
  const std::string parent = parentOf(path);
  // For "/a/b" the last slash is at index 2, so name is "b". It is a view into path and needs no
  // allocation.
  const std::string_view name = std::string_view(path).substr(path.rfind('/') + 1);
  if (live) {
    {
      std::lock_guard lk(mu);
      auto it = dirs.find(parent);
      if (it != dirs.end() && it->second->entries && !it->second->loading) {
        cnt->hit("meta");
        return answerFrom(*it->second->entries, name);
      }
    }
    // Only a cache miss gets here, so hits do not count towards a walk.
    walkMiss(parent);
    auto l = listing(parent);
    if (l.err) return {nullptr, l.err, false};
    // A snapshot never changes once handed out, so it is read without mu.
    return answerFrom(*l.entries, name);
  }

  if (j) {
    // found decides, not the entry: a pending answer that carries an error number is final too.
    if (auto p = j->pending(path); p.found) return p;
    if (j->madeHere(parent)) {
      auto l = listing(parent);
      if (l.err) return {nullptr, l.err, false};
      return answerFrom(*l.entries, name);
    }
  }
  if (offline) {
    if (auto k = known(path); k.found) return k;
  }
  // Without the feed a listing could not be cached, so a single stat is asked for instead of the
  // whole parent.
  auto r = api->meta("GET", "stat", Query{{"path", {path}}});
  if (!r.ok() && !asApiErr(r.err())) {
    offline = true;
    if (auto k = known(path); k.found) return k;
  } else {
    offline = false;
  }
  if (!r.ok()) return {nullptr, toErrno(r.err()), false};
  return {std::make_shared<const Meta>(std::move(*r)), 0, true};
}

entryAns FS::known(const std::string& path) {
  const std::string parent = parentOf(path);
  std::lock_guard lk(mu);
  auto it = lastKnown.find(parent);
  // The default answer has found false, which sends lookup on to the drive, unlike an ENOENT from
  // a listing that exists.
  if (it == lastKnown.end()) return {};
  cnt->hit("offline");
  return answerFrom(*it->second, std::string_view(path).substr(path.rfind('/') + 1));
}

void FS::local(const std::string& dir, std::function<void(Listing&)> f) {
  std::lock_guard lk(mu);
  localLocked(dir, std::move(f));
}

// f can run on several copies and again when a load ends, so it must be repeatable and must not
// move out of its captures.
void FS::localLocked(const std::string& dir, std::function<void(Listing&)> f) {
  if (auto it = lastKnown.find(dir); it != lastKnown.end()) f(writable(it->second));
  if (auto it = dirs.find(dir); it != dirs.end()) {
    dirState& st = *it->second;
    if (st.loading) st.pending.push_back(f);
    if (st.entries) f(writable(st.entries));
  }
}

// Has to run before localLocked overwrites the old entry. The last-known and cached listings can
// share one Meta object; told keeps it from being reported twice.
void FS::replacingLocked(const std::string& path, const MetaPtr& now) {
  if (!cu) return;
  const std::string dir = parentOf(path), name = baseName(path);
  MetaPtr told;
  auto tell = [&](const Listing& l) {
    auto at = l.find(name);
    if (at == l.end() || !at->second || at->second == now || at->second == told) return;
    told = at->second;
    cu->replaced(*told, now.get());
  };
  if (auto it = lastKnown.find(dir); it != lastKnown.end() && it->second) tell(*it->second);
  if (auto it = dirs.find(dir); it != dirs.end() && it->second->entries) tell(*it->second->entries);
}

// The change and the generation move together: a tree read-ahead that checks the generation
// between them would install a listing from before the change over a directory it missed.
void FS::setEntry(const std::string& path, MetaPtr m) {
  if (path == "/") return;  // the root is nobody's entry
  std::lock_guard lk(mu);
  if (!j) {
    // Noted with the listings, so that a load finishing afterwards still has it.
    if (m && m->ID == 0) {
      // ID 0 is taken as not on the drive yet; a later call with a real ID removes the note again.
      unsent[parentOf(path)][baseName(path)] = m;
    } else {
      eraseUnsentLocked(path);
    }
  }
  replacingLocked(path, m);
  localLocked(parentOf(path),
              [name = baseName(path), m = std::move(m)](Listing& l) { l[name] = m; });
  gen++;
}

void FS::replaceEntry(const std::string& path, const MetaPtr& was, MetaPtr m) {
  if (path == "/" || !was) return;
  std::lock_guard lk(mu);
  if (cu && m != was) {
    // Only where the listing still holds was does m take its place.
    bool held = false;
    auto holds = [&](const Listing& l) {
      auto at = l.find(baseName(path));
      held = held || (at != l.end() && at->second == was);
    };
    if (auto it = lastKnown.find(parentOf(path)); it != lastKnown.end() && it->second) holds(*it->second);
    if (auto it = dirs.find(parentOf(path)); it != dirs.end() && it->second->entries) holds(*it->second->entries);
    if (held) cu->replaced(*was, m.get());
  }
  // Entries are compared by object, so one that somebody else put there in the meantime survives.
  // Capturing was keeps it alive while the change is pending, so its address cannot be reused by
  // another entry.
  localLocked(parentOf(path), [name = baseName(path), was, m = std::move(m)](Listing& l) {
    auto at = l.find(name);
    if (at != l.end() && at->second == was) at->second = m;
  });
  gen++;
}

void FS::delEntry(const std::string& path) {
  if (path == "/") return;
  std::lock_guard lk(mu);
  eraseUnsentLocked(path);
  replacingLocked(path, nullptr);
  localLocked(parentOf(path), [name = baseName(path)](Listing& l) { l.erase(name); });
  gen++;
}

void FS::eraseUnsentLocked(const std::string& path) {
  auto u = unsent.find(parentOf(path));
  if (u == unsent.end()) return;
  u->second.erase(baseName(path));
  if (u->second.empty()) unsent.erase(u);
}

void FS::forget(const std::string& path) {
  if (path == "/") return;
  {
    std::lock_guard lk(mu);
    // Without this the reload would put the entry straight back from unsent.
    eraseUnsentLocked(path);
    gen++;
    dropLocked(parentOf(path));
  }
  notifyLater(path);
}

// Moving "/a" to "/b" turns the key "/a/x" into "/b" + "/x". Matches are collected first because
// inserting into unsent during the loop could invalidate its iterator. The entry of from itself
// sits under its parent's key and is not touched.
void FS::moveUnsentLocked(const std::string& from, const std::string& to) {
  std::vector<std::pair<std::string, Listing>> moved;
  for (auto it = unsent.begin(); it != unsent.end();) {
    if (atOrBelow(it->first, from)) {
      moved.emplace_back(to + it->first.substr(from.size()), std::move(it->second));
      it = unsent.erase(it);
    } else {
      ++it;
    }
  }
  for (auto& [d, l] : moved) {
    Listing& into = unsent[d];
    for (auto& [name, m] : l) {
      auto c = std::make_shared<Meta>(*m);
      c->Path = joinPath(d, name);
      into[name] = std::move(c);
    }
  }
}

void FS::touchDir(const std::string& dir) {
  if (dir == "/") return;
  const int64_t now = nowMs();
  local(parentOf(dir), [name = baseName(dir), now](Listing& l) {
    auto it = l.find(name);
    if (it == l.end() || !it->second) return;
    // Entries are shared between listings and snapshots, so the times are changed on a copy.
    auto m = std::make_shared<Meta>(*it->second);
    m->Mtime = now;
    m->Ctime = now;
    it->second = std::move(m);
  });
}

void FS::bump() {
  std::lock_guard lk(mu);
  gen++;
}

// Sixteen different directories missed within walkWindow count as a walk, and the read-ahead
// starts at their deepest common ancestor. With "/p/a" first and "/p/b/c" next, cand climbs from
// "/p/a" to "/p". A repeated directory neither counts again nor renews its time.
void FS::walkMiss(const std::string& dir) {
  if (treeMax < 1 || !ra) return;
  std::string cand;
  {
    std::lock_guard lk(mu);
    const auto now = std::chrono::steady_clock::now();
    while (!walk.empty() && now - walk.front().at > tm_.walkWindow) walk.pop_front();
    // Records are appended in time order, so the old ones are all at the front.
    bool seen = false;
    for (const auto& w : walk) seen = seen || w.dir == dir;
    if (!seen) walk.push_back({dir, now});
    if (walk.size() < 16) return;
    cand = walk.front().dir;
    for (const auto& w : walk) {
      while (cand != "/" && !atOrBelow(w.dir, cand)) cand = parentOf(cand);
    }
    // Cleared even when the tree is already covered, so the next attempt needs a fresh burst.
    walk.clear();
    if (ra->coveredLocked(cand)) return;
  }
  cnt->misc("walkTrees");
  tasks_.go([this, cand] { ra->fetchTree(cand); });
}

void FS::dropLocked(const std::string& dir) {
  auto it = dirs.find(dir);
  if (it == dirs.end()) return;
  dirState& st = *it->second;
  if (st.loading) {
    // The loader holds its own reference to the record, so erasing it below is fine; the mark
    // tells it not to cache the result.
    st.stale = true;
  } else if (st.entries) {
    storeLastKnownLocked(dir, std::move(st.entries));
  }
  dirs.erase(it);
}

void FS::dropUnderLocked(const std::string& dir) {
  // The keys are copied first because dropLocked erases from dirs, which would invalidate the
  // loop's iterator.
  std::vector<std::string> hit;
  for (const auto& [d, st] : dirs) {
    if (atOrBelow(d, dir)) hit.push_back(d);
  }
  for (const auto& d : hit) dropLocked(d);
}

ListingPtr FS::cachedLocked(const std::string& dir) {
  auto it = dirs.find(dir);
  if (it == dirs.end() || !it->second->entries || it->second->loading) return nullptr;
  return it->second->entries;
}

bool FS::installLocked(const std::string& dir, Listing entries) {
  // Any record blocks the install, a running load included, since its loader expects to find its
  // own record. Neither gen nor live is looked at here; a caller relying on them must check under
  // the same hold of mu.
  if (dirs.count(dir)) return false;
  auto st = std::make_shared<dirState>();
  st->entries = std::make_shared<Listing>(std::move(entries));
  dirs.emplace(dir, std::move(st));
  return true;
}

}  // namespace lv
