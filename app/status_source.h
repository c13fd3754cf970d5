// What a mount says about its uploads, for the control endpoint ("/status", "/sync"), the status
// file and the drain at unmount. A write-back mount implements it over its Journal
// (journalStatus); a write-through mount has none.
//
// Implementations are called from the control server's request threads, the status writer and
// the main task at once; each method takes whatever locks it needs itself.
#pragma once

#include <chrono>
#include <cstdint>
#include <nlohmann/json.hpp>

namespace lv {

struct pendingLeft {
  int64_t count = 0;  // records (or items) not finished
  int64_t bytes = 0;  // their content bytes
};

struct statusSource {
  virtual ~statusSource() = default;

  // The status map, consistent in itself. Always holds "pending", "pendingBytes", "uploading",
  // "uploaded", "conflicts", "merged", "refused" (integers), "conflictsDir", "lastError" and
  // "journal" (strings); "journal" names the mount's journal directory and is how a client tells
  // one mount's answer from another's.
  virtual nlohmann::json status() = 0;

  // Waits until nothing is pending or in flight, or until timeout has passed, and answers what
  // is left. A zero timeout answers at once.
  virtual pendingLeft drain(std::chrono::nanoseconds timeout) = 0;
};

}  // namespace lv
