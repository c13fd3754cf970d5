// The journal's log writer against the plainest honest way of making the same bytes durable,
// on the same disk in the same run:
//   journal_group:  64 threads each saving 4 KiB contents with sync, against one thread writing
//                   the same frames with write + fdatasync, in batches of the sizes the writer
//                   chose (records per second);
//   journal_single: one save with sync at a time, against write + fdatasync per frame;
//   journal_busy_append: saves answered after their write (the default, no -close-fsync) from
//                   8 threads while 10,000 records are pending, against the same on a journal
//                   with none pending (appends per second).
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "journal/journal.h"
#include "metadata/fs.h"

namespace lv {
namespace {

using clk = std::chrono::steady_clock;

// The real file system, noting the size of every write to a log segment.
class notingFiles final : public fileLayer {
 public:
  std::vector<size_t> writes;  // written only by the journal's writer task

  Error mkdirAll(const std::string& d, uint32_t m) override { return os().mkdirAll(d, m); }
  Result<std::vector<std::string>> list(const std::string& d) override { return os().list(d); }
  Result<std::string> read(const std::string& p) override { return os().read(p); }
  Result<int64_t> size(const std::string& p) override { return os().size(p); }
  Result<std::unique_ptr<fileIn>> open(const std::string& p) override { return os().open(p); }
  Result<std::unique_ptr<fileOut>> create(const std::string& p) override {
    auto f = os().create(p);
    if (!f || p.find("/log-") == std::string::npos) return f;
    return std::unique_ptr<fileOut>(new out(std::move(*f), this));
  }
  Error syncFile(const std::string& p) override { return os().syncFile(p); }
  Error syncDir(const std::string& d) override { return os().syncDir(d); }
  Error rename(const std::string& a, const std::string& b) override { return os().rename(a, b); }
  Error remove(const std::string& p) override { return os().remove(p); }

 private:
  static fileLayer& os() { return osFiles(); }
  struct out final : fileOut {
    out(std::unique_ptr<fileOut> f, notingFiles* n) : f(std::move(f)), n(n) {}
    Error write(std::string_view b) override {
      n->writes.push_back(b.size());
      return f->write(b);
    }
    Error sync() override { return f->sync(); }
    Error close() override { return f->close(); }
    std::unique_ptr<fileOut> f;
    notingFiles* n;
  };
};

// A save of body at path with its content inline, numbered by the journal.
jrecPtr inlineSave(Journal& j, const std::string& path, const std::string& body,
                   const std::string& sha) {
  auto r = std::make_shared<jrec>();
  {
    std::lock_guard<std::mutex> g(j.mu);
    r->Seq = j.nextSeqLocked();
  }
  r->Op = "w";
  r->Path = path;
  r->Size = static_cast<int64_t>(body.size());
  r->Sha = sha;
  r->At = r->Mtime = nowMs();
  r->Mem = true;
  r->mem = body;
  r->done = std::make_shared<doneSignal>();
  return r;
}

Error saveSync(Journal& j, const std::string& path, const std::string& body,
               const std::string& sha) {
  auto r = inlineSave(j, path, body, sha);
  j.transit++;
  Error e = j.appendW(r, true, true);
  if (!e) {
    std::lock_guard<std::mutex> g(j.mu);
    j.insert(r);
    // The bench keeps nothing pending: compaction would otherwise copy it all.
    j.finishLocked(r, kFinished);
  }
  j.transit--;
  return e;
}

struct run {
  double secs = 0;
  int64_t recs = 0;
  std::vector<size_t> writes;
  std::string segment;
};

run journalRun(const std::string& dir, int threads, int perThread) {
  std::filesystem::remove_all(dir);
  notingFiles nf;
  journalOptions o;
  o.files = &nf;
  o.send = false;
  auto jr = openJournal(nullptr, dir, o);
  if (!jr) {
    std::fprintf(stderr, "open: %s\n", jr.err().text().c_str());
    std::exit(1);
  }
  Journal& j = **jr;
  nf.writes.clear();
  std::string body(4096, 'c');
  std::string sha = sha256Hex(body);  // the save's own work, not the writer's
  std::atomic<bool> failed{false};
  auto t0 = clk::now();
  std::vector<std::thread> ts;
  for (int t = 0; t < threads; t++) {
    ts.emplace_back([&, t] {
      for (int i = 0; i < perThread; i++) {
        if (saveSync(j, "/t" + std::to_string(t) + "/" + std::to_string(i), body, sha)) {
          failed = true;
        }
      }
    });
  }
  for (auto& t : ts) t.join();
  run r;
  r.secs = std::chrono::duration<double>(clk::now() - t0).count();
  r.recs = int64_t(threads) * perThread;
  jr->reset();
  if (failed) {
    std::fprintf(stderr, "a save failed\n");
    std::exit(1);
  }
  r.writes = nf.writes;
  r.segment = *osFiles().read(dir + "/journal/log-1");
  return r;
}

// The same bytes, batch by batch, with write + fdatasync.
double plainRun(const std::string& path, const run& ours) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0600);
  if (fd < 0) std::exit(1);
  auto t0 = clk::now();
  size_t off = 0;
  for (size_t n : ours.writes) {
    if (::write(fd, ours.segment.data() + off, n) != ssize_t(n) || ::fdatasync(fd) != 0) {
      std::exit(1);
    }
    off += n;
  }
  double s = std::chrono::duration<double>(clk::now() - t0).count();
  ::close(fd);
  ::unlink(path.c_str());
  return s;
}

