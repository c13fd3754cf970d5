// The admin interface under "/_admin/", for tests: faults, request counts, the change feed's
// switches and injected events, end-to-end settings, forced save answers and quotas. The server
// routes here only when started with -admin and only for loopback peers. Thread-safe.
#pragma once

#include <map>
#include <mutex>

#include "tools/localdrive/drives.h"
#include "tools/localdrive/exchange.h"
#include "tools/localdrive/faults.h"
#include "tools/localdrive/feed.h"

namespace lv::localdrive {

class Admin {
 public:
  Admin(Drives& drives, FeedHub& hub, Faults& faults, RequestLog& log)
      : drives_(drives), hub_(hub), faults_(faults), log_(log) {}
  Response handle(const Request& r);

 private:
  // The keys tool's requests under "/_admin/e2ee/<drive>/": entries, pieces, staged moves, the
  // switch to the new key, and the progress marker.
  Response rekey(const Request& r, const std::string& drive, const std::string& what);

  Drives& drives_;
  FeedHub& hub_;
  Faults& faults_;
  RequestLog& log_;
  std::mutex stageMu_;  // guards staged_
  std::map<int64_t, std::map<int64_t, RekeyMove>> staged_;  // drive id -> entry id -> move
};

}  // namespace lv::localdrive
