// The admin interface under "/_admin/", for tests: faults, request counts, the change feed's
// switches and injected events, end-to-end settings, forced save answers and quotas. The server
// routes here only when started with -admin and only for loopback peers. Thread-safe.
#pragma once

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
  Drives& drives_;
  FeedHub& hub_;
  Faults& faults_;
  RequestLog& log_;
};

}  // namespace lv::localdrive
