/*
 * Assembles the "/stats" object from the counters, the FS and the read-ahead, then lays the
 * registered figures over it, so a figure whose key is already present replaces that value.
 */
#include "app/mount_stats.h"

#include <mutex>

#include "content/read_ahead.h"
#include "drive/counters.h"
#include "metadata/fs.h"

namespace lv {

nlohmann::json mountStats::stats(bool reset) {
  nlohmann::json out = cnt_->snapshot(reset);
  out["live"] = fs_->live.load();
  size_t dirs;
  {
    std::lock_guard<std::mutex> g(fs_->mu);
    dirs = fs_->dirs.size();
  }
  out["cachedDirs"] = dirs;
  out["prefetchIssued"] = pf_ ? pf_->issued() : 0;
  out["prefetchUsed"] = pf_ ? pf_->used() : 0;
  // Held while the figures run, so a figure must not call addFigure: std::mutex is not recursive.
  std::lock_guard g(mu_);
  for (auto& [k, f] : figures_) out[k] = f();
  return out;
}

void mountStats::addFigure(const std::string& key, std::function<int64_t()> f) {
  std::lock_guard g(mu_);
  figures_[key] = std::move(f);
}

}  // namespace lv