// Rounds alternate between the two so both meet the same disk; the figure is the median of
// the rounds' ratios.
void compare(const char* name, const std::string& dir, int threads, int perThread, int rounds) {
  struct round {
    double ours, ref, perWrite;
  };
  std::vector<round> rs;
  for (int i = 0; i < rounds; i++) {
    run ours = journalRun(dir + "/j", threads, perThread);
    double ref = plainRun(dir + "/plain", ours);
    rs.push_back({ours.recs / ours.secs, ours.recs / ref,
                  double(ours.recs) / double(ours.writes.size())});
  }
  std::sort(rs.begin(), rs.end(),
            [](const round& a, const round& b) { return a.ours / a.ref < b.ours / b.ref; });
  const round& m = rs[rs.size() / 2];
  std::printf("%s: journal %.0f records/s, write + fdatasync of the same batches %.0f records/s "
              "(%.1f records per write; median of %zu rounds)\n",
              name, m.ours, m.ref, m.perWrite, rs.size());
  std::printf("%s ratio=%.2f target=0.80\n", name, m.ours / m.ref);
}

// Saves of distinct paths, each inserted, answered after its write and finished, the way a save
// that lands at once goes; `pending` other records stay queued meanwhile. Appends per second.
double busyRun(const std::string& dir, int pending, int threads, int perThread) {
  std::filesystem::remove_all(dir);
  journalOptions o;
  o.send = false;
  auto jr = openJournal(nullptr, dir, o);
  if (!jr) std::exit(1);
  Journal& j = **jr;
  const std::string body(512, 'p');
  const std::string sha = sha256Hex(body);
  auto mk = [&](const std::string& path) { return inlineSave(j, path, body, sha); };
  for (int i = 0; i < pending; i++) {
    auto r = mk("/pending/d" + std::to_string(i % 100) + "/" + std::to_string(i));
    j.transit++;
    if (j.appendW(r, false, true)) std::exit(1);
    r->meta = j.metaOf(r);
    {
      std::lock_guard<std::mutex> g(j.mu);
      j.insert(r);
    }
    j.transit--;
  }
  std::atomic<bool> failed{false};
  auto t0 = clk::now();
  std::vector<std::thread> ts;
  for (int t = 0; t < threads; t++) {
    ts.emplace_back([&, t] {
      for (int i = 0; i < perThread; i++) {
        auto r = mk("/busy/t" + std::to_string(t) + "/" + std::to_string(i));
        j.transit++;
        if (j.appendW(r, false, true)) failed = true;
        r->meta = j.metaOf(r);
        {
          std::lock_guard<std::mutex> g(j.mu);
          j.insert(r);
          j.finishLocked(r, kFinished);
        }
        j.transit--;
      }
    });
  }
  for (auto& t : ts) t.join();
  double secs = std::chrono::duration<double>(clk::now() - t0).count();
  jr->reset();
  if (failed) std::exit(1);
  std::filesystem::remove_all(dir);
  return double(threads) * perThread / secs;
}

void busyAppend(const std::string& dir, int rounds) {
  std::vector<std::pair<double, double>> rs;  // (busy, idle)
  for (int i = 0; i < rounds; i++) {
    double idle = busyRun(dir + "/idle", 0, 8, 2500);
    double busy = busyRun(dir + "/busy", 10'000, 8, 2500);
    rs.push_back({busy, idle});
  }
  std::sort(rs.begin(), rs.end(), [](auto& a, auto& b) { return a.first / a.second < b.first / b.second; });
  auto& m = rs[rs.size() / 2];
  std::printf("journal_busy_append: %.0f appends/s with 10000 records pending, %.0f with none "
              "(median of %zu rounds)\n",
              m.first, m.second, rs.size());
  std::printf("journal_busy_append ratio=%.2f target=0.80\n", m.first / m.second);
}

}  // namespace
}  // namespace lv

int main() {
  // A disk, not a memory file system: the figures are about flushes.
  char tmpl[] = "/var/tmp/lv-journal-bench-XXXXXX";
  if (!mkdtemp(tmpl)) return 1;
  std::string dir = tmpl;
  lv::compare("journal_group", dir, 64, 40, 7);
  lv::compare("journal_single", dir, 1, 300, 11);
  lv::busyAppend(dir, 5);
  std::filesystem::remove_all(dir);
  return 0;
}
