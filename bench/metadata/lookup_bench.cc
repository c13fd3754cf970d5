// Lookups of names in a cached 10,000-entry directory from 8 threads, next to a bare hash map
// under one mutex in the same run. Prints "lookup ratio=X target=0.33".
#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "drive/api.h"
#include "metadata/fs.h"

namespace lv {
namespace {

constexpr int kNames = 10'000;

struct world {
  Counters cnt;
  // Nothing listens there: a lookup that went to the drive would fail loudly.
  API api{"http://127.0.0.1:9", "bench-key", "main", "0011223344556677",
          std::make_unique<HttpClient>(HttpOptions::normal()), &cnt};
  FS fs{&api, &cnt};
  std::vector<std::string> paths;
  std::mutex bareMu;
  Listing bare;  // guarded by bareMu

  world() {
    Listing l;
    for (int i = 0; i < kNames; i++) {
      auto m = std::make_shared<Meta>();
      m->Path = "/bench/file-" + std::to_string(i);
      m->Kind = "f";
      m->ID = i + 1;
      paths.push_back(m->Path);
      l["file-" + std::to_string(i)] = m;
    }
    bare = l;
    std::lock_guard lk(fs.mu);
    fs.installLocked("/bench", std::move(l));
    fs.live = true;  // as if the feed were connected
  }
};

world& w() {
  static world* x = new world;
  return *x;
}

void BM_FsLookup(benchmark::State& st) {
  auto& x = w();
  size_t i = st.thread_index() * 7919;
  for (auto _ : st) {
    auto a = x.fs.lookup(x.paths[i++ % kNames]);
    if (a.err) st.SkipWithError("lookup failed");
    benchmark::DoNotOptimize(a);
  }
  st.SetItemsProcessed(st.iterations());
}

void BM_BareMap(benchmark::State& st) {
  auto& x = w();
  size_t i = st.thread_index() * 7919;
  for (auto _ : st) {
    const std::string& p = x.paths[i++ % kNames];
    MetaPtr m;
    {
      std::lock_guard lk(x.bareMu);
      auto it = x.bare.find(std::string_view(p).substr(7));
      if (it != x.bare.end()) m = it->second;
    }
    benchmark::DoNotOptimize(m);
  }
  st.SetItemsProcessed(st.iterations());
}

BENCHMARK(BM_FsLookup)->Threads(8)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_BareMap)->Threads(8)->UseRealTime()->MinTime(1.0);

// Keeps the lookup rates of the runs to print their ratio at the end.
class rateReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) {
      auto it = r.counters.find("items_per_second");
      if (it != r.counters.end()) rates[r.benchmark_name()] = it->second.value;
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> rates;
};

}  // namespace
}  // namespace lv

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  lv::rateReporter rep;
  benchmark::RunSpecifiedBenchmarks(&rep);
  double fs = 0, bare = 0;
  for (auto& [name, rate] : rep.rates) {
    if (name.find("BM_FsLookup") == 0) fs = rate;
    if (name.find("BM_BareMap") == 0) bare = rate;
  }
  auto snap = lv::w().cnt.snapshot(false);
  std::printf("requests to the drive: %lld\n",
              static_cast<long long>(snap["netTotal"].get<int64_t>()));
  std::printf("lookup ratio=%.2f target=0.33\n", bare > 0 ? fs / bare : 0.0);
  benchmark::Shutdown();
  return 0;
}
