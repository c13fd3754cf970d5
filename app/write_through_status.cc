/*
 * Translates the Batcher's load into the keys a status client expects: items, bytes and sending
 * vary, while the journal-only values are constants. Both methods only forward to the Batcher.
 */
#include "app/write_through_status.h"

#include "drive/batcher.h"

namespace lv {

nlohmann::json writeThroughStatus::status() {
  bLoad l = b_->load();
  return {{"pending", l.items},   {"pendingBytes", l.bytes}, {"uploading", l.sending},
          {"conflicts", 0},          {"merged", 0},
          {"refused", 0},         {"conflictsDir", conflictsDir_},
          {"lastError", ""},      {"journal", ""},           {"writeback", false}};
}

pendingLeft writeThroughStatus::drain(std::chrono::nanoseconds timeout) {
  bLoad l = b_->drain(timeout);
  return {l.items, l.bytes};
}

}  // namespace lv
