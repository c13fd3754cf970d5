// The status of a mount without a journal: every change reaches the drive before its operation
// returns, except the directory creations the Batcher still carries. Those are the pending
// changes; nothing is ever refused into the conflicts folder here.
#pragma once

#include <string>

#include "app/status_source.h"

namespace lv {

class Batcher;

class writeThroughStatus final : public statusSource {
 public:
  // cacheDir names the conflicts folder and journal directory the map reports.
  writeThroughStatus(Batcher* b, std::string cacheDir);

  nlohmann::json status() override;
  pendingLeft drain(std::chrono::nanoseconds timeout) override;

 private:
  Batcher* const b_;
  const std::string cacheDir_;
};

}  // namespace lv
