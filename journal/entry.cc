// The journal's entry points: the node layer hands over a change, the journal files it, appends
// it to the log and answers before anything reaches the drive.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <thread>

#include "base/clock.h"
#include "base/log.h"
#include "base/sha256.h"
#include "fsops/cdc.h"
#include "fsops/node.h"
#include "journal/journal.h"
#include "metadata/fs.h"

namespace lv {

namespace {

constexpr int64_t kMemMax = 256 << 20;   // inline content pending at most
constexpr int64_t kRehashMax = 4 << 20;  // a content handed over again is hashed up to this

int64_t toMs(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

Result<std::string> readStage(stageFile& s, int64_t size) {
  std::string b(static_cast<size_t>(size), '\0');
  ioN x = s.ReadAt(std::span<char>(b.data(), b.size()), 0);
  if (x.err && !isEof(x.err)) return x.err;
  b.resize(x.n);
  return b;
}

// Hashes the first size bytes of s, handing each piece to also (when set) as well.
Error hashStage(const stageFile& s, int64_t size, sha256Stream& h,
                const std::function<Error(std::string_view)>& also = nullptr) {
  int64_t left = size;
  return s.CopyTo([&](std::string_view b) -> Error {
    if (left <= 0) return {};
    if (static_cast<int64_t>(b.size()) > left) b = b.substr(0, static_cast<size_t>(left));
    left -= static_cast<int64_t>(b.size());
    h.add(b);
    return also ? also(b) : Error();
  });
}

// Moves a spilled stage of a chunked save to file, through files; false when it stays where it
// is. A content above kShaMax is flushed at once; a smaller one is flushed by the log writer
// before its record. *err: the moved file could not be flushed (it is removed again).
bool moveStage(fileLayer& files, stageFile& s, int64_t size, const std::string& file,
               std::string& sha, Error* err) {
  if (size <= kInlineMax || !s.spilled()) return false;
  std::string sum;
  // A stage that handed its content over before is saved again after a few pages changed (a
  // database's commit): reading the whole of it to hash would cost more than the save. The log
  // writer flushes the file before the record all the same.
  if (size <= kShaMax && !(s.handedOver() && size > kRehashMax)) {
    sha256Stream h;
    if (hashStage(s, size, h)) return false;
    sum = h.hex();
  }
  auto mv = [&](const std::string& from, const std::string& to) { return files.rename(from, to); };
  if (s.handOver(file, false, mv)) return false;
  if (size > kShaMax) {
    // The stage reads its open file; the name goes with the failed save.
    if ((*err = files.syncFile(file))) return true;
  }
  sha = std::move(sum);
  return true;
}

// Writes the first size bytes of s into a new data file, with their checksum up to kShaMax.
Error copyStage(fileLayer& files, stageFile& s, int64_t size, const std::string& file,
                std::string& sha) {
  if (size > kShaMax) {
    return fillFile(files, file, true, [&](fileOut& f) {
      return s.CopyTo([&](std::string_view b) { return f.write(b); });
    });
  }
  sha256Stream h;
  Error err = fillFile(files, file, false, [&](fileOut& f) {
    return hashStage(s, size, h, [&](std::string_view b) { return f.write(b); });
  });
  sha = h.hex();
  return err;
}

// The errno an entry point answers for a failed log write.
int logErrno(const Error& e) {
  const int n = e.errnum();
  return n == ENOSPC || n == EDQUOT ? ENOSPC : EIO;
}

}  // namespace

Error Journal::logThenPublish(const jrecPtr& rec, bool sync, const std::function<void()>& publish,
                              bool* withdrawn) {
  transit++;
  struct lower {
    std::atomic<int64_t>& t;
    ~lower() { t--; }
  } lw{transit};
  Error err = appendW(rec, sync, true);
  if (err) {
    // A write cut short or a flush that failed may still leave the frame in the log.
    jrecPtr x = std::make_shared<jrec>();
    {
      std::lock_guard lk(mu);
      x->Seq = nextSeqLocked();
    }
    x->Op = std::string(op::kWithdraw);
    x->Ref = rec->Seq;
    const bool gone = !appendW(x, false, true);
    if (withdrawn) *withdrawn = gone;
    rec->meta.reset();  // the entry it would have shown points back at it
    return err;
  }
  std::lock_guard lk(mu);
  publish();
  wakeLocked();
  return {};
}

jrecPtr Journal::newRecLocked(std::string_view op, const std::string& path) {
  auto r = std::make_shared<jrec>();
  r->Seq = ++seq;
  r->Op = std::string(op);
  r->Path = path;
  return r;
}

MetaPtr Journal::drivesOwnLocked(const MetaPtr& m) {
  if (!m || !m->pr) return m;
  const jrec& r = *m->pr;
  return r.state == kFinished && r.up ? r.up : nullptr;
}

bool Journal::brandNewLocked(const jrecPtr& r) {
  if (!r || r->Op != "w" || r->state != 0 || r->ID != 0 || r->Base != 0) return false;
  return sched.alone(r);
}

int Journal::write(node& n, const std::string& path, bool durable) {
  const stageInfo st = n.stage->Stat();
  if (st.err) return EIO;
  const int64_t size = st.size;
  jrecPtr rec, prev;
  {
    std::lock_guard lk(mu);
    rec = newRecLocked("w", path);
    rec->Size = size;
    rec->At = nowMs();
    rec->done = std::make_shared<doneSignal>();
    rec->pid = n.wpid;
    prev = index.shownAt(path);
    if (prev && prev->Op == "mvd") {
      rec->Base = prev->Base;
      if (prev->meta) {
        rec->ID = prev->meta->ID;
        if (rec->ID == 0) rec->Ino = prev->meta->tmpIno;
      }
      rec->force = prev->Base == 0;
      // The save replaces the renamed file's content, not its mode: without one the entry it
      // shows would fall back to the default.
      if (prev->meta && prev->meta->isFile()) rec->Mode = prev->meta->Mode;
    } else if (prev) {
      rec->Base = prev->Base;
      rec->ID = prev->ID;
      rec->Ino = prev->Ino;
      // A mode change folded into the save this one replaces would be lost with it, and so
      // would its leave to replace what the drive has (a save right behind a rename).
      if (prev->Op == "w") {
        rec->Mode = prev->Mode;
        if (prev->state == kQueued) rec->force = prev->force;
      }
    }
  }
  if (!prev) {
    // A pending entry whose save or rename has landed stands for the drive's entry: the cache
    // may not have been told yet, and a save based on nothing would replace the drive's file
    // as if it were never uploaded, losing its mode.
    auto drivesOwn = [&](const MetaPtr& m) {
      std::lock_guard lk(mu);
      return drivesOwnLocked(m);
    };
    MetaPtr e = drivesOwn(n.meta);
    MetaPtr shown = n.meta;
    // The lookup may ask the journal itself: it runs without the journal's mutex.
    entryAns a = fs->lookup(path);
    if (!a.err) {
      if (MetaPtr d = drivesOwn(a.m)) e = d;
      shown = a.m;
    }
    if (e && e->ID != 0) {
      rec->ID = e->ID;
      rec->Base = n.base != 0 ? n.base : e->Version;
      // The drive's answer predates attribute changes still queued or sent after it.
      if (!n.created) rec->Mode = shown && shown->isFile() ? shown->Mode : e->Mode;
    }
  }
  if (rec->ID == 0 && rec->Ino == 0) rec->Ino = n.ino();
  if (n.pendMode) rec->Mode = *n.pendMode;
  rec->Mtime = toMs(st.mtime);
  rec->Ctime = std::max(rec->Mtime, n.pendCtime);
  if (n.pendMtime) rec->Mtime = *n.pendMtime;
  if (n.pendAtime) rec->Atime = *n.pendAtime;

  bool inl;
  {
    std::lock_guard lk(mu);
    inl = size <= kInlineMax && memB < kMemMax;
  }
  std::string file;
  bool handed = false;
  if (inl) {
    auto b = readStage(*n.stage, size);
    if (!b.ok()) return EIO;
    rec->Sha = sha256Hex(*b);
    rec->Mem = true;
    rec->mem = std::move(*b);
  } else {
    file = data(*rec);
    // A spilled stage becomes the data file itself: a large content is not written twice.
    Error err;
    handed = moveStage(files, *n.stage, size, file, rec->Sha, &err);
    if (handed) rec->pieces = n.stage->handedPieces();
    if (!handed) err = copyStage(files, *n.stage, size, file, rec->Sha);
    if (err) {
      files.remove(file);
      logf("journal %s: %v", path, err);
      return logErrno(err);
    }
    if (size <= kShaMax) addDataSync(file);
  }
  MetaPtr m;
  bool withdrawn = false;
  std::shared_ptr<void> keep;
  Error err = logThenPublish(
      rec, closeSync || durable,
      [&] {
        m = metaOf(rec);
        // The save this one follows may have landed while this content was being logged,
        // before the landing could hand its drive id on: without it the file would pass for
        // one never uploaded, and a rename or delete would stay local and leave the drive's
        // copy behind.
        if (rec->ID == 0 && prev && prev->state == kFinished && prev->up && prev->up->ID != 0) {
          rec->ID = prev->up->ID;
        }
        rec->meta = m;
        // The stage reads the file now; once the save lets it go, the stage may take it back.
        if (handed) keep = holds.claim(rec, file);
        insert(rec);
      },
      &withdrawn);
  if (err) {
    // Without a withdrawal in the log the frame may still be there: the content it names stays
    // until the next start decides.
    if (!file.empty() && withdrawn) files.remove(file);
    logf("journal %s: %v", path, err);
    return logErrno(err);
  }
  if (keep) {
    // Once the save lets its file go (landed, or replaced), a later change of the stage may
    // start from it and rewrite only what changed since, rather than copy the whole content.
    n.stage->offer(file, [this, rec, keep, from = file](const std::string& to) {
      {
        std::lock_guard lk(mu);
        if (!holds.take(*rec)) return false;
      }
      if (files.rename(from, to)) {
        files.remove(from);
        return false;
      }
      {
        std::lock_guard lk(mu);
        landedFiles_.erase(rec->Seq);  // gone from journal/d/
      }
      // Rewritten, the file holds no save's content. What let it go (the save that replaced it,
      // or its "done") is durable first, and so is its leaving journal/d/: no restart finds it.
      log_.dataCreated();
      if (flush()) {
        files.remove(to);
        return false;
      }
      return true;
    });
  }
  if (rec->pieces && !rec->pieces->from.empty()) {
    jrecPtr held;
    {
      std::lock_guard lk(mu);
      held = holds.shown(rec, file);
    }
    slowQ_.push([this, rec, held] { cutAhead(rec, held); });
  }
  fs->setEntry(path, m);
  n.meta = m;
  return 0;
}

Error Journal::moveLocal(const std::string& from, const std::string& to, const MetaPtr& over,
                         bool* moved) {
  *moved = false;
  jrecPtr save, mv;
  int64_t base = 0;
  bool force = false;
  {
    std::lock_guard lk(mu);
    save = index.shownAt(from);
    if (!brandNewLocked(save)) return {};
    if (MetaPtr d = drivesOwnLocked(over); d && d->ID != 0) base = d->Version;
    if (jrecPtr t = index.shownAt(to)) {
      const jrec& o = *t;
      base = o.Base;
      // Over a rename or link of ours still on its way the save replaces that, whatever the
      // drive will number it; over a queued save it lands as that one would have.
      force = o.Op == "w" ? o.force && o.state == kQueued : base == 0;
    }
    mv = newRecLocked("mv", to);
    mv->Ref = save->Seq;
    mv->Base = base;
    save->moving++;
  }
  // Flushed before the save follows it: sent from the new path while the move could still be
  // lost, the save would replay at the old path as well and the drive would keep both.
  Error err = logThenPublish(mv, true, [&] {
    save->moving--;
    if (save->state != 0) return;
    save->Path = to;
    if (!sched.moveAlone(save, from)) {
      save->Path = from;
      return;
    }
    save->Base = base;
    save->force = force;
    save->movedAt = mv->Seq;
    if (save->meta) {
      auto m = std::make_shared<Meta>(*save->meta);
      m->Path = to;
      save->meta = std::move(m);
    }
    for (const jrecPtr& prev : index.moved(save, from)) finishLocked(prev, kDropped);
    *moved = true;
  });
  if (err) {
    std::lock_guard lk(mu);
    save->moving--;
    wakeLocked();
  }
  return err;
}

Error Journal::withdraw(const jrecPtr& r, bool sync, std::unique_lock<std::mutex>& lk) {
  jrecPtr x = newRecLocked("x", "");
  x->Ref = r->Seq;
  lk.unlock();
  Error err = logThenPublish(x, sync, [&] {
    r->moving--;
    if (r->state == kQueued) finishLocked(r, kDropped);
  });
  if (err) {
    std::lock_guard g(mu);
    r->moving--;
    wakeLocked();
  }
  return err;
}

Error Journal::cancel(const std::string& path, bool* local) {
  *local = false;
  std::unique_lock lk(mu);
  bool waited = false;
  for (;;) {
    jrecPtr r = index.shownAt(path);
    if (!r) break;
    if (r->state == 1) {
      r->urgent = true;
      promote(r);
      auto done = r->done;
      lk.unlock();
      if (done) done->wait();
      waited = true;
      lk.lock();
      continue;
    }
    cond.wait(lk, [&] { return !sched.busy(path); });
    if (index.shownAt(path) != r || r->state != 0) continue;
    r->moving++;
    const bool wasLocal = r->ID == 0 && r->Base == 0;
    if (Error e = withdraw(r, true, lk)) return e;
    *local = wasLocal;
    return {};
  }
  const bool busy = sched.busy(path);
  cond.wait(lk, [&] { return !sched.busy(path); });
  lk.unlock();
  // The caller changes the drive itself next.
  landingsDurable(waited || busy);
  return {};
}

// What a delete removes, in the record: a replayed delete must not remove another entry that
// took the path since.
void Journal::noteGoneLocked(jrec& r, const Meta* gone) {
  if (!gone) return;
  // A landed save is the drive's entry now; a pending one shows the id of the file it changes
  // (none for a new file: nothing to check then).
  MetaPtr own = gone->pr ? drivesOwnLocked(std::make_shared<Meta>(*gone)) : nullptr;
  const Meta& m = own ? *own : *gone;
  r.ID = m.ID;
  r.Base = m.Version;
}

Error Journal::unlink(const std::string& path, uint32_t pid, const Meta* gone) {
  std::unique_lock lk(mu);
  if (jrecPtr r = index.shownAt(path); brandNewLocked(r)) {
    r->moving++;
    return withdraw(r, !r->Mem, lk);
  }
  jrecPtr r = newRecLocked("rm", path);
  noteGoneLocked(*r, gone);
  lk.unlock();
  r->At = nowMs();
  r->done = std::make_shared<doneSignal>();
  r->pid = pid;
  return logThenPublish(r, false, [&] { insert(r); });
}

Result<MetaPtr> Journal::rename(const std::string& from, const std::string& to,
                                const MetaPtr& src, bool bar, uint32_t pid) {
  std::unique_lock lk(mu);
  jrecPtr r = newRecLocked("mvd", to);
  r->From = from;
  r->Bar = bar;
  r->At = nowMs();
  r->done = std::make_shared<doneSignal>();
  r->pid = pid;
  {
    auto m = std::make_shared<Meta>(*src);
    if (!m->isLink()) m->Data.clear();
    r->srcM = std::move(m);
  }
  const jrecPtr& pr = src->pr;
  // A save that has landed is the drive's entry now, whatever the cache still shows.
  const MetaPtr landedAs = pr && pr->Op == "w" ? drivesOwnLocked(src) : nullptr;
  if (!pr || landedAs) {
    Meta s = landedAs ? *landedAs : *src;
    if (landedAs) {
      // The drive's entry says which file it is; the mount's says its attributes: a mode or
      // time set while the save was on its way lands after it and is not in its answer.
      s.Mode = src->Mode;
      s.Mtime = src->Mtime;
      s.Atime = src->Atime;
      s.Ctime = src->Ctime;
    }
    s.pr = nullptr;
    if (!s.isLink()) s.Data.clear();
    r->Base = s.Version;
    r->ID = s.ID;
    r->srcM = std::make_shared<Meta>(s);
    r->Src = std::move(s);
  } else if (pr->Op == "w") {
    r->Ref = pr->Seq;
    if (pr->meta) {
      Meta s = *pr->meta;
      s.pr = nullptr;
      r->Src = std::move(s);
    }
  } else if (pr->Op == "mvd") {
    r->srcM = pr->srcM;
    r->Src = pr->Src;
    r->Base = pr->Base;
    r->ID = pr->ID;
  }
  auto shown = std::const_pointer_cast<Meta>(metaOf(r));
  if (shown->ID == 0) shown->tmpIno = src->tmpIno ? src->tmpIno : shown->tmpIno;
  lk.unlock();
  // Not flushed here: the sender makes the move durable before it goes (durableBeforeMove).
  if (Error e = logThenPublish(r, false, [&] {
        r->meta = shown;
        insert(r);
      })) {
    return e;
  }
  return MetaPtr(shown);
}

Result<MetaPtr> Journal::mkdir(const std::string& path, uint32_t mode, uint32_t pid) {
  jrecPtr r;
  {
    std::lock_guard lk(mu);
    r = newRecLocked("md", path);
  }
  r->Mode = mode;
  r->At = nowMs();
  r->done = std::make_shared<doneSignal>();
  r->pid = pid;
  MetaPtr m = metaOf(r);
  if (Error e = logThenPublish(r, false, [&] {
        r->meta = m;
        insert(r);
      })) {
    return e;
  }
  return m;
}

Result<MetaPtr> Journal::symlink(const std::string& path, const std::string& target) {
  jrecPtr r;
  {
    std::lock_guard lk(mu);
    r = newRecLocked("sl", path);
  }
  r->Target = target;
  r->At = nowMs();
  r->done = std::make_shared<doneSignal>();
  MetaPtr m = metaOf(r);
  if (Error e = logThenPublish(r, false, [&] {
        r->meta = m;
        insert(r);
      })) {
    return e;
  }
  return m;
}

Error Journal::rmdir(const std::string& path, const Meta* gone) {
  jrecPtr r;
  {
    std::lock_guard lk(mu);
    r = newRecLocked("rd", path);
    noteGoneLocked(*r, gone);
  }
  r->Bar = true;
  r->At = nowMs();
  r->done = std::make_shared<doneSignal>();
  return logThenPublish(r, false, [&] { insert(r); });
}

bool Journal::rmdirLocal(const std::string& path) {
  std::unique_lock lk(mu);
  jrecPtr r = index.shownAt(path);
  if (!r || r->Op != "md" || r->state != 0) return false;
  if (!sched.alone(r)) return false;
  if (index.hasUnder(path)) return false;
  r->moving++;
  // Without its withdrawal in the log the caller removes the directory the ordinary way.
  return !withdraw(r, false, lk);
}

// The change is in the log before the caller is answered, as every other entry point's is: a
// crash right after a chmod must not lose it.
Result<MetaPtr> Journal::attr(const std::string& path, const MetaPtr& cur,
                              std::optional<uint32_t> mode, int64_t mtime, int64_t atime) {
  std::unique_lock lk(mu);
  const int64_t now = nowMs();
  auto apply = [&](const Meta& from, int64_t ctime) {
    auto m = std::make_shared<Meta>(from);
    if (mode) m->Mode = *mode;
    if (mtime) m->Mtime = mtime;
    if (atime) m->Atime = atime;
    m->Ctime = ctime;
    return m;
  };
  auto foldable = [&](const jrecPtr& r) {
    return r->state == kQueued && (r->Op == "w" || (r->Op == "md" && !mtime && !atime));
  };
  jrecPtr shown = index.shownAt(path);
  // A directory is made without times: a time set before its creation went out travels as a
  // change of its own behind it.
  if (shown && foldable(shown)) {
    // Folded into the queued record, which then must not leave before the amendment is logged.
    jrecPtr r = shown;
    r->moving++;
    jrecPtr a = newRecLocked("a", "");
    a->Ref = r->Seq;
    a->Mode = mode;
    a->Mtime = mtime;
    a->Atime = atime;
    a->Ctime = now;
    lk.unlock();
    MetaPtr out;
    Error err = logThenPublish(a, false, [&] {
      r->moving--;
      r->Ctime = now;
      if (mode) r->Mode = mode;
      if (mtime) r->Mtime = mtime;
      if (atime) r->Atime = atime;
      out = apply(r->meta ? *r->meta : *cur, now);
      if (r->state < kFinished) r->meta = out;
    });
    if (err) {
      std::lock_guard g(mu);
      r->moving--;
      wakeLocked();
      return err;
    }
    return out;
  }
  jrecPtr r = newRecLocked("at", path);
  lk.unlock();
  r->Mode = mode;
  r->Mtime = mtime;
  r->Atime = atime;
  r->At = now;
  r->done = std::make_shared<doneSignal>();
  MetaPtr out;
  if (Error e = logThenPublish(r, false, [&] {
        insert(r);
        out = apply(*cur, r->At);
        if (jrecPtr p = index.shownAt(path); p && p->meta) {
          // A later save of the file starts from this record's mode: it must not undo the change.
          if (mode && p->Op == "w") p->Mode = mode;
          MetaPtr m = apply(*p->meta, r->At);
          p->meta = m;
          out = m;
        }
      })) {
    return e;
  }
  return out;
}

}  // namespace lv
