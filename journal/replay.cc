// Replay after a restart: every segment is read, the records still live are worked out, each
// pending save's content is verified, and what survives is queued again in sequence order.
#include <algorithm>
#include <cerrno>
#include <charconv>
#include <unordered_map>
#include <unordered_set>

#include "base/log.h"
#include "journal/frame.h"
#include "journal/journal.h"
#include "metadata/fs.h"

namespace lv {

namespace {

const std::string kLostReason =
    "lost from the local journal: its log record is gone (a log segment was deleted, emptied or "
    "damaged); whether it reached the drive is not known";
constexpr size_t kLostNamed = 20;  // data files named in the start-up line

// The working state of one replay.
struct liveSet {
  std::unordered_map<int64_t, jrecPtr> live;
  pathMap<jrecPtr> newest;  // path -> newest live save
  int64_t barMark = 0;

  void drop(int64_t seq) { live.erase(seq); }
  void forgetNewest(const std::string& path, const jrecPtr& r) {
    auto it = newest.find(path);
    if (it != newest.end() && it->second == r) newest.erase(it);
  }
  jrecPtr liveAt(int64_t seq) {
    auto it = live.find(seq);
    return it == live.end() ? nullptr : it->second;
  }

  void apply(const jrecPtr& r) {
    const std::string& o = r->Op;
    if (o == op::kWrite) {
      auto it = newest.find(r->Path);
      jrecPtr prev = it == newest.end() ? nullptr : it->second;
      if (prev && prev->Seq != r->Seq) {
        // Saves reach the log in the order their contents were written, not always in the
        // order they were made: the later sequence number is the newer save.
        if (prev->Seq > r->Seq) {
          if (r->Seq > barMark) return;  // an older save replaced by a newer one
          live[r->Seq] = r;              // made before a barrier: it must land first
          return;
        }
        if (prev->Seq > barMark) drop(prev->Seq);
      }
      live[r->Seq] = r;
      newest[r->Path] = r;
    } else if (o == op::kAmend) {
      if (jrecPtr t = liveAt(r->Ref)) {
        if (r->Mode) t->Mode = r->Mode;
        if (r->Mtime) t->Mtime = r->Mtime;
        if (r->Atime) t->Atime = r->Atime;
        if (r->Ctime) t->Ctime = r->Ctime;
      }
    } else if (o == op::kWithdraw || o == op::kDone) {
      if (jrecPtr t = liveAt(r->Ref)) {
        drop(t->Seq);
        forgetNewest(t->Path, t);
      }
    } else if (o == op::kMd || o == op::kSl || o == op::kRd || o == op::kAt) {
      live[r->Seq] = r;
    } else if (o == op::kMv) {
      jrecPtr s = liveAt(r->Ref);
      if (!s || !s->is(op::kWrite)) return;
      forgetNewest(s->Path, s);
      auto it = newest.find(r->Path);
      if (it != newest.end() && it->second != s) {
        drop(it->second->Seq);
        newest.erase(it);
      }
      s->Path = r->Path;
      s->Base = r->Base;
      s->movedAt = r->Seq;
      newest[s->Path] = s;
    } else if (o == op::kRm || o == op::kMvd) {
      if (o == op::kMvd && r->Ref == 0 && r->Src && !r->Src->Hash.empty()) {
        // Made from the drive's entry holding the content of the save at its old path: that
        // save had landed, its "done" lost with the process. Sent again it would bring the old
        // path back beside the moved file.
        auto n = newest.find(r->From);
        if (n != newest.end() && n->second->Seq < r->Seq && n->second->Sha == r->Src->Hash) {
          drop(n->second->Seq);
          newest.erase(n);
        }
      }
      auto it = newest.find(r->Path);
      // A save made after the delete or rename may have reached the log before it.
      if (it != newest.end() && it->second->Seq > barMark && it->second->Seq < r->Seq) {
        drop(it->second->Seq);
      }
      live[r->Seq] = r;
      if (auto n = newest.find(r->Path); n != newest.end() && n->second->Seq < r->Seq) {
        newest.erase(n);
      }
      if (!r->From.empty()) {
        if (auto n = newest.find(r->From); n != newest.end() && n->second->Seq < r->Seq) {
          newest.erase(n);
        }
      }
      if (r->Bar) barMark = std::max(barMark, r->Seq);
    }
  }
};

}  // namespace

Error checkData(fileLayer& files, const std::string& path, const jrec& r) {
  if (r.Mem) {
    if (static_cast<int64_t>(r.mem.size()) != r.Size) return Error::msg("size mismatch");
    if (sha256Hex(r.mem) != r.Sha) return Error::msg("checksum mismatch");
    return {};
  }
  auto sz = files.size(path);
  if (!sz) return sz.err();
  if (*sz != r.Size) {
    return Error::msg("size " + std::to_string(*sz) + ", record says " + std::to_string(r.Size));
  }
  if (r.Sha.empty()) return {};
  auto b = files.read(path);
  if (!b) return b.err();
  if (sha256Hex(*b) != r.Sha) return Error::msg("checksum mismatch");
  return {};
}

Error Journal::replay() {
  auto segs = segments();
  if (!segs) return segs.err();
  liveSet ls;
  int64_t nRead = 0, skipped = 0, removed = 0, damaged = 0;
  int64_t maxSeq = 0;
  // What the log says of each save, live or not: a data file of a save the log knows nothing
  // of is unfinished, unless the log lost records.
  std::unordered_set<int64_t> known;
  std::unordered_map<int64_t, std::string> refPath;  // saves named only by a later record
  bool emptied = false;
  int64_t damagedBytes = 0;  // skipped, but not a cut frame at a segment's end
  for (int64_t n : *segs) {
    auto b = files.read(jdir + "/log-" + std::to_string(n));
    if (!b) return b.err();
    emptied = emptied || b->empty();
    parsedLog pl = parseLog(*b);
    b->clear();
    nRead += static_cast<int64_t>(pl.recs.size());
    skipped += pl.skipped;
    damagedBytes += pl.skipped - pl.tail;
    for (auto& rec : pl.recs) {
      maxSeq = std::max({maxSeq, rec.Seq, rec.Ref});
      if (rec.is(op::kWrite)) {
        known.insert(rec.Seq);
      } else if (rec.is(op::kDone) || rec.is(op::kWithdraw)) {
        known.insert(rec.Ref);
      } else if (rec.Ref != 0 && (rec.is(op::kMv) || rec.is(op::kMvd) || rec.is(op::kAmend))) {
        std::string& p = refPath[rec.Ref];
        if (rec.is(op::kMv)) p = rec.Path;
        if (rec.is(op::kMvd) && p.empty()) p = rec.From;
      }
      ls.apply(std::make_shared<jrec>(std::move(rec)));
    }
  }

  std::vector<jrecPtr> live;
  live.reserve(ls.live.size());
  for (auto& [s, r] : ls.live) live.push_back(r);
  std::sort(live.begin(), live.end(), [](const jrecPtr& a, const jrecPtr& b) {
    return a->Seq < b->Seq;
  });

  std::unordered_map<int64_t, jrecPtr> saves;
  std::unordered_set<std::string> inUse;
  auto reset = [](const jrecPtr& r) {
    r->state = kQueued;
    r->done = std::make_shared<doneSignal>();
    r->replay = true;
  };
  for (const jrecPtr& r : live) {
    if (r->is(op::kWrite)) {
      if (Error e = checkData(files, data(*r), *r)) {
        // A save kept only because a barrier came after it, and replaced by a newer save of its
        // path: no barrier waited for it, so its file went when the newer one came.
        auto nw = ls.newest.find(r->Path);
        if (e.errnum() == ENOENT && !r->Mem && nw != ls.newest.end() && nw->second->Seq > r->Seq) {
          continue;
        }
        keepRefused(r, "damaged in the local journal: " + e.text());
        damaged++;
        continue;
      }
      saves[r->Seq] = r;
      if (!r->Mem) inUse.insert(std::to_string(r->Seq));
    } else if (r->is(op::kMvd)) {
      auto it = r->Ref ? saves.find(r->Ref) : saves.end();
      if (it != saves.end() && it->second->meta) {
        // Linked to the save (Meta::pr), as a live rename of a pending file is: reads of the
        // new path find the save's content.
        r->srcM = it->second->meta;
      } else if (r->Src) {
        r->srcM = std::make_shared<Meta>(*r->Src);
      }
    }
    reset(r);
    r->meta = metaOf(r);
    std::lock_guard<std::mutex> g(mu);
    insert(r);
  }

  // A data file whose save the log never mentions is one whose record was never appended (the
  // process stopped in between) -- or one whose record went with a deleted, emptied or damaged
  // segment. The content of such a save, acknowledged perhaps, is kept when the log shows a loss.
  std::vector<std::string> lost;
  if (auto names = files.list(ddir)) {
    // A cut frame at the end of a segment is what a crash during an append leaves; its save
    // was never acknowledged.
    const bool loss = segs->empty() || emptied || damagedBytes > 0;
    for (auto& n : *names) {
      if (inUse.count(n)) continue;
      int64_t s = 0;
      auto [end, ec] = std::from_chars(n.data(), n.data() + n.size(), s);
      const bool isSeq = ec == std::errc() && end == n.data() + n.size() && s > 0;
      auto rp = isSeq ? refPath.find(s) : refPath.end();
      if (isSeq && !known.count(s) && (rp != refPath.end() || loss)) {
        const std::string path = rp != refPath.end() ? rp->second : "";
        auto sz = files.size(ddir + "/" + n);
        std::string dst = keepIn(s, path, kLostReason, 0, sz ? *sz : 0, std::nullopt);
        lost.push_back(path.empty() ? dst : dst + " (" + path + ")");
        maxSeq = std::max(maxSeq, s);
        continue;
      }
      if (!files.remove(ddir + "/" + n)) removed++;
    }
  }

  int64_t pending;
  {
    std::lock_guard<std::mutex> g(mu);
    seq = std::max(seq, maxSeq);
    pending = static_cast<int64_t>(sched.filed());
  }
  if (!segs->empty()) {
    std::string note = strf(
        "replayed %d records from %d log files: %d writes pending, %d bytes of damaged or torn "
        "records skipped, %d unfinished data files removed, %d damaged writes kept in %s",
        nRead, static_cast<int64_t>(segs->size()), pending, skipped, removed, damaged, conflicts);
    {
      std::lock_guard<std::mutex> g(mu);
      replayNote = note;
    }
    logf("journal: %s", note);
  }
  if (!lost.empty()) {
    std::string names;
    for (size_t i = 0; i < lost.size() && i < kLostNamed; i++) names += (i ? ", " : "") + lost[i];
    if (lost.size() > kLostNamed) names += strf(" and %d more", static_cast<int64_t>(lost.size() - kLostNamed));
    std::string line = strf("%d data files of saves whose log records are lost kept: %s",
                            static_cast<int64_t>(lost.size()), names);
    {
      std::lock_guard<std::mutex> g(mu);
      replayNote += (replayNote.empty() ? "" : "; ") + line;
    }
    logf("journal: %s", line);
  }
  log_.resumeAt(segs->empty() ? 0 : segs->back());
  return compact();
}

}  // namespace lv
