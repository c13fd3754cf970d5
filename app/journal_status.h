// The status of a write-back mount, as its Journal reports it: the control endpoint's "/status"
// and "/sync", the status file and the drain at unmount read it through this.
#pragma once

#include "app/status_source.h"

namespace lv {

class Journal;

class journalStatus final : public statusSource {
 public:
  explicit journalStatus(Journal* j) : j_(j) {}  // j outlives this

  nlohmann::json status() override;
  pendingLeft drain(std::chrono::nanoseconds timeout) override;

 private:
  Journal* const j_;
};

}  // namespace lv
