// The drive client: one per mounted drive, shared by every thread. callOn is the one request
// frame every drive operation goes through (URL, authentication, compression, at most 64 requests
// at once, retries, counting, refusals as apiErr, the encryption hooks). While the service is
// silent (it took a request and sent no answer headers within the limit) requests fail at once and
// a background probe asks it until it answers. meta, listDir,
// chunkPrefix, fetchUsage and holdBulk are built on it or beside it.
// Fields other than keyDrive, urgent, crypt and keyFile are set up before the API is shared and
// read-only afterwards; keyFile is written only at start-up and under reload.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <semaphore>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/error.h"
#include "drive/counters.h"
#include "drive/crypt_hook.h"
#include "drive/http_client.h"
#include "drive/meta.h"
#include "drive/query.h"
#include "drive/shared_slot.h"

namespace lv {

// What callOn returns. On a refusal (status other than 200 and below 500) body and headers hold
// the drive's answer next to err.
struct Answer {
  std::string body;
  HttpHeaders headers;
  Error err;
  bool ok() const { return !err; }
};

struct Usage {
  uint64_t used = 0;
  uint64_t limit = 0;
};

// "Authorization: Bearer <key>" for a personal token, else "x-key: <key>".
void setAuth(HttpHeaders& h, std::string_view key);

class API {
 public:
  using Sleeper = std::function<void(std::chrono::milliseconds)>;

  // base loses its trailing "/" characters. sleep replaces the real pause of busy retries and
  // holdBulk (tests only); null means real sleeping.
  API(std::string base, std::string key, std::string drive, std::string cid,
      std::unique_ptr<HttpClient> hc, Counters* cnt, Sleeper sleep = nullptr);
  ~API();  // waits for a running probe of a silent service (at most its header limit)
  API(const API&) = delete;
  API& operator=(const API&) = delete;

  // Attaches the bulk client (once, at start-up, after the drive key is loaded).
  void setBulk(std::unique_ptr<HttpClient> b);
  HttpClient* bulkClient() const { return bulk_.load(); }

  // method "GET", "PUT", "POST"; op the operation word; body absent for none. piece: for a
  // "chunk" GET, the size of the piece asked for, which bounds the answer with the range asked.
  // watch: sees the clear body of a 200 answer while it arrives, for checks that run alongside
  // the transfer; on an encrypted drive before the body is authenticated, so nothing it sees
  // may be handed on unless callOn succeeds. It has seen the whole body when callOn succeeds.
  Answer callOn(bool bulk, std::string_view method, std::string_view op, const Query& q,
                std::optional<std::string_view> body = std::nullopt, int64_t piece = 0,
                const BodyWatch& watch = {});
  // callOn (bulk exactly for "chunk"), the answer decoded as one Meta.
  Result<Meta> meta(std::string_view method, std::string_view op, const Query& q,
                    std::optional<std::string_view> body = std::nullopt);
  // The whole listing of one directory, all pages.
  Result<std::vector<Meta>> listDir(std::string_view path);
  // The drive name to put in chunk keys ("-" resolved through "/api/me" when it can be).
  std::string chunkPrefix();
  // Returns once no urgent upload runs, or after 60 s.
  void holdBulk();
  Result<Usage> fetchUsage();
  // "drive=NAME" for the requests outside the frame, whose URL names no drive: without it the
  // service answers for the key's own drive, not the mounted one.
  std::string driveQuery() const;

  std::string base;
  std::string key;
  std::string drive;
  std::string cid;
  std::unique_ptr<HttpClient> hc;
  std::counting_semaphore<64> sem{64};
  Counters* cnt;
  sharedSlot<std::string> keyDrive;  // learnt from "/api/me"
  std::atomic<int32_t> urgent{0};    // urgent uploads running
  sharedSlot<driveCrypt> crypt;      // null on a plain drive
  const cryptOps* e2ee = nullptr;  // operations on crypt; set before crypt is first published
  std::string keyFile;             // guarded by reload after start-up
  std::mutex reload;               // serialises drive-key reloads

 private:
  Answer callOnce(bool bulk, std::string_view method, std::string_view op, const Query& q,
                  std::optional<std::string_view> body, int64_t piece, const BodyWatch& watch,
                  int reloads);
  // GET base + path outside the frame: no slot, no retries, normal client.
  Result<HttpResponse> getPlain(const std::string& path);
  void pause(std::chrono::milliseconds d);

  // Asks the service in the background, one request after another, until something answers.
  void startProbe();

  // The service took a request and sent nothing back within the header limit, and nothing has
  // answered since: requests fail at once rather than each waiting out the limit, while a
  // background probe finds out when it is back.
  std::atomic<bool> silent_{false};
  std::atomic<bool> probing_{false};
  std::mutex probeMu_;  // guards probe_ and stopping_
  std::thread probe_;
  bool stopping_ = false;

  std::unique_ptr<HttpClient> bulkOwned_;
  std::atomic<HttpClient*> bulk_{nullptr};
  Sleeper sleep_;
};

}  // namespace lv
