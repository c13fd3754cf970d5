// Kills a process that appends saves to a journal with SIGKILL at random moments (half its
// threads wait for the flush, half only for the write), and checks after each kill that replay
// yields every acknowledged save exactly once, with its content, and nothing that was
// acknowledged as landed.
//   journal_kill_driver trials N [THREADS]   N trials in a fresh directory; prints a summary
//   journal_kill_driver work DIR THREADS     (child) appends until killed: "ack S", "going S",
//                                            "gone S"
//   journal_kill_driver check DIR            (child) replays: "rec S ok|bad"
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <algorithm>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "journal/journal.h"
#include "metadata/fs.h"

namespace lv {
namespace {

// The content of save S is a function of S, so the checker needs no record of it.
std::string contentOf(int64_t seq) {
  std::mt19937_64 rng(static_cast<uint64_t>(seq));
  size_t n = seq % 10 == 0 ? 70000 + rng() % 50000 : 1 + rng() % 6000;
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>('a' + rng() % 26);
  return s;
}

void say(const std::string& line) {
  std::string l = line + "\n";
  if (::write(1, l.data(), l.size()) < 0) _exit(3);
}

int work(const std::string& dir, int threads) {
  say("start");  // the kill's clock starts here, so it still meets the journal's open and replay
  journalOptions o;
  o.send = false;
  o.compactFloor = 256 << 10;  // compactions happen within a trial, so kills meet them too
  auto jr = openJournal(nullptr, dir, o);
  if (!jr) {
    std::fprintf(stderr, "open: %s\n", jr.err().text().c_str());
    return 2;
  }
  Journal& j = **jr;
  std::vector<std::thread> ts;
  for (int t = 0; t < threads; t++) {
    ts.emplace_back([&j, t] {
      std::vector<jrecPtr> mine;
      for (int n = 0;; n++) {
        auto r = std::make_shared<jrec>();
        {
          std::lock_guard<std::mutex> g(j.mu);
          r->Seq = j.nextSeqLocked();
        }
        std::string body = contentOf(r->Seq);
        r->Op = "w";
        r->Path = "/t" + std::to_string(t) + "/" + std::to_string(r->Seq);  // never saved twice
        r->Size = static_cast<int64_t>(body.size());
        r->Sha = sha256Hex(body);
        r->At = nowMs();
        r->done = std::make_shared<doneSignal>();
        if (r->Size <= kInlineMax) {
          r->Mem = true;
          r->mem = body;
        } else {
          auto f = j.files.create(j.data(*r));
          if (!f || (*f)->write(body)) _exit(4);
          (*f)->close();
          j.addDataSync(j.data(*r));
        }
        j.transit++;
        // Half the threads wait only for the write, as a close does without -close-fsync: a
        // killed process loses nothing the kernel already has.
        Error e = j.appendW(r, t % 2 == 0, true);
        if (!e) {
          std::lock_guard<std::mutex> g(j.mu);
          j.insert(r);
        }
        j.transit--;
        if (e) _exit(5);
        say("ack " + std::to_string(r->Seq));
        mine.push_back(r);
        if (n % 4 == 3) {
          // An earlier save lands: it must never come back.
          jrecPtr old = mine[mine.size() / 2];
          mine.erase(mine.begin() + static_cast<std::ptrdiff_t>(mine.size() / 2));
          auto d = std::make_shared<jrec>();
          say("going " + std::to_string(old->Seq));  // from here on either way is right
          {
            std::lock_guard<std::mutex> g(j.mu);
            j.finishLocked(old, kFinished);
            d->Seq = j.nextSeqLocked();
          }
          d->Op = "done";
          d->Ref = old->Seq;
          if (j.appendW(d, t % 2 == 0, true)) _exit(6);
          if (!old->Mem) j.files.remove(j.data(*old));
          say("gone " + std::to_string(old->Seq));
        }
      }
    });
  }
  for (auto& t : ts) t.join();
  return 0;
}

int check(const std::string& dir) {
  journalOptions o;
  o.send = false;
  auto jr = openJournal(nullptr, dir, o);
  if (!jr) {
    std::fprintf(stderr, "open: %s\n", jr.err().text().c_str());
    return 2;
  }
  Journal& j = **jr;
  std::lock_guard<std::mutex> g(j.mu);
  for (const jrecPtr& rp : j.sched.unfinished()) {
    const jrec& r = *rp;
    std::string body = r.Mem ? r.mem : std::string();
    if (!r.Mem) {
      if (auto b = j.files.read(j.data(r))) body = *b;
    }
    say("rec " + std::to_string(r.Seq) + (body == contentOf(r.Seq) ? " ok" : " bad"));
  }
  return 0;
}

// Runs this program with args; every line it prints goes to onLine. Kills it after killMs
// (negative: lets it end).
int child(const std::string& self, std::vector<std::string> args, int killMs,
          const std::function<void(const std::string&)>& onLine) {
  int p[2];
  if (pipe(p) != 0) return -1;
  pid_t pid = fork();
  if (pid == 0) {
    dup2(p[1], 1);
    close(p[0]);
    close(p[1]);
    std::vector<char*> argv{const_cast<char*>(self.c_str())};
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(self.c_str(), argv.data());
    _exit(127);
  }
  close(p[1]);
  // The kill counts from the child's first line, not from the fork: a slow exec (a loaded
  // machine, a sanitizer's start-up) must not leave every trial killed before it ran.
  std::thread killer;
  bool started = false;
  auto startKiller = [&] {
    if (started || killMs < 0) return;
    started = true;
    killer = std::thread([pid, killMs] {
      std::this_thread::sleep_for(std::chrono::milliseconds(killMs));
      kill(pid, SIGKILL);
    });
  };
  std::string buf;
  char b[4096];
  for (;;) {
    ssize_t n = read(p[0], b, sizeof b);
    if (n <= 0) break;
    startKiller();
    buf.append(b, static_cast<size_t>(n));
    size_t nl;
    while ((nl = buf.find('\n')) != std::string::npos) {
      onLine(buf.substr(0, nl));
      buf.erase(0, nl + 1);
    }
  }
  close(p[0]);
  int st = 0;
  waitpid(pid, &st, 0);
  if (killer.joinable()) killer.join();
  return st;
}

int trials(const std::string& self, int n, int threads) {
  char tmpl[] = "/tmp/lv-journal-kill-XXXXXX";
  if (!mkdtemp(tmpl)) return 2;
  std::string dir = tmpl;
  std::mt19937 rng(std::random_device{}());
  std::set<int64_t> acked, going, gone;
  std::set<int64_t> lostSeen, backSeen;  // each fault counts once over all trials
  int64_t lost = 0, dup = 0, back = 0, bad = 0;
  // A slow disk (a busy machine's fsyncs) can hold back every first ack past the window; a
  // trial that saw none widens it for the next, so the run still has saves to check.
  int window = 250;
  for (int t = 0; t < n; t++) {
    int killMs = 5 + static_cast<int>(rng() % window);
    size_t before = acked.size();
    child(self, {"work", dir, std::to_string(threads)}, killMs, [&](const std::string& l) {
      if (l.rfind("ack ", 0) == 0) acked.insert(std::stoll(l.substr(4)));
      if (l.rfind("going ", 0) == 0) going.insert(std::stoll(l.substr(6)));
      if (l.rfind("gone ", 0) == 0) gone.insert(std::stoll(l.substr(5)));
    });
    window = acked.size() == before ? std::min(window * 2, 4000) : 250;
    std::map<int64_t, int> seen;
    int st = child(self, {"check", dir}, -1, [&](const std::string& l) {
      if (l.rfind("rec ", 0) != 0) return;
      size_t sp = l.find(' ', 4);
      int64_t s = std::stoll(l.substr(4, sp - 4));
      seen[s]++;
      if (l.substr(sp + 1) != "ok") bad++;
    });
    if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) {
      std::printf("trial %d: replay failed (status %d)\n", t + 1, st);
      bad++;
    }
    int64_t tl = 0, td = 0, tb = 0;
    for (int64_t s : acked) {
      if (!going.count(s) && !seen.count(s) && lostSeen.insert(s).second) {
        std::printf("trial %d: save %lld acknowledged, not replayed\n", t + 1, (long long)s);
        tl++;
      }
    }
    for (auto& [s, c] : seen) {
      if (c > 1) td += c - 1;
      if (gone.count(s) && backSeen.insert(s).second) tb++;
    }
    if (tl || td || tb) {
      std::printf("trial %d (killed after %d ms): %lld lost, %lld twice, %lld came back\n", t + 1,
                  killMs, (long long)tl, (long long)td, (long long)tb);
    }
    lost += tl;
    dup += td;
    back += tb;
  }
  std::filesystem::remove_all(dir);
  std::printf("%d trials: %zu saves acknowledged, %zu landed; %lld lost, %lld twice, %lld came "
              "back, %lld with wrong content\n",
              n, acked.size(), gone.size(), (long long)lost, (long long)dup, (long long)back,
              (long long)bad);
  double ratio = acked.empty() ? 1.0 : double(lost + dup + back + bad) / double(acked.size());
  std::printf("journal_kill_lost ratio=%g target=0\n", ratio);
  return lost + dup + back + bad == 0 && !acked.empty() ? 0 : 1;
}

}  // namespace
}  // namespace lv

int main(int argc, char** argv) {
  std::string self = argv[0];
  std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "work" && argc == 4) return lv::work(argv[2], std::atoi(argv[3]));
  if (mode == "check" && argc == 3) return lv::check(argv[2]);
  if (mode == "trials" && argc >= 3) {
    return lv::trials(self, std::atoi(argv[2]), argc > 3 ? std::atoi(argv[3]) : 8);
  }
  std::fprintf(stderr, "usage: %s trials N [THREADS] | work DIR THREADS | check DIR\n", argv[0]);
  return 2;
}
