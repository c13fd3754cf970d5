#include "content/read_ahead.h"

#include <algorithm>
#ifdef __GLIBC__
#include <malloc.h>
#endif
#include <future>
#include <optional>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/base64.h"
#include "base/log.h"
#include "content/verify.h"
#include "drive/api.h"
#include "drive/counters.h"
#include "drive/meta_scan.h"
#include "metadata/paths.h"

namespace lv {

namespace {

bool hasPieces(const Meta& m) { return !m.Inline && !m.Chunks.empty(); }

// The cursor a tree page ends with ("next", its last member, as the drive writes it), read
// without parsing the page: a guess, checked against the parsed page. Empty when there is none.
std::string trailingNext(const std::string& body) {
  const size_t at = body.rfind("\"next\"");
  const size_t end = body.rfind('}');
  if (at == std::string::npos || end == std::string::npos || end < at) return {};
  const size_t colon = body.find(':', at);
  if (colon == std::string::npos || colon > end) return {};
  auto nx = nlohmann::json::parse(std::string_view(body).substr(colon + 1, end - colon - 1),
                                  nullptr, false);
  if (nx.is_discarded() || !nx.is_array() || nx.empty()) return {};
  return nx.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// The order must be the same on every walk: prefetchWalk compares names with it to find the
// siblings still ahead.
std::vector<std::string> sortedNames(const Listing& l) {
  std::vector<std::string> names;
  names.reserve(l.size());
  for (auto& [name, m] : l) names.push_back(name);
  std::sort(names.begin(), names.end());
  return names;
}

// Runs each task with at most n at once and returns when all have ended.
void runBounded(std::vector<std::function<void()>> tasks, int n) {
  // The threads share this counter, and each index is handed out once. The calling thread works
  // too, so n = 4 starts at most three extra threads, and one task starts none.
  std::atomic<size_t> next{0};
  auto worker = [&] {
    for (size_t i; (i = next.fetch_add(1)) < tasks.size();) tasks[i]();
  };
  std::vector<std::thread> ts;
  for (int k = 1; k < n && static_cast<size_t>(k) < tasks.size(); k++) ts.emplace_back(worker);
  worker();
  for (auto& t : ts) t.join();
}

}  // namespace

struct prefetcher::walkState {
  std::vector<MetaPtr> small;  // inline files issued and not yet handed to fetchMany
  int64_t smallBytes = 0;
};

prefetcher::prefetcher(FS* fs, contentReader* r, prefetchOptions o)
    : f(fs),
      rd(r),
      cache(r->cache),
      api(r->api),
      cnt(r->cnt),
      pfBase(o.base),
      keepMax(o.keepMax),
      pfq(newWorkQ(o.workers)) {
  pfLast.store(std::make_shared<const std::string>());
  f->ra = this;
  rd->ahead.store(this);
}

prefetcher::~prefetcher() { shutdown(); }

// A task refused here is dropped silently, so work that others wait for must not be started this
// way.
void prefetcher::later(std::function<void()> task) {
  if (stopping.load()) return;
  bg.go(std::move(task));
}

void prefetcher::drain() {
  // Walks push to the queue and queued fetches may start nothing new, so two rounds settle it.
  for (int i = 0; i < 3; i++) {
    bg.wait();
    pfq->idle();
  }
  rd->drain();
}

// The order matters: stopping keeps later() from adding tasks, drain waits for those already
// accepted, and only then is the reader's pointer cleared, if it still names this object. A second
// call, such as the destructor's, finds nothing left to do.
void prefetcher::shutdown() {
  stopping.store(true);
  drain();
  if (rd->ahead.load() == this) rd->ahead.store(nullptr);
}

int64_t prefetcher::outstanding() { return pfIssued.load() - pfUsed.load(); }

// --- seams of the core ---

void prefetcher::keepListed(const Meta& m) {
  if (!m.isFile() || m.Data.empty()) return;
  keepOne({m.Hash, contentName(m, 0), m.Data, false});
}

void prefetcher::keepOne(const listedContent& c) {
  keepOne(c.hash, c.name, c.data, c.encoded);
}

void prefetcher::keepOne(std::string_view hash, const std::string& name, std::string_view data,
                         bool encoded) {
  std::optional<std::string> raw;
  if (encoded) {
    raw = base64Decode(data);
    if (!raw) return;
  }
  const std::string_view bytes = encoded ? std::string_view(*raw) : data;
  // Listed content is cached only when it is what its hash names; otherwise a read fetches it.
  if (checkHash(name, hash, bytes)) return;
  cache->put(name, bytes);
}

void prefetcher::keptPage::add(std::string_view hash, std::string_view name,
                               std::string_view data) {
  item it;
  it.hash = static_cast<uint32_t>(blob.size());
  it.hashLen = static_cast<uint32_t>(hash.size());
  blob.append(hash);
  it.name = static_cast<uint32_t>(blob.size());
  it.nameLen = static_cast<uint32_t>(name.size());
  blob.append(name);
  it.data = static_cast<uint32_t>(blob.size());
  it.dataLen = static_cast<uint32_t>(data.size());
  blob.append(data);
  items.push_back(it);
}

void prefetcher::keepLater(taskGroup& g, keptPage page) {
  if (page.items.empty()) return;
  auto mine = std::make_shared<keptPage>(std::move(page));
  const size_t bytes = mine->bytes();
  uint64_t turn;
  {
    std::lock_guard lk(keepMu);
    if (keepBytes + bytes > keepMax) {
      cnt->misc("treeKeepDropped", static_cast<int64_t>(mine->items.size()));
      return;
    }
    keepBytes += bytes;
    turn = keepNext++;
  }
  g.go([this, mine, turn, bytes] {
    {
      std::unique_lock lk(keepMu);
      keepCv.wait(lk, [&] { return keepTurn >= turn; });
    }
    const std::string_view blob = mine->blob;
    std::string name;
    for (const keptPage::item& it : mine->items) {
      if (stopping.load()) break;
      name.assign(blob.substr(it.name, it.nameLen));
      if (cache->has(name)) continue;
      // Claimed one at a time: a reader of it waits for this store only, not for the page.
      auto sig = rd->claim(name);
      if (!sig) continue;
      keepOne(blob.substr(it.hash, it.hashLen), name, blob.substr(it.data, it.dataLen), true);
      rd->release(name, sig);
    }
    mine->blob = std::string();
    mine->items = std::vector<keptPage::item>();
#ifdef __GLIBC__
    malloc_trim(0);  // as after a tree page: this thread's arena is not where others allocate
#endif
    {
      std::lock_guard lk(keepMu);
      keepTurn++;
      keepBytes -= bytes;
    }
    keepCv.notify_all();
  });
}

// Climbs from dir to the root: "/a/b/c" is covered when it, "/a/b", "/a" or "/" is in treeRoots.
// Finished runs count too, because roots stay there.
bool prefetcher::coveredLocked(const std::string& dir) {
  std::string d = dir;
  for (;;) {
    if (treeRoots.count(d)) return true;
    if (d == "/") return false;
    d = parentOf(d);
  }
}

std::shared_ptr<doneSignal> prefetcher::treeComingLocked(const std::string& dir) {
  for (auto& t : trees) {
    if (!atOrBelow(dir, t->root)) continue;
    // This run has already settled dir, so waiting for it would bring nothing. With upto at "/m",
    // a request for "/c" goes on to the other runs, while "/m" itself still waits, as its listing
    // may continue on the next page.
    if (!t->sealed && !t->upto.empty() && dir < t->upto) continue;
    return t->page;
  }
  return nullptr;
}

// --- what programs do ---

void prefetcher::dirListed(const std::string& dir) {
  std::string parent = parentOf(dir);
  std::shared_ptr<treeRun> run;
  {
    std::lock_guard lk(f->mu);
    rdSeen[dir] = true;
    // The root is its own parent; listing it alone is no sign of a walk. Claimed here, so that
    // the walk's next listings already wait for the tree.
    if (dir != "/" && rdSeen.count(parent) && f->treeMax >= 1 && !coveredLocked(dir) &&
        f->live.load() && !stopping.load()) {
      run = claimTreeLocked(parent);
    }
  }
  // Started directly and not through later(): the run is already in trees, and a dropped task
  // would leave its waiters without the endTree that wakes them. walkTree checks stopping itself.
  if (run) bg.go([this, run] { walkTree(run); });
  if (!f->live.load()) return;
  // rdSeen was set above before fileRead is looked at, and noteRead does the two in the opposite
  // order. When a listing and a first read race, at least one of them therefore sees the other and
  // starts the walk.
  if (readHere(dir) || readHere(parent)) {
    pfLast.store(std::make_shared<const std::string>(dir));
    later([this, dir] { prefetchFrom(dir); });
  }
}

bool prefetcher::readHere(const std::string& dir) {
  std::lock_guard lk(frMu);
  return fileRead.count(dir) > 0;
}

bool prefetcher::readUnder(const std::string& dir) {
  std::lock_guard lk(frMu);
  if (dir == "/") return !fileRead.empty();
  for (auto& d : fileRead) {
    if (atOrBelow(d, dir)) return true;
  }
  return false;
}

void prefetcher::noteRead(const std::string& path) {
  std::string dir = parentOf(path);
  {
    std::lock_guard lk(frMu);
    // Only the first read in a directory goes further. If the directory has not been listed yet,
    // dirListed starts the walk when that happens.
    if (!fileRead.insert(dir).second) return;
  }
  if (!f->live.load()) return;
  bool seen;
  {
    std::lock_guard lk(f->mu);
    seen = rdSeen.count(dir) > 0;
  }
  if (!seen) return;
  pfLast.store(std::make_shared<const std::string>(dir));
  later([this, dir] { prefetchFrom(dir); });
}

void prefetcher::noteMiss(const std::string& path) {
  if (!f->live.load()) return;
  std::string dir = parentOf(path);
  {
    std::lock_guard lk(missMu);
    // The first miss in a directory is only counted; the second starts prefetchDir, and prefetched
    // keeps it from being started again.
    if (++dirMiss[dir] <= 1 || prefetched[dir]) return;
    prefetched[dir] = true;
  }
  later([this, dir] { prefetchDir(dir); });
}

void prefetcher::pfUse(const std::string& name) {
  int64_t size;
  {
    std::lock_guard lk(namesMu);
    auto it = pfNames.find(name);
    if (it == pfNames.end()) return;
    size = it->second;
    // Erasing the name makes content count as used once, however many reads it gets.
    pfNames.erase(it);
  }
  int64_t before = pfUsed.fetch_add(size);
  // The divisions tell whether this read carried the total over a multiple of kBudgetStep (8 MiB):
  // going from 7 to 9 MiB resumes the walk, going from 9 to 12 MiB does not.
  if ((before + size) / kBudgetStep == before / kBudgetStep) return;
  auto last = lastDir();
  if (!last->empty()) later([this, d = *last] { prefetchFrom(d); });
}

// --- misses in one directory ---

void prefetcher::prefetchDir(const std::string& dir) {
  std::vector<MetaPtr> inl, single;
  {
    std::lock_guard lk(f->mu);
    ListingPtr l = f->cachedLocked(dir);
    if (!l) return;
    for (auto& [name, m] : *l) {
      if (!m->isFile()) continue;
      if (m->Inline && m->ID != 0 && m->Size > 0) inl.push_back(m);
      if (!m->Inline && m->Chunks.size() == 1) single.push_back(m);
    }
  }
  if (!single.empty()) {
    later([this, single] {
      std::vector<std::function<void()>> jobs;
      for (auto& m : single) {
        jobs.push_back([this, m] {
          if (cache->has(contentName(*m, 0))) return;
          if (!rd->fetchChunk(*m, 0)) cnt->misc("prefetchedChunks");
        });
      }
      runBounded(std::move(jobs), kDirFetchParallel);
    });
  }
  std::vector<std::vector<MetaPtr>> groups;
  int64_t bytes = 0;
  for (auto& m : inl) {
    if (cache->has(contentName(*m, 0))) continue;
    // A group is closed before it would pass kManyBytes: after 3 MiB, a file of 2 MiB opens a new
    // one. A file larger than the limit by itself still gets a group of its own.
    if (groups.empty() || (!groups.back().empty() && (bytes + m->Size > kManyBytes ||
                                                      groups.back().size() >= kManyFiles))) {
      groups.emplace_back();
      bytes = 0;
    }
    groups.back().push_back(m);
    bytes += m->Size;
  }
  std::vector<std::function<void()>> jobs;
  for (auto& g : groups) jobs.push_back([this, g] { fetchMany(g); });
  runBounded(std::move(jobs), kDirFetchParallel);
}

// Claims what nobody else is fetching, then repeats the request for files the last answer left
// out, as one answer may cover only some of them. Two files with the same content share a name, so
// only the first is claimed and asked for.
void prefetcher::fetchMany(const std::vector<MetaPtr>& files) {
  struct claimed {
    MetaPtr m;
    std::string name;
    std::shared_ptr<doneSignal> sig;
  };
  std::vector<claimed> mine;
  for (auto& m : files) {
    std::string name = contentName(*m, 0);
    if (auto sig = rd->claim(name)) mine.push_back({m, name, sig});
  }
  // These pointers lead into mine, which must not grow from here on.
  std::vector<const claimed*> rest;
  for (auto& c : mine) rest.push_back(&c);
  while (!rest.empty()) {
    nlohmann::json paths = nlohmann::json::array();
    for (auto* c : rest) paths.push_back(c->m->Path);
    std::string body = nlohmann::json{{"paths", paths}}.dump(
        -1, ' ', false, nlohmann::json::error_handler_t::replace);
    Answer a = api->callOn(false, "POST", "readmany", {}, body);
    if (a.err) break;
    auto j = nlohmann::json::parse(a.body, nullptr, false);
    if (j.is_discarded() || !j.is_object() || !j.contains("files") || !j["files"].is_array()) break;
    auto& got = j["files"];
    if (got.empty()) break;
    std::unordered_set<std::string> answered;
    int64_t stored = 0;
    for (auto& e : got) {
      if (!e.is_object()) continue;
      auto p = e.find("path");
      auto h = e.find("hash");
      auto d = e.find("data");
      if (p == e.end() || !p->is_string() || h == e.end() || !h->is_string()) continue;
      std::string data;
      if (d != e.end() && d->is_string()) {
        auto raw = base64Decode(d->get_ref<const std::string&>());
        if (!raw) continue;
        data = std::move(*raw);
      }
      const std::string& hash = h->get_ref<const std::string&>();
      // Left unanswered: a reader then fetches it alone and sees the error.
      if (checkHash(p->get_ref<const std::string&>(), hash, data)) continue;
      // Stored under the hash that came with the answer, not the one asked for. A file that
      // changed meanwhile is thus kept under its new content's name and still counts as answered.
      cache->put("i_" + hash, data);
      answered.insert(p->get<std::string>());
      stored++;
    }
    cnt->misc("prefetchedFiles", stored);
    std::vector<const claimed*> left;
    for (auto* c : rest) {
      if (!answered.count(c->m->Path)) left.push_back(c);
    }
    // Without this, a file the drive keeps leaving out would be requested forever.
    if (left.size() == rest.size()) break;
    rest = std::move(left);
  }
  // Every claim is released, fetched or not. A reader that waited checks the cache and fetches for
  // itself what is not there.
  for (auto& c : mine) rd->release(c.name, c.sig);
}

// --- the walk ---

bool prefetcher::overBudget() const {
  // Unread bytes may reach base plus twice what was read, up to the ceiling. With a base of 32 MiB
  // that is 32 MiB at the start, 232 MiB after 100 MiB were read, and 1 GiB from 496 MiB on.
  int64_t used = pfUsed.load();
  return pfIssued.load() - used > std::min(pfBase + 2 * used, kBudgetCeiling);
}

// Counts content against the budget and queues task, if there is one. False means the content is
// cached or was issued and not yet read, so nothing was charged. Inline files come with a null
// task because visit batches them for fetchMany.
bool prefetcher::issue(const std::string& name, int64_t size, std::function<void()> task) {
  if (cache->has(name)) return false;
  {
    std::lock_guard lk(namesMu);
    if (!pfNames.emplace(name, size).second) return false;
  }
  pfIssued.fetch_add(size);
  if (task) pfq->push(std::move(task));
  return true;
}

void prefetcher::flush(walkState& w) {
  if (w.small.empty()) return;
  pfq->push([this, list = std::move(w.small)] { fetchMany(list); });
  w.small.clear();
  w.smallBytes = 0;
}

// Issues the files of dir first and then descends into its subdirectories. goOn turns false when
// the budget is spent and ends the whole walk; complete is false when some listing below was not
// cached. Requires pfMu.
prefetcher::visitRes prefetcher::visit(walkState& w, const std::string& dir) {
  if (pfAll.count(dir)) return {true, true};
  ListingPtr l;
  {
    std::lock_guard lk(f->mu);
    l = f->cachedLocked(dir);
  }
  if (!l) return {true, false};
  std::vector<std::string> names = sortedNames(*l);
  if (!pfDone.count(dir)) {
    for (auto& name : names) {
      const MetaPtr& m = l->at(name);
      if (!m->isFile() || m->ID == 0 || m->Size <= 0) continue;
      // Leaving here keeps dir out of pfDone, so the next walk goes over its files again, and
      // issue refuses those that are cached or still unread. The batch is flushed because its
      // files are already charged to the budget.
      if (overBudget()) {
        flush(w);
        return {false, false};
      }
      if (!hasPieces(*m)) {
        if (issue(contentName(*m, 0), m->Size, nullptr)) {
          w.small.push_back(m);
          w.smallBytes += m->Size;
          if (w.smallBytes > kManyBytes - 1 || w.small.size() > kManyFiles - 1) flush(w);
        }
        continue;
      }
      size_t pieces = m->Size > kWholeFileMax ? 1 : m->Chunks.size();
      for (size_t i = 0; i < pieces; i++) {
        issue(contentName(*m, i), m->Chunks[i].Size, [this, m, i] {
          if (!rd->fetchChunk(*m, i)) cnt->misc("prefetchedChunks");
        });
      }
    }
    pfDone[dir] = true;
  }
  bool complete = true;
  for (auto& name : names) {
    const MetaPtr& m = l->at(name);
    if (!m->isDir()) continue;
    visitRes r = visit(w, joinPath(dir, name));
    if (!r.goOn) return {false, false};
    complete = complete && r.complete;
  }
  // Set only when every listing below was at hand; otherwise a later walk must come back for those
  // that have arrived since.
  if (complete) pfAll[dir] = true;
  return {true, complete};
}

// Visits start, then climbs, visiting at each level the directories that sort after the one it
// came from. From "/src/b" it goes on to "/src/c" and "/src/d", then to what follows "src" in "/".
// It stops climbing at a directory no program has listed.
void prefetcher::prefetchWalk(const std::string& start) {
  walkState w;
  visitRes r = visit(w, start);
  std::string cur = start;
  while (r.goOn && cur != "/") {
    std::string p = parentOf(cur);
    ListingPtr l;
    {
      std::lock_guard lk(f->mu);
      if (!rdSeen.count(p)) break;
      l = f->cachedLocked(p);
    }
    if (l) {
      std::string here = baseName(cur);
      for (auto& name : sortedNames(*l)) {
        if (name <= here || !l->at(name)->isDir()) continue;
        r = visit(w, joinPath(p, name));
        if (!r.goOn) break;
      }
    }
    cur = p;
  }
  flush(w);
}

void prefetcher::prefetchFrom(const std::string& dir) {
  for (;;) {
    if (stopping.load()) return;
    // One walk runs at a time. A caller that finds one running leaves a note in pfAgain and
    // returns, and the running walk then continues from the latest directory.
    if (!pfMu.try_lock()) {
      pfAgain.store(true);
      return;
    }
    prefetchWalk(dir);
    while (pfAgain.exchange(false)) prefetchWalk(*lastDir());
    pfMu.unlock();
    // A request that came between the last check and the unlock would otherwise be lost.
    if (!pfAgain.exchange(false)) return;
  }
}

// --- tree read-ahead ---

std::shared_ptr<prefetcher::treeRun> prefetcher::claimTreeLocked(const std::string& root) {
  if (coveredLocked(root)) return nullptr;
  treeRoots[root] = true;
  auto run = std::make_shared<treeRun>();
  run->root = root;
  run->sealed = api->crypt.load() != nullptr;
  // Recorded under the same lock as the claim, so that walkTree can tell whether the cache was
  // reset or the feed was lost since.
  run->gen = f->gen;
  run->wasLive = f->live.load();
  run->page = std::make_shared<doneSignal>();
  trees.push_back(run);
  return run;
}

void prefetcher::endTree(const std::shared_ptr<treeRun>& run) {
  std::shared_ptr<doneSignal> sig;
  {
    std::lock_guard lk(f->mu);
    std::erase(trees, run);
    // The signal is taken under the lock but closed after it. Since the run has left trees by
    // then, a woken listing does not find it again and wait once more.
    sig = run->page;
  }
  sig->close();
}

void prefetcher::fetchTree(const std::string& root) {
  if (stopping.load() || f->treeMax < 1) return;
  std::shared_ptr<treeRun> run;
  {
    std::lock_guard lk(f->mu);
    run = claimTreeLocked(root);
  }
  if (run) walkTree(run);
}

void prefetcher::walkTree(const std::shared_ptr<treeRun>& run) {
  // However the read-ahead ends, listings waiting for it go and ask for themselves.
  // The contents it carried are stored by the time it returns.
  taskGroup keeps;
  struct ender {
    prefetcher* p;
    const std::shared_ptr<treeRun>& run;
    ~ender() { p->endTree(run); }
  } end{this, run};
  if (stopping.load()) return;
  const std::string root = run->root;
  const uint64_t gen = run->gen;
  const bool wasLive = run->wasLive;
  const bool sealed = run->sealed;
  const int64_t mark = f->j ? f->j->mark() : 0;

  std::string openParent;
  Listing openGroup;
  bool haveOpen = false;
  std::set<std::string> noted;                 // directories seen as entries, not yet settled
  std::unordered_set<std::string> asParent;    // directories whose listing arrived
  int64_t received = 0;
  std::string after;

  auto install = [&](const std::string& dir, Listing l) {
    if (f->j) f->j->overlay(dir, l, mark);
    if (f->installLocked(dir, std::move(l))) cnt->misc("treeDirs");
  };

  auto ask = [this, root](const std::string& cursor) {
    Query q{{"path", {root}}};
    if (!cursor.empty()) q["after"] = {cursor};
    return api->callOn(false, "GET", "tree", q);
  };
  // The next page is asked for while this one is read, once its size says the next one is
  // wanted; the request is sent under the cursor the page's end names, and answered again when
  // the parsed page names another.
  std::future<Answer> ahead;
  std::string aheadAfter;
  int64_t lastPage = 0;
  for (bool first = true; received < f->treeMax; first = false) {
    if (stopping.load()) return;
    Answer a;
    if (ahead.valid() && aheadAfter == after) {
      a = ahead.get();
    } else {
      if (ahead.valid()) ahead.get();
      a = ask(first ? std::string() : after);
    }
    if (a.err) return;
    // Before the first page is seen, its size is guessed as the largest the drive sends.
    if (received + 2 * (lastPage > 0 ? lastPage : kTreePageGuess) <= f->treeMax) {
      aheadAfter = trailingNext(a.body);
      if (!aheadAfter.empty()) ahead = std::async(std::launch::async, ask, aheadAfter);
    }
    const int64_t before = received;
    std::vector<std::pair<std::string, Listing>> closed;
    keptPage contents;
    // A file's content stays as the page carries it: the listings come first.
    auto take = [&](Meta& m, std::string& data) -> Error {
      if (!data.empty()) {
        if (m.isFile()) {
          contents.add(m.Hash, contentName(m, 0), data);
        } else {
          auto raw = base64Decode(data);
          if (!raw) return Error::msg("decode meta: \"data\" is not valid base64");
          m.Data = std::move(*raw);
        }
      }
      received++;
      if (!childOf(m.Path, m.Parent)) {
        logf("tree %s: dropped entry %q that cannot be served here", root, m.Path);
        return {};
      }
      if (!haveOpen || m.Parent != openParent) {
        if (haveOpen) closed.emplace_back(openParent, std::move(openGroup));
        openParent = m.Parent;
        openGroup = Listing();
        haveOpen = true;
        asParent.insert(openParent);
      }
      if (m.isDir()) noted.insert(m.Path);
      std::string().swap(m.Parent);  // the group says it; nothing reads it later
      std::string name = baseName(m.Path);
      openGroup[name] = std::make_shared<const Meta>(std::move(m));
      return {};
    };
    auto page = scanMetaPage(a.body, take);
    if (!page) return;
    nlohmann::json nx;
    if (!page->next.empty()) {
      nx = nlohmann::json::parse(page->next, nullptr, false);
      if (!nx.is_array()) return;
    }
    std::string().swap(a.body);
    const bool last = nx.empty();

    std::shared_ptr<doneSignal> next;
    {
      std::unique_lock lk(f->mu);
      if (f->gen != gen || !wasLive || !f->live.load()) {
        cnt->misc("treeAborted");
        lk.unlock();
        // The contents are what their hashes name, whatever became of the listings.
        keepLater(keeps, std::move(contents));
        return;
      }
      for (auto& [dir, l] : closed) install(dir, std::move(l));
      for (auto it = noted.begin(); it != noted.end();) {
        // The set is sorted: all the rest stay. On an encrypted drive the pages follow the order
        // of the sealed paths, which says nothing of the clear one: a directory not seen as a
        // parent yet may still come, so none is settled as empty before the last page.
        if (!last && haveOpen && (sealed || *it >= openParent)) break;
        if (!asParent.count(*it)) install(*it, Listing());
        it = noted.erase(it);
      }
      if (last && haveOpen) install(openParent, std::move(openGroup));
      if (!last && haveOpen) run->upto = openParent;
      next = std::make_shared<doneSignal>();
      std::swap(next, run->page);
    }
    next->close();
    keepLater(keeps, std::move(contents));
#ifdef __GLIBC__
    // The page's parsed form was freed in this thread's allocator arena, where other threads'
    // allocations do not reuse it: given back, it does not add to the mount's peak memory.
    malloc_trim(0);
#endif
    if (readUnder(root)) later([this, root] { prefetchFrom(root); });
    if (last) return;
    lastPage = received - before;
    after = nx.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  }
}

}  // namespace lv
