// Counting sits on every request path. Compares Counters::net on a known name with the cheapest
// honest reference: one mutex and one std::map increment with a preallocated key.
#include <chrono>
#include <cstdio>
#include <map>
#include <mutex>
#include <string>

#include "drive/counters.h"

namespace {

template <class F>
double bestNsPerOp(F f, int ops) {
  double best = 1e18;
  for (int round = 0; round < 5; round++) {
    auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < ops; i++) f();
    auto ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count();
    best = std::min(best, ns / ops);
  }
  return best;
}

}  // namespace

int main() {
  const int ops = 2'000'000;
  lv::Counters c;
  double ours = bestNsPerOp([&] { c.net("stat"); }, ops);

  std::mutex mu;
  std::map<std::string, int64_t, std::less<>> m{{"stat", 0}};
  double ref = bestNsPerOp(
      [&] {
        std::lock_guard<std::mutex> lk(mu);
        m.find(std::string_view("stat"))->second++;
      },
      ops);

  std::printf("counters add: %.1f ns/op, reference locked map increment: %.1f ns/op\n", ours, ref);
  std::printf("counters_add ratio=%.2f target=0.80\n", ref / ours);
  return 0;
}
