// "/stats" of a running mount: the counters snapshot plus whether the change feed is live, how
// many directory states are cached, the read-ahead figures and the figures a route adds (the
// nodes its tree holds, the entries of the NFS id table).
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <string>

#include "app/control_router.h"

namespace lv {

class Counters;
class FS;
class prefetcher;

class mountStats final : public statsSource {
 public:
  // pf may be null (no read-ahead figures: both 0).
  mountStats(Counters* cnt, FS* fs, prefetcher* pf) : cnt_(cnt), fs_(fs), pf_(pf) {}
  nlohmann::json stats(bool reset) override;
  // Adds (or replaces) a figure read at every "/stats"; f must stay callable for the process.
  void addFigure(const std::string& key, std::function<int64_t()> f);

 private:
  Counters* const cnt_;
  FS* const fs_;
  prefetcher* const pf_;
  std::mutex mu_;  // guards figures_
  std::map<std::string, std::function<int64_t()>> figures_;
};

}  // namespace lv
