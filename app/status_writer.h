// Keeps <cache>/status.json current while the mount runs, for -status, -sync and people looking
// at the cache directory, and writes the final file at shutdown.
//
// Once a second the source's status map plus the mount's own keys ("stats", "mount", "pid",
// "live") is written, indented, through "status.json.tmp" and a rename, and only when it changed.
// writeFinal writes the shutdown form directly and stops the periodic writes for good.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <string>

#include "app/status_source.h"

namespace lv {

struct statusExtras {
  std::string stats;  // the control endpoint's address, empty when there is none
  std::string mount;
  int64_t pid = 0;
  const std::atomic<bool>* live = nullptr;  // the change feed is connected
};

class statusWriter {
 public:
  // src and extras.live must outlive the writer.
  statusWriter(statusSource* src, std::string path, statusExtras extras);

  // Starts the once-a-second task; it is never joined. eachTurn, when given, runs after each
  // round: for housekeeping that needs a tick and is not worth a thread of its own.
  void start(std::function<void()> eachTurn = nullptr);
  // One periodic round: answers whether the file was (re)written.
  bool writeNow();
  // "lastError", "mounted" false, "pending" and "pendingBytes", compact; nothing is written after.
  void writeFinal(const pendingLeft& left, const std::string& lastError);

  // The map the periodic file holds, extras included.
  nlohmann::json snapshot();

 private:
  statusSource* const src_;
  const std::string path_;
  const statusExtras extras_;

  std::mutex mu_;     // guards last_ and final_; held across each write of the file
  std::string last_;  // bytes of the last successful periodic write
  bool final_ = false;
};

}  // namespace lv
