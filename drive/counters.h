// Named event counts, byte and time totals, and latency statistics of the kernel request handlers.
// Shared by every subsystem; nothing reads them to decide anything: they feed "/stats".
// All methods are safe from any thread; each holds mu only for one map update.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace lv {

struct latStat {
  int64_t N = 0;
  double SumMs = 0;
  double MaxMs = 0;
  int64_t Over5 = 0;
};

class Counters {
 public:
  using CountMap = std::map<std::string, int64_t, std::less<>>;

  // Adds n to name in one of Net, Hit or Misc. Inline: it sits on every request path.
  void add(CountMap& m, std::string_view name, int64_t n) {
    std::lock_guard<std::mutex> lk(mu);
    auto it = m.find(name);
    if (it == m.end()) it = m.emplace(std::string(name), 0).first;
    it->second += n;
  }
  void hit(std::string_view name) { add(Hit, name, 1); }
  void net(std::string_view name) { add(Net, name, 1); }
  void misc(std::string_view name, int64_t n = 1) { add(Misc, name, n); }
  // Records the time since start under name; the clock is read before locking.
  void lat(std::string_view name, std::chrono::steady_clock::time_point start);
  void latMs(std::string_view name, double ms);

  // {"net","hit","misc","netTotal","hitTotal","fuseMs"}; with reset, everything starts again empty.
  nlohmann::json snapshot(bool reset);

  std::mutex mu;
  CountMap Net;   // guarded by mu
  CountMap Hit;   // guarded by mu
  CountMap Misc;  // guarded by mu
  std::map<std::string, std::unique_ptr<latStat>, std::less<>> Lat;  // guarded by mu
};

}  // namespace lv
