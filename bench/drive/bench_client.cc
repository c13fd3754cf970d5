// Load generator for the drive client benchmarks (driven by the scripts next to it):
//   drive_bench_client stat URL KEY THREADS SECONDS     64 threads calling "stat" through callOn
//   drive_bench_client put URL KEY COUNT BYTES KEYFILE  stores COUNT random pieces, writes keys
//   drive_bench_client get URL KEY THREADS KEYFILE      fetches every piece on the bulk client
// Each prints one line of "name=value" figures.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "base/rand.h"
#include "drive/api.h"

using namespace lv;

namespace {

// The steady clock is unaffected by adjustments to the system time during a run.
double since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

std::unique_ptr<API> makeApi(const std::string& url, const std::string& key, Counters* cnt) {
  HttpOptions o = HttpOptions::normal();
  // For trying other splits of the load; the benchmark runs the default.
  if (const char* n = std::getenv("LV_BENCH_IO_THREADS")) o.ioThreads = atoi(n);
  auto api = std::make_unique<API>(url, key, "main", randHex(8), std::make_unique<HttpClient>(o),
                                   cnt);
  api->setBulk(std::make_unique<HttpClient>(HttpOptions::bulk()));
  return api;
}

// Every thread sends its next request only after the previous answer, so at most "threads"
// requests are in flight and the rate depends on latency: 64 threads at 2 ms each reach about
// 32000 a second.
int runStat(API& api, int threads, double seconds) {
  std::atomic<int64_t> done{0}, failed{0};
  std::atomic<bool> stop{false};
  std::vector<std::thread> ts;
  auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < threads; i++) {
    ts.emplace_back([&] {
      // Relaxed order is enough because the flag guards no other data; a thread only has to notice
      // it eventually. The request under way is still finished.
      while (!stop.load(std::memory_order_relaxed)) {
        Answer a = api.callOn(false, "GET", "stat", {{"path", {"/"}}});
        (a.err ? failed : done)++;
      }
    });
  }
  // A duration of double accepts fractions such as 0.5.
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  stop = true;
  for (auto& t : ts) t.join();
  // Taken after the joins, so the last requests count in both the total and the time. If they take
  // 0.2 s after a 10 s run, the divisor is 10.2.
  double el = since(t0);
  // The rate counts successful requests only; failures are shown apart and turn the exit status to
  // 1.
  printf("rps=%.1f requests=%lld failed=%lld connections=%lld\n", done.load() / el,
         static_cast<long long>(done.load()), static_cast<long long>(failed.load()),
         static_cast<long long>(api.hc->connectionsOpened()));
  return failed.load() ? 1 : 0;
}

// Stores pieces one after another on a single thread, with no timing. A failure stops the run at
// once, so the key file then names only pieces stored before it.
int runPut(API& api, int count, size_t bytes, const std::string& keyFile) {
  std::ofstream out(keyFile);
  for (int i = 0; i < count; i++) {
    auto rb = randBytes(bytes);
    std::string body(rb.begin(), rb.end());
    Answer a = api.callOn(true, "PUT", "chunk", {}, body);
    if (a.err) {
      fprintf(stderr, "put: %s\n", a.err.text().c_str());
      return 1;
    }
    out << nlohmann::json::parse(a.body)["key"].get<std::string>() << "\n";
  }
  return 0;
}

int runGet(API& api, int threads, const std::string& keyFile) {
  std::vector<std::string> keys;
  std::ifstream in(keyFile);
  // All keys are in memory before the clock starts, so reading the file does not count. Blank
  // lines are skipped.
  for (std::string k; std::getline(in, k);) {
    if (!k.empty()) keys.push_back(k);
  }
  std::atomic<size_t> next{0};
  std::atomic<int64_t> bytes{0}, failed{0};
  std::vector<std::thread> ts;
  auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < threads; i++) {
    ts.emplace_back([&] {
      // The atomic increment gives each index to exactly one thread, so no piece is fetched twice.
      // Every thread makes one last increment past the end before stopping: 100 keys and 8 threads
      // leave the counter at 108.
      for (size_t n; (n = next++) < keys.size();) {
        Answer a = api.callOn(true, "GET", "chunk", {{"k", {keys[n]}}});
        if (a.err) {
          // A failed piece is counted and passed over, not retried, and adds nothing to the byte
          // total.
          failed++;
        } else {
          bytes += static_cast<int64_t>(a.body.size());
        }
      }
    });
  }
  for (auto& t : ts) t.join();
  double el = since(t0);
  printf("mbps=%.1f bytes=%lld failed=%lld seconds=%.3f\n", bytes.load() / el / 1e6,
         static_cast<long long>(bytes.load()), static_cast<long long>(failed.load()), el);
  return failed.load() ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Five arguments are the least that stat and get need, so argv[5] can be read below. put needs a
  // sixth and tests for it itself, otherwise falling through to "bad arguments".
  if (argc < 6) {
    fprintf(stderr, "usage: %s stat|put|get URL KEY ...\n", argv[0]);
    return 2;
  }
  std::string mode = argv[1];
  // Must outlive the API, which is given its address; locals are destroyed in reverse order.
  Counters cnt;
  auto api = makeApi(argv[2], argv[3], &cnt);
  if (mode == "stat") return runStat(*api, atoi(argv[4]), atof(argv[5]));
  if (mode == "put" && argc >= 7) return runPut(*api, atoi(argv[4]), std::strtoull(argv[5], nullptr, 10), argv[6]);
  if (mode == "get") return runGet(*api, atoi(argv[4]), argv[5]);
  fprintf(stderr, "bad arguments\n");
  return 2;
}
