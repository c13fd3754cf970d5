// The status of a write-through mount: every change has gone to the drive by the time its call
// returns, so what is pending is only what the Batcher still holds of calls being answered now.
// "/status", "/sync", the status file and the drain at unmount read it like a journal's.
#pragma once

#include <string>

#include "app/status_source.h"

namespace lv {

class Batcher;

class writeThroughStatus final : public statusSource {
 public:
  // b outlives this.
  writeThroughStatus(Batcher* b, std::string conflictsDir)
      : b_(b), conflictsDir_(std::move(conflictsDir)) {}

  // No journal: "journal" is empty, "writeback" false, and nothing is ever conflicted, merged or
  // refused here (a refusal is the answer to the program's own call); "uploaded" is not counted.
  nlohmann::json status() override;
  pendingLeft drain(std::chrono::nanoseconds timeout) override;

 private:
  Batcher* const b_;
  const std::string conflictsDir_;
};

}  // namespace lv
