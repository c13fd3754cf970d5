// Sending admitted records and settling the drive's answers: landed, retried with a pause,
// resent without precondition after a conflict, or refused and kept aside.
#include <algorithm>
#include <cerrno>

#include "base/clock.h"
#include "base/log.h"
#include "content/disk_cache.h"
#include "drive/api.h"
#include "drive/api_err.h"
#include "fsops/cdc.h"
#include "fsops/nodefs.h"
#include "drive/batcher.h"
#include "e2ee/drive_crypt.h"
#include "journal/journal.h"
#include "metadata/fs.h"
#include "metadata/paths.h"

namespace lv {

namespace {

constexpr uint64_t kInoSent = (uint64_t(1) << 48) - 1;  // larger local numbers go with creates
constexpr size_t kOwnMax = 100'000;
// Holds wait 10, 20, 40 s, then a minute between tries: uploads go on within a minute of the
// drive taking them again.
constexpr int64_t kHoldStepMs = 5'000;
constexpr int64_t kHoldMaxMs = 60'000;

// A data file read at offsets by the chunked upload.
class fileReader final : public readerAt {
 public:
  explicit fileReader(fileIn& f) : f_(f) {}
  ioN ReadAt(std::span<char> buf, int64_t off) override {
    auto n = f_.readAt(buf, off);
    if (!n.ok()) return {0, n.err()};
    return {*n, *n < buf.size() ? eofError() : Error()};
  }

