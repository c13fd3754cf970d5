/*
 * Passes status and drain calls to the Journal, rounding the timeout up to whole milliseconds.
 */
#include "app/journal_status.h"

#include "journal/journal.h"

namespace lv {

nlohmann::json journalStatus::status() { return j_->status(); }

pendingLeft journalStatus::drain(std::chrono::nanoseconds timeout) {
  auto [count, bytes] = j_->drain(std::chrono::ceil<std::chrono::milliseconds>(timeout));
  return {count, bytes};
}

}  // namespace lv
