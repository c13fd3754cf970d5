/*
 * Records latencies and builds the JSON report of the counters. lat takes the elapsed time and
 * passes it to latMs, which updates one named entry, and snapshot later copies the entries and
 * sums the totals.
 */
#include "drive/counters.h"

#include <nlohmann/json.hpp>

namespace lv {

void Counters::lat(std::string_view name, std::chrono::steady_clock::time_point start) {
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(
                std::chrono::steady_clock::now() - start).count();
  // The elapsed time was cut to whole microseconds above: 1234567 ns is recorded as 1.234 ms.
  latMs(name, static_cast<double>(us) / 1000.0);
}

void Counters::latMs(std::string_view name, double d) {
  std::lock_guard<std::mutex> lk(mu);
  auto it = Lat.find(name);
  if (it == Lat.end()) it = Lat.emplace(std::string(name), std::make_unique<latStat>()).first;
  latStat& s = *it->second;
  s.N += 1;
  s.SumMs += d;
  if (d > s.MaxMs) s.MaxMs = d;
  // Strictly above: a request of exactly 5 ms is not counted.
  if (d > 5) s.Over5 += 1;
}

nlohmann::json Counters::snapshot(bool reset) {
  using nlohmann::json;
  std::lock_guard<std::mutex> lk(mu);
  auto copy = [](const CountMap& m, int64_t* total) {
    json o = json::object();
    for (auto& [k, v] : m) {
      o[k] = v;
      if (total) *total += v;
    }
    return o;
  };
  int64_t netTotal = 0, hitTotal = 0;
  json out = json::object();
  out["net"] = copy(Net, &netTotal);
  out["hit"] = copy(Hit, &hitTotal);
  out["misc"] = copy(Misc, nullptr);
  out["netTotal"] = netTotal;
  out["hitTotal"] = hitTotal;
  json lat = json::object();
  for (auto& [k, s] : Lat) {
    lat[k] = {{"n", s->N}, {"sumMs", s->SumMs}, {"maxMs", s->MaxMs}, {"over5ms", s->Over5}};
  }
  out["fuseMs"] = std::move(lat);
  // Still under the lock that covered the reading, so no event is lost between two reports or
  // counted in both.
  if (reset) {
    Net.clear();
    Hit.clear();
    Misc.clear();
    Lat.clear();
  }
  return out;
}

}  // namespace lv