 private:
  fileIn& f_;
};

struct signalOnExit {
  std::shared_ptr<doneSignal> d;
  ~signalOnExit() {
    if (d) d->close();
  }
};

const char* opName(const std::string& op) {
  if (op == "md") return "mkdir";
  if (op == "mvd") return "rename";
  if (op == "rm") return "delete";
  if (op == "at") return "attribute change";
  if (op == "sl") return "symlink";
  if (op == "rd") return "rmdir";
  return op.c_str();
}

bool isConflict(const apiErr* e) {
  return e && e->status == 409 && (e->errnoName == "ECONFLICT" || e->errnoName == "EEXIST");
}

bool isExists(const apiErr* e) { return e && e->status == 409 && e->errnoName == "EEXIST"; }

// The drive's entry is this save, landed by an earlier try: the same content when the record
// knows its checksum, else (a try that may have landed) the same size and modification time.
bool ownLanding(const jrec& r, const Meta& st) {
  if (st.Kind != "f") return false;
  if (!r.Sha.empty() && st.Hash == r.Sha) return true;
  return r.tried && st.Size == r.Size && st.Mtime == r.Mtime;
}

}  // namespace

void Journal::startSend(const jrecPtr& rec) {
  if (rec->Op == "md" || (rec->Op == "w" && rec->Size <= kInlineMax)) {
    // Sent together after the run loop's pass, so that they share batches.
    fastOut_.push_back(rec);
  } else {
    slowQ_.push([this, rec] { send(rec); });
  }
}

void Journal::sendMany(const std::vector<jrecPtr>& recs) {
  std::vector<bItemPtr> items;
  std::vector<jrecPtr> with;
  for (const jrecPtr& r : recs) {
    if (bItemPtr it = itemFor(r)) {
      items.push_back(std::move(it));
      with.push_back(r);
    }
  }
  if (items.empty()) return;
  {
    std::lock_guard lk(mu);
    for (size_t i = 0; i < items.size(); i++) {
      items[i]->pri = with[i]->hot || with[i]->urgent;
      with[i]->bi = items[i];
    }
  }
  batch->addAll(items);
}

nlohmann::json Journal::commitHeader(const jrec& rec) {
  nlohmann::json hdr = {{"op", "commit"}, {"path", rec.Path}, {"mtime", rec.Mtime}};
  if (rec.Ctime) hdr["ctime"] = rec.Ctime;
  if (rec.ID == 0 && rec.Ino > kInoSent) hdr["ino"] = rec.Ino;
  if (rec.Atime) hdr["atime"] = rec.Atime;
  if (rec.Mode) hdr["mode"] = *rec.Mode;
  if (!rec.force) {
    int64_t v = rec.Base;
    // A save based on the same version as an earlier one of ours follows on from that one.
    if (auto o = own.find(rec.Path); o != own.end() && o->second.first == rec.Base) {
      v = o->second.second;
    }
    hdr["ifVersion"] = v;
    if (!rec.replay) hdr["merge"] = true;
  }
  if (rec.ID == 0) hdr["replace"] = true;
  return hdr;
}

bItemPtr Journal::itemFor(const jrecPtr& rec) {
  auto item = std::make_shared<bItem>();
  if (rec->Op == "md") {
    {
      std::lock_guard lk(mu);
      item->hdr = {{"op", "mkdir"}, {"path", rec->Path}};
      if (rec->Ino > kInoSent) item->hdr["ino"] = rec->Ino;
      if (rec->Mode) item->hdr["mode"] = *rec->Mode;
    }
    item->after = [this, rec](const MetaPtr& m, const Error& err) {
      resultQ_.push([this, rec, m, err] { result(rec, m, err, std::nullopt); });
    };
    return item;
  }
  std::optional<std::string> inl;
  {
    std::lock_guard lk(mu);
    item->hdr = commitHeader(*rec);
    if (rec->Mem) inl = rec->mem;
  }
  std::string content;
  if (inl) {
    content = std::move(*inl);
  } else {
    auto got = files.read(data(*rec));
    if (!got.ok()) {
      result(rec, nullptr, got.err().wrap("journal data"), std::nullopt);
      return nullptr;
    }
    content = std::move(*got);
  }
  item->hdr["f"] = {{"len", content.size()}};
  item->data = content;
  // The Batcher's thread never waits for the journal: the result runs as a task of its own.
  item->after = [this, rec, sent = std::make_shared<std::string>(std::move(content))](
                    const MetaPtr& m, const Error& err) {
    resultQ_.push([this, rec, sent, m, err] { result(rec, m, err, std::move(*sent)); });
  };
  return item;
}

void Journal::send(const jrecPtr& rec) {
  if (rec->Op != "w") {
    if (rec->Op == "mvd") {
      if (Error e = durableBeforeMove()) {
        result(rec, nullptr, e, std::nullopt);
        return;
      }
    }
    sendOp(rec);
    return;
  }
  if (rec->Size <= kInlineMax) {
    sendMany({rec});
    return;
  }
  nlohmann::json hdr;
  bool pri;
  {
    std::lock_guard lk(mu);
    hdr = commitHeader(*rec);
    pri = rec->urgent || rec->hot;
  }
  auto in = files.open(data(*rec));
  if (!in.ok()) {
    result(rec, nullptr, in.err().wrap("journal data"), std::nullopt);
    return;
  }
  fileReader r(**in);
  Result<MetaPtr> m =
      nf.load()->uploadChunked(rec->Path, hdr, r, rec->Size, pri, nullptr, rec->pieces.get());
  in->reset();
  if (!m.ok()) {
    result(rec, nullptr, m.err(), std::nullopt);
  } else {
    result(rec, *m, {}, std::nullopt);
  }
}

void Journal::cutAhead(const jrecPtr& rec, const jrecPtr& held) {
  nodeFS* f = nf.load();
  const std::shared_ptr<pieceMemo>& own = rec->pieces->own;
  if (!f || !held || !own->claim()) return;
  std::shared_ptr<const pieceList> l;
  struct ending {
    pieceMemo& m;
    std::shared_ptr<const pieceList>& l;
    ~ending() { m.release(std::move(l)); }
  } end{*own, l};
  std::shared_ptr<const driveCrypt> dc = f->api->crypt.load();
  const gearTable& gear = dc ? dc->gearTable() : defaultGear();
  auto in = files.open(data(*rec));
  if (!in.ok()) return;
  fileReader r(**in);
  int64_t cut = 0;
  std::shared_ptr<const pieceList> got = lv::cutAhead(r, rec->Size, gear, *rec->pieces, &cut);
  in->reset();
  if (!got) return;
  cnt->misc("chunkBytesCut", cut);
  std::lock_guard lk(mu);
  // The file was the save's own throughout: a stage takes it back only once the save has landed
  // (or was dropped, which the hold prevents).
  if (rec->state == kQueued || rec->state == kInFlight) l = std::move(got);
}

void Journal::sendOp(const jrecPtr& rec) {
  const jrec& r = *rec;
  if (r.Op == "md") {
    sendMany({rec});
    return;
  }
  if (r.Op == "mvd" && r.replay && r.ID != 0) {
    // Sent again after a restart: when another file has the old name on the drive, this rename
    // landed before the crash and a new file took the name; moving it would put that file in
    // place of this one.
    auto st = fs->api->meta("GET", "stat", Query{{"path", {r.From}}});
    if (st.ok() && st->ID != 0 && st->ID != r.ID) {
      auto there = fs->api->meta("GET", "stat", Query{{"path", {r.Path}}});
      if (there.ok()) {
        result(rec, std::make_shared<const Meta>(std::move(*there)), {}, std::nullopt);
      } else {
        result(rec, nullptr, there.err(), std::nullopt);
      }
      return;
    }
  }
  if ((r.Op == "rm" || r.Op == "rd") && r.replay && r.ID != 0) {
    // The same for a delete: when the path holds another entry now, this delete landed before
    // the crash and somebody made a new entry there since; it is not deleted again.
    auto st = fs->api->meta("GET", "stat", Query{{"path", {r.Path}}});
    if (st.ok() && st->ID != 0 && st->ID != r.ID) {
      logf("journal: %s is another entry on the drive now (id %d, the delete was of id %d); "
           "not deleted again",
           r.Path, st->ID, r.ID);
      result(rec, nullptr, refusal(404, "ENOENT"), std::nullopt);
      return;
    }
  }
  const std::string at = std::to_string(r.At);
  Query q;
  std::string op;
  if (r.Op == "mvd") {
    op = "mv";
    q = {{"path", {r.From}}, {"to", {r.Path}}, {"ctime", {at}}};
  } else if (r.Op == "rd") {
    op = "rmdir";
    q = {{"path", {r.Path}}};
  } else if (r.Op == "rm") {
    op = "rm";
    q = {{"path", {r.Path}}};
  } else if (r.Op == "sl") {
    op = "symlink";
    q = {{"path", {r.Path}}, {"target", {r.Target}}, {"mtime", {at}}, {"ctime", {at}}};
    if (r.Ino > kInoSent) q["ino"] = {std::to_string(r.Ino)};
  } else if (r.Op == "at") {
    op = "attr";
    q = {{"path", {r.Path}}, {"ctime", {at}}};
    if (r.Mode) q["mode"] = {std::to_string(*r.Mode)};
    if (r.Mtime) q["mtime"] = {std::to_string(r.Mtime)};
    if (r.Atime) q["atime"] = {std::to_string(r.Atime)};
  } else {
    std::unique_lock lk(mu);
    opResult(rec, nullptr, {}, lk);
    return;
  }
  auto m = fs->api->meta("POST", op, q);
  if (m.ok()) {
    result(rec, std::make_shared<const Meta>(std::move(*m)), {}, std::nullopt);
  } else {
    result(rec, nullptr, m.err(), std::nullopt);
  }
}

void Journal::noteErr(const std::string& msg) {
  logf("journal: %s", msg);
  lastErr = msg;
  lastErrAt = nowMs();
}

bool Journal::retry(const Error& err, const std::string& what, bool adds) {
  const apiErr* e = asApiErr(err);
  const bool hold = e && e->holds();
  if (e && e->status < 500 && !e->unreadable() && !hold) return false;
  std::string why;
  if (hold) {
    if (e->status == 507 || e->errnoName == "ENOSPC") {
      why = "full";
    } else if (e->errnoName == "EQUOTA") {
      why = "quota";
    } else if (e->status == 401) {
      why = "key";
    } else {
      why = "rate";
    }
  }
  const int64_t now = nowMs();
  // A full drive holds what adds data; anything else that meets it would only try again at once.
  const bool savesOnly = why == "full" && adds;
  const int64_t t = sched.heldUntil(savesOnly);
  // Everything in flight when the drive began refusing meets the same answer: the wait grows
  // once per try, not once per record, or a few hundred files would hold the queue for the
  // longest wait after the first refusal.
  if (t <= now) fails++;
  const int k = std::clamp(fails, 1, 5);
  int64_t waitMs = hold ? std::min<int64_t>(kHoldStepMs << k, kHoldMaxMs)
                        : std::min<int64_t>(1000LL << k, 30'000);
  if (e && e->retry.count() > 0) {
    // Room on the drive comes back when someone frees it, not when the drive said: its wait is
    // capped like ours.
    const int64_t cap = why == "full" || why == "quota" ? kHoldMaxMs : 3'600'000;
    waitMs = std::min<int64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(e->retry).count(), cap);
  }
  heldWhy = why;
  sched.holdUntil(savesOnly, now + waitMs);
  if (hold) {
    noteErr(strf("%s failed (%v); held (%s). The file stays here and is sent when the drive "
                 "allows it",
                 what, err, heldWhy));
  } else {
    noteErr(strf("%s failed (%v); retrying", what, err));
  }
  return true;
}

void Journal::adoptId(const jrecPtr& rec, const Meta& m) {
  // Later saves of the path that took their base from this record now follow a file that exists
  // on the drive: none of them is a never-uploaded file any more (a rename or delete must reach
  // the drive rather than just move or drop the queued save).
  if (m.ID == 0) return;
  for (const jrecPtr& o : sched.chainOf(rec->Path)) {
    if (o != rec && o->Op == "w" && o->state == kQueued && o->ID == 0) o->ID = m.ID;
  }
}

void Journal::result(const jrecPtr& rec, MetaPtr m, Error err, std::optional<std::string> sent) {
  // Cached before the record lets its bytes go, so that a reader never falls through to the
  // drive by a path a rename right behind may already have moved.
  if (!err && m && !m->Merged && sent && cache && rec->Op == "w") cache->put("i_" + m->Hash, *sent);
  std::unique_lock lk(mu);
  rec->bi.reset();
  if (rec->Op != "w") {
    opResult(rec, std::move(m), std::move(err), lk);
    return;
  }
  sched.released(*rec);
  const std::string& path = rec->Path;
  if (!err && !m) err = Error::msg("no entry in the answer");
  if (err) {
    if (err.text().rfind("journal data:", 0) == 0) {
      refused++;
      noteErr(strf("could not upload %s: %v", path, err));
      finishLocked(rec, 2);
      return;
    }
    const apiErr* e = asApiErr(err);
    if (isConflict(e) && !rec->force && (!rec->Sha.empty() || rec->tried)) {
      lk.unlock();
      auto st = fs->api->meta("GET", "stat", Query{{"path", {path}}});
      lk.lock();
      if (st.ok() && ownLanding(*rec, *st)) {
        sched.taken(rec);  // the answer settles as the one it stands for
        lk.unlock();
        result(rec, std::make_shared<const Meta>(std::move(*st)), {}, std::move(sent));
        return;
      }
      if (!st.ok() && !asApiErr(st.err()) && retry(st.err(), "upload of " + path, true)) {
        // Whether the drive holds this save is not known yet: no conflict until it is.
        rec->tried = true;
        requeueLocked(rec);
        return;
      }
    }
    if (isConflict(e)) {
      rec->force = true;
      requeueLocked(rec);
      if (rec->mayHaveLanded()) {
        logf("journal: %s changed on the drive since version %d (probably this save, sent "
             "before the restart); sending it again",
             path, rec->Base);
      } else {
        conflictN++;
        noteErr(strf("conflict on %s: changed on the drive since this computer's copy (version "
                     "%d); this save replaced it, the other version is in the drive's history",
                     path, rec->Base));
      }
      return;
    }
    if (retry(err, "upload of " + path, true)) {
      if (!e || !e->holds()) rec->tried = true;
      requeueLocked(rec);
      return;
    }
    const bool still = index.shownAt(path) == rec;
    refused++;
    lk.unlock();
    auto where = keepRefused(rec, err.text());
    lk.lock();
    std::optional<std::string_view> withdrawal;
    if (where.ok()) {
      noteErr(strf("the drive refused %s (%v); the content is kept in %s", path, err, *where));
      withdrawal = op::kWithdraw;
    } else {
      // Without a copy the record stays in the log: the content is offered again at the next
      // start rather than lost.
      noteErr(strf("the drive refused %s (%v); keeping its content failed (%v), it stays in the "
                   "journal",
                   path, err, where.err()));
    }
    // The content went with the kept copy, if anywhere.
    settle(rec, withdrawal, false, lk, [&](bool) {
      if (!still) return;
      fs->delEntry(path);
      {
        std::lock_guard fl(fs->mu);
        fs->gen++;
        fs->dropLocked(parentOf(path));
      }
      fs->notifyLater(path);
    });
    return;
  }

  fails = 0;
  uploaded++;
  own[path] = {rec->Base, m->Version};
  if (m->Merged) {
    merged++;
    own[path] = {rec->Base, m->Saved};
    logf("journal: %s was changed elsewhere too; the drive merged both saves (version %d)", path,
         m->Version);
    sent.reset();
  } else if (m->Overwrote && rec->mayHaveLanded()) {
    // A new file's save sent again after a restart finds its own earlier copy.
    logf("journal: %s changed on the drive since version %d (probably this save, sent before the "
         "restart); sending it again",
         path, rec->Base);
  } else if (m->Overwrote) {
    conflictN++;
    noteErr(strf("conflict on %s: changed on the drive since this computer's copy (version %d); "
                 "this save replaced it, the other version is in the drive's history",
                 path, rec->Base));
  }
  if (own.size() > kOwnMax) own = {};
  adoptId(rec, *m);
  rec->up = m;
  const bool still = index.shownAt(path) == rec;
  const MetaPtr shown = rec->meta;
  const bool inFile = !rec->Mem;
  const uint64_t ino = rec->Ino;
  // Before the entry can show with its drive id: a lookup then must already give the number the
  // file had, or a client's handle of it would change.
  if (ino > kInoSent && m->ID) {
    if (nodeFS* f = nf.load()) f->setAlias(m->ID, ino);
  }
  const attrPatch later = index.attrsOf(path);
  settle(rec, op::kDone, inFile, lk, [&](bool) {
    if (!still) return;
    auto e = std::make_shared<Meta>(*m);
    pendingIndex::landedData(*e, *rec, nullptr);
    // A mode change made while the save was in flight is not in the drive's answer yet.
    if (shown && shown->isFile()) e->Mode = shown->Mode;
    later.apply(*e);
    // Only the entry this save showed is replaced: a change made since its landing, which
    // started from that entry, is newer than the drive's answer.
    fs->replaceEntry(path, shown, std::move(e));
    if (m->Merged) fs->notifyLater(path);
  });
}

void Journal::settle(const jrecPtr& rec, std::optional<std::string_view> op, bool ownsData,
                     std::unique_lock<std::mutex>& lk, const std::function<void(bool)>& show) {
  finishLocked(rec, kFinished, false);
  // Waiters wake once the caches show the outcome: one that goes on to rename a directory must
  // not have a late update land in a listing of the old path.
  signalOnExit sig{rec->done};
  // Until its data file is gone, a compaction carries the landing on: a segment without the save
  // and without its "done" would leave the file looking like the content of a lost record.
  if (ownsData) landedFiles_.insert(rec->Seq);
  // A landing's "done" is only written before its waiters wake: the drive has the change, and a
  // replay that sends it again finds it there. Whoever goes on to rely on the record itself
  // flushes the log first (the waits before direct changes of the drive, a stage taking back
  // the file). A refusal's "x" is flushed here.
  bool written = false;
  if (op) {
    written = !logSettled(rec, *op, lk, *op != op::kDone);
  } else {
    lk.unlock();
  }
  show(written);
  if (ownsData && written) {
    // A stage's claim keeps the file for the stage to start its next change from; the stage
    // ends its landing's carrying over when it takes the file.
    if (holds.landed(*rec)) return;
    // Until its record is durable the save replays after a crash and needs its content.
    if (flush()) return;
    Error e = files.remove(data(*rec));
    if (!e || e.errnum() == ENOENT) {
      std::lock_guard g(mu);
      landedFiles_.erase(rec->Seq);
    }
  }
}

Error Journal::logSettled(const jrecPtr& rec, std::string_view op,
                          std::unique_lock<std::mutex>& lk, bool sync) {
  jrecPtr d = newRecLocked(op, "");
  d->Ref = rec->Seq;
  const int64_t ticket = ++settleTicket_;
  settleTickets_.insert(ticket);
  lk.unlock();
  Error err = appendW(d, sync, true);
  lk.lock();
  settleTickets_.erase(ticket);
  wakeLocked();
  lk.unlock();
  return err;
}

// A move may follow a save whose landing finished in memory before its "done" reached the log:
// sent, then lost with that "done" in a crash, the move would leave replay sending the save to
// its old path again, and the drive would keep both. Settles that began later are not waited for.
// A log that cannot be made durable holds the move back: it is tried again later.
Error Journal::durableBeforeMove() {
  {
    std::unique_lock lk(mu);
    const int64_t upTo = settleTicket_;
    cond.wait(lk, [&] {
      return stopping || settleTickets_.empty() || *settleTickets_.begin() > upTo;
    });
  }
  return flush();
}

void Journal::opResult(const jrecPtr& rec, MetaPtr m, Error err,
                       std::unique_lock<std::mutex>& lk) {
  const jrec& r = *rec;
  if (err && r.mayHaveLanded() && (r.Op == "md" || r.Op == "sl") && isExists(asApiErr(err))) {
    // Probably made before the restart, its "done" record lost with the process: the drive's
    // entry is the one this record makes when it has the same kind (and target).
    lk.unlock();
    auto st = fs->api->meta("GET", "stat", Query{{"path", {r.Path}}});
    lk.lock();
    if (st.ok() && st->Kind == (r.Op == "md" ? "d" : "l") && (r.Op == "md" || st->Data == r.Target)) {
      m = std::make_shared<const Meta>(std::move(*st));
      err = {};
    }
  }
  sched.released(r);
  if (!err && !m && (r.Op == "md" || r.Op == "mvd" || r.Op == "rm" || r.Op == "rd" ||
                     r.Op == "sl" || r.Op == "at")) {
    // Only the ops without a request are settled without an answer.
    err = Error::msg("no entry in the answer");
  }
  if (err && retry(err, r.Op + " of " + r.Path, r.Op == "md")) {
    if (const apiErr* e = asApiErr(err); !e || !e->holds()) rec->tried = true;
    requeueLocked(rec);
    lk.unlock();
    return;
  }
  if (err) {
    const apiErr* e = asApiErr(err);
    const bool goneAlready = e && e->status == 404 &&
                             (r.Op == "rm" || r.Op == "rd" || r.Op == "at" ||
                              (r.Op == "mvd" && r.mayHaveLanded()));
    if (goneAlready) {
      fails = 0;
    } else {
      refused++;
      noteErr(strf("the drive refused %s of %s (%v)", opName(r.Op), r.Path, err));
    }
  } else {
    fails = 0;
    if (r.Op == "rm" || r.Op == "rd") {
      own.erase(r.Path);
    } else if (r.Op == "mvd") {
      if (auto o = own.find(r.From); o != own.end()) {
        auto v = o->second;
        own.erase(o);
        own[r.Path] = v;
      } else {
        own.erase(r.Path);
      }
    }
    if (m && r.Op == "mvd") adoptId(rec, *m);
    rec->up = m;
  }
  const bool still = index.shownAt(r.Path) == rec;
  const MetaPtr shown = rec->meta;
  const attrPatch later = index.attrsOf(r.Path);
  settle(rec, op::kDone, false, lk, [&](bool) {
    if (!err) {
      if (!m) return;
      if (m->ID && shown && shown->ID == 0 && shown->tmpIno) {
        if (nodeFS* f = nf.load()) f->setAlias(m->ID, shown->tmpIno);
      }
      if (still && m->ID && (r.Op == "md" || r.Op == "mvd" || r.Op == "sl")) {
        auto e = std::make_shared<Meta>(*m);
        pendingIndex::landedData(*e, r, shown.get());
        // A mode change queued behind the rename is not in the drive's answer yet.
        if (r.Op == "mvd" && shown && shown->Kind == e->Kind) e->Mode = shown->Mode;
        // Nor is one queued behind a creation: a directory would show the mode it was made with.
        later.apply(*e);
        MetaPtr ans = std::move(e);
        fs->replaceEntry(r.Path, shown, std::move(ans));
      }
      return;
    }
    {
      std::lock_guard fl(fs->mu);
      fs->gen++;
      fs->dropLocked(parentOf(r.Path));
      if (r.Op == "mvd") fs->dropLocked(parentOf(r.From));
    }
    fs->notifyLater(r.Path);
  });
}

}  // namespace lv
