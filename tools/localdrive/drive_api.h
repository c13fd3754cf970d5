// The drive API: "/d/<drive>/<operation>", "/api/me", "/api/size", "/api/e2ee" and the change
// feed's handshake. A request is first planned (counted, its fault taken) so that the server
// can delay it without holding a thread, then run. Thread-safe.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tools/localdrive/drives.h"
#include "tools/localdrive/exchange.h"
#include "tools/localdrive/faults.h"
#include "tools/localdrive/feed.h"

namespace lv::localdrive {

inline constexpr size_t kMaxBody = 64u << 20;       // batch, chunk and write bodies
inline constexpr size_t kMaxSmallBody = 1u << 20;   // every other body
inline constexpr int64_t kMaxReadBytes = 256 << 20; // "read" of a chunked file

// An API key from the command line: "KEY" (own drive "main") or "KEY=DRIVE".
struct ApiKey {
  std::array<unsigned char, 32> digest{};  // SHA-256 of the key; the key itself is not kept
  std::string id;                          // first 8 digest bytes in hex, recorded as owner
  std::string drive;
  bool bearer = false;                     // personal token: "Authorization: Bearer"
};
// Parses one -key value; false when it is empty or names an invalid drive.
bool parseApiKey(const std::string& arg, ApiKey* out);

struct Plan {
  std::string op;                // operation word, "me", "size", "e2ee", "watch" or "other"
  std::optional<Fault> fault;
};

// An accepted feed handshake.
struct FeedTicket {
  int64_t drive = 0;
  bool batch = false;
};

class DriveApi {
 public:
  DriveApi(Drives& drives, FeedHub& hub, Faults& faults, RequestLog& log,
           std::vector<ApiKey> keys);

  Plan plan(const Request& r);
  // The answer; for a feed handshake that may go ahead, status 101 and *ticket filled.
  Response run(const Request& r, const Plan& p, FeedTicket* ticket);

  // Most entries one "list" page holds, whatever "limit" asks (tests page with small numbers).
  int64_t listPageMax = 10000;
  // The same for "tree" pages.
  int64_t treePageMax = 10000;

 private:
  const ApiKey* auth(const Request& r) const;
  Response runDrive(const Request& r, const Plan& p, const ApiKey& key, FeedTicket* ticket);
  Response runApi(const Request& r, const Plan& p, const ApiKey& key);

  Drives& drives_;
  FeedHub& hub_;
  Faults& faults_;
  RequestLog& log_;
  std::vector<ApiKey> keys_;
};

}  // namespace lv::localdrive
