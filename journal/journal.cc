#include "journal/journal.h"

#include <algorithm>
#include <charconv>

#include "base/log.h"
#include "drive/counters.h"
#include "journal/frame.h"
#include "metadata/fs.h"

namespace lv {

namespace {

Counters* pickCounters(FS* fs, const journalOptions& opt, std::unique_ptr<Counters>& own) {
  if (opt.cnt) return opt.cnt;
  if (fs) return fs->cnt;
  own = std::make_unique<Counters>();
  return own.get();
}

// "log-N" with N a decimal number; 0 for any other name.
int64_t segmentNumber(std::string_view name) {
  if (name.substr(0, 4) != "log-" || name.size() == 4) return 0;
  std::string_view d = name.substr(4);
  int64_t n = 0;
  auto r = std::from_chars(d.data(), d.data() + d.size(), n);
  if (r.ec != std::errc() || r.ptr != d.data() + d.size() || n <= 0) return 0;
  // The next segment takes the largest number plus one; none is ever near the top.
  return n <= kSeqMax ? n : 0;
}

}  // namespace

Journal::Journal(FS* fs, std::string cacheDir, journalOptions opt)
    : fs(fs),
      cnt(pickCounters(fs, opt, ownCnt_)),
      files(opt.files ? *opt.files : osFiles()),
      sends(opt.send),
      dir(std::move(cacheDir)),
      jdir(dir + "/journal"),
      ddir(jdir + "/d"),
      conflicts(dir + "/.larkvault-conflicts"),
      compactFloor(opt.compactFloor) {}

Journal::~Journal() {
  stopping = true;
  {
    std::lock_guard<std::mutex> g(qMu_);
    qClosed_ = true;
  }
  qNotEmpty_.notify_all();
  if (writerT_.joinable()) writerT_.join();  // the writer ends the syncer after its last pass
  {
    std::lock_guard<std::mutex> g(mu);
  }
  cond.notify_all();
  if (runT_.joinable()) runT_.join();
  if (tickT_.joinable()) tickT_.join();
  if (log) log->close();
  // A record's entry points back at the record (Meta::pr).
  for (auto& r : order) {
    if (r) r->meta.reset();
  }
}

std::string Journal::data(const jrec& r) const { return ddir + "/" + std::to_string(r.Seq); }

Result<std::vector<int64_t>> Journal::segments() {
  auto names = files.list(jdir);
  if (!names) return names.err();
  std::vector<int64_t> out;
  for (auto& n : *names) {
    if (int64_t k = segmentNumber(n)) out.push_back(k);
  }
  std::sort(out.begin(), out.end());
  return out;
}

Error Journal::compact() {
  std::string buf;
  {
    std::lock_guard<std::mutex> g(mu);
    for (size_t i = head; i < order.size(); i++) {
      const jrec& r = *order[i];
      if (r.state != kQueued && r.state != kInFlight) continue;
      // Only the log's own ops never enter the list; a pending record must not be lost here.
      auto f = encodeRec(r);
      if (!f) return f.err();
      buf += *f;
      if (r.movedAt) {
        // The move stays in the log: it dates the save for ordering after the next start.
        jrec mv;
        mv.Seq = r.movedAt;
        mv.Op = op::kMv;
        mv.Path = r.Path;
        mv.Ref = r.Seq;
        mv.Base = r.Base;
        auto g = encodeRec(mv);
        if (!g) return g.err();
        buf += *g;
      }
    }
  }
  int64_t gen = logGen + 1;
  std::string path = jdir + "/log-" + std::to_string(gen);
  auto out = files.create(path);
  if (!out) return out.err();
  Error err = (*out)->write(buf);
  if (!err) err = (*out)->sync();
  if (err) {
    // A stale copy in a later segment would outrank the appends that go on in the current one.
    (*out)->close();
    files.remove(path);
    files.syncDir(jdir);
    return err;
  }
  files.syncDir(jdir);
  if (log) log->close();
  log = std::move(*out);
  logGen = gen;
  logSize = static_cast<int64_t>(buf.size());
  logMax = 2 * logSize;
  if (auto segs = segments()) {
    bool removed = false;
    for (int64_t n : *segs) {
      if (n < gen) removed = !files.remove(jdir + "/log-" + std::to_string(n)) || removed;
    }
    // An old segment that came back after a crash would bring back what was withdrawn since.
    if (removed) files.syncDir(jdir);
  }
  return {};
}

void Journal::start() {
  writerT_ = std::thread([this] { writer(); });
  if (sends) runT_ = std::thread([this] { run(); });
  tickT_ = std::thread([this] { ticker(); });
}

void Journal::ticker() {
  while (!stopping) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    cond.notify_all();
  }
}

Result<std::unique_ptr<Journal>> openJournal(FS* fs, const std::string& cacheDir,
                                             journalOptions opt) {
  auto j = std::make_unique<Journal>(fs, cacheDir, opt);
  if (Error e = j->files.mkdirAll(j->ddir, 0700)) return e;
  if (Error e = j->replay()) return e;
  j->start();
  return j;
}

}  // namespace lv
