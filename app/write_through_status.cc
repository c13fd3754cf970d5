#include "app/write_through_status.h"

#include "drive/batcher.h"

namespace lv {

writeThroughStatus::writeThroughStatus(Batcher* b, std::string cacheDir)
    : b_(b), cacheDir_(std::move(cacheDir)) {}

nlohmann::json writeThroughStatus::status() {
  bLoad l = b_->load();
  return {{"pending", l.items},     {"pendingBytes", l.bytes},
          {"uploading", l.sending}, {"uploaded", 0},
          {"conflicts", 0},         {"merged", 0},
          {"refused", 0},           {"conflictsDir", cacheDir_ + "/.larkvault-conflicts"},
          {"lastError", ""},        {"journal", cacheDir_ + "/journal"}};
}

pendingLeft writeThroughStatus::drain(std::chrono::nanoseconds timeout) {
  bLoad l = b_->drain(timeout);
  return {l.items, l.bytes};
}

}  // namespace lv
