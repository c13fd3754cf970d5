// LocalDrive starts the local drive service (larkvault-localdrive) as a child process for a test,
// talks to it over plain HTTP, and drives its admin interface (faults, request counts, the change
// feed, end-to-end settings, forced save answers, quotas).
//
// The binary is found at $LV_BINARY_DIR/tools/localdrive/larkvault-localdrive (lv_add_test sets
// LV_BINARY_DIR). Each LocalDrive owns its data directory (a fresh temporary one unless given) and
// removes it when it made it. The service is killed when the test process ends, however it ends.
// Methods are safe to call from several threads except start, stop, restart and the destructor,
// which the owning test calls (from its main thread: see tests/testing/parent_bound.h).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace lv::testing {

struct LocalDriveOptions {
  // API keys given with -key; keys()[0] authenticates the helper's requests. A key may carry its
  // own drive as "KEY=DRIVE" (default "main"); a key with the personal-token prefix ("lvpt_")
  // travels as "Authorization: Bearer", any other in "x-key".
  std::vector<std::string> keys = {"test-key"};
  bool admin = true;             // start with -admin
  std::string dataDir;           // empty: a fresh temporary directory, removed at destruction
  std::vector<std::string> extraArgs;  // e.g. {"-quota", "1000000"}
};

struct HttpAnswer {
  long status = 0;                               // 0 when the exchange failed
  std::string body;
  std::map<std::string, std::string> headers;    // names in lower case
  std::string error;                             // transport error text, empty on success
  nlohmann::json json() const;                   // body decoded; null when it is not JSON
  std::string header(const std::string& lowerName) const;
};

// One injected fault: the next `count` requests of operation `op` ("stat", "batch", "chunk", ...,
// "me", "size", "e2ee", "watch") get `status` with {"errno", "retry_after"} and a Retry-After
// header of `retryAfterHeader` (when not empty), or are answered normally after `delayMs`, or
// (a "batch") are applied and answered with one result too few.
struct Fault {
  std::string op;
  int status = 0;                 // 0: no refusal (delay or results_short only)
  std::string errnoName;          // JSON key "errno"
  int count = 1;                  // -1: every request until cleared
  double retryAfter = 0;          // "retry_after" in the error answer, seconds; 0 = absent
  std::string retryAfterHeader;   // raw Retry-After header value; empty = absent
  int delayMs = 0;
  bool resultsShort = false;
  // Carried out, then answered 200 with these bytes (or this many filler bytes) instead.
  std::optional<std::string> answerBody;
  int64_t answerBytes = 0;
  int64_t headerBytes = 0;  // the answer carries a header of this many bytes
  bool answerGzip = false;  // the damaged answer comes gzip-encoded
};

class LocalDrive {
 public:
  explicit LocalDrive(LocalDriveOptions opts = {});
  ~LocalDrive();
  LocalDrive(const LocalDrive&) = delete;
  LocalDrive& operator=(const LocalDrive&) = delete;

  // Starts the service on a free loopback port (the same port again after a stop) and waits for
  // its "listening on" line.
  Error start();
  // SIGTERM, then waits for the process (SIGKILL after 10 s). Data stays.
  void stop();
  // stop + start on the same port and data directory.
  Error restart();
  // Ends the process with SIGKILL, as a crash would.
  void kill();
  bool running() const;
  int pid() const { return pid_; }  // the service's process (for SIGSTOP); -1 when not running

  const std::string& baseUrl() const { return base_; }  // "http://127.0.0.1:PORT"
  std::string wsUrl() const;                             // "ws://127.0.0.1:PORT"
  int port() const { return port_; }
  const std::string& dataDir() const { return dataDir_; }
  const std::string& key() const { return key_; }        // keys()[0] without "=DRIVE"

  // Raw HTTP against the service with the helper's key headers (unless `auth` is false).
  // `target` is the path with query, e.g. "/d/main/stat?path=%2Fa".
  HttpAnswer request(const std::string& method, const std::string& target,
                     const std::string& body = {},
                     const std::map<std::string, std::string>& headers = {},
                     bool auth = true) const;
  // Drive operation: /d/<drive>/<op>?<query>; query values are escaped here.
  HttpAnswer op(const std::string& method, const std::string& opWord,
                const std::map<std::string, std::string>& query = {},
                const std::string& body = {}, const std::string& drive = "main",
                const std::map<std::string, std::string>& headers = {}) const;
  // A "batch" body: 4-byte big-endian header length, {"items": items}, then the data.
  static std::string batchBody(const nlohmann::json& items, const std::string& data = {});
  static std::string escape(const std::string& s);  // percent-escape for a query value

  // Admin interface (needs admin = true).
  Error setFault(const Fault& f);
  Error clearFaults();
  // {"counts": {op: n}, "last": {headers of the last request}, "lastByOp": {op: {...}}}.
  // Secrets (key headers) are shown redacted by the service.
  Result<nlohmann::json> requests(bool reset = false) const;
  int64_t requestCount(const std::string& opWord) const;  // -1 when it could not be read
  Error resetRequests();
  // "drop" | "silence" | "refuse" | "resume".
  Error feed(const std::string& action);
  // Sends one event (an object or array) on the feed of `drive` as the service would.
  Error sendEvent(const std::string& drive, const nlohmann::json& event);
  // PUT /_admin/e2ee/<drive>: {"enabled", "epoch", "server_holds", "envelopes": {fp: envelope}}.
  Error setE2ee(const std::string& drive, const nlohmann::json& settings);
  // Sends a "rekey" event on the feed of `drive`.
  Error rekey(const std::string& drive);
  // The next save of `path` on `drive` answers "merged" or "overwrote".
  Error forceAnswer(const std::string& drive, const std::string& path, const std::string& answer);
  // Byte limit of a drive reported by /api/size and enforced on saves.
  Error setQuota(const std::string& drive, int64_t bytes);

 private:
  Error adminCall(const std::string& method, const std::string& target,
                  const nlohmann::json& body) const;
  // Says on standard error how the service ended when it ended before the test ended it (a
  // crash, or a signal from elsewhere): the test itself then only sees refused connections.
  void reportEarlyEnd() const;

  LocalDriveOptions opts_;
  std::string dataDir_;
  bool ownDataDir_ = false;
  std::string key_;
  std::string base_;
  int port_ = 0;
  int pid_ = -1;
  int errFd_ = -1;  // read end of the child's stderr, drained by a thread after start
  void* drain_ = nullptr;  // std::thread*, kept opaque to keep the header light
};

}  // namespace lv::testing
