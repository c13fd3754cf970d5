// "/stats" of a running mount: the counters snapshot plus whether the change feed is live, how
// many directory states are cached and the read-ahead figures.
#pragma once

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

 private:
  Counters* const cnt_;
  FS* const fs_;
  prefetcher* const pf_;
};

}  // namespace lv
