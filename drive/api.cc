/*
 * Sends drive operations over HTTP and turns the answers into clear bytes or errors. A request
 * passes through optional encryption, one of 64 slots, optional gzip and a retry loop, and its
 * answer through decryption and the caller's watch. Threads share the silent state: a request left
 * unanswered sets it, later ones then fail before sending, and the probe or a late answer clears
 * it. Listings and metadata take that whole path, while the usage, drive name and probe requests
 * go straight to the normal client.
 */
#include "drive/api.h"

#include "drive/json_in.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/log.h"
#include "drive/api_err.h"
#include "drive/gzip_body.h"
#include "drive/token.h"

namespace lv {

namespace {

// A service that keeps answering "EE2EEKEY" after every successful reload must not loop forever.
constexpr int kMaxReloads = 3;
// Extra sends for 503 answers naming EBUSY, on top of the normal budget: a GET goes out at most 8
// times, a batch POST 6 times. The waits before them are 200, 400, 800, 1600 and 3200 ms.
constexpr int kMaxBusyRetries = 5;

// Gives the request slot back exactly once, early when the request starts over.
class slotGuard {
 public:
  explicit slotGuard(std::counting_semaphore<64>& s) : s_(s) { s_.acquire(); }
  ~slotGuard() { release(); }
  void release() {
    if (held_) s_.release();
    held_ = false;
  }

 private:
  std::counting_semaphore<64>& s_;
  bool held_ = true;
};

// The most answer bytes a request can need. A piece: its size, or the length of the range asked
// of it, with room for the sealing of an encrypted drive; a listing or tree page of up to 10,000
// entries; one record (a file's piece list included) for the rest.
constexpr size_t kPageAnswerMax = size_t(128) << 20;
constexpr size_t kPieceAnswerMax = size_t(64) << 20;
constexpr size_t kOneAnswerMax = size_t(32) << 20;

// Bounds the answer body. A piece of 1 MiB gets 1,048,576 + 65,536 + 65,536 = 1,179,648 bytes;
// asking only len=4096 of it lowers that to 4,096 + 256 + 65,536 = 69,888. A piece size of 0 or
// below starts from the 64 MiB cap.
size_t answerLimit(std::string_view op, const Query& q, int64_t piece) {
  if (op == "chunk") {
    auto room = [](uint64_t n) { return std::min<uint64_t>(n + n / 16 + 65536, kPieceAnswerMax); };
    uint64_t lim = piece > 0 ? room(static_cast<uint64_t>(piece)) : kPieceAnswerMax;
    const std::string len = firstValue(q, "len");
    uint64_t n = 0;
    // Other characters are skipped, and digits stop counting once n reaches 2^40, so a long number
    // cannot overflow.
    for (char c : len) n = (c >= '0' && c <= '9' && n < (uint64_t(1) << 40)) ? n * 10 + (c - '0') : n;
    if (n > 0) lim = std::min(lim, room(n));
    return static_cast<size_t>(lim);
  }
  if (op == "list" || op == "tree" || op == "readmany" || op == "batch") return kPageAnswerMax;
  return kOneAnswerMax;
}

}  // namespace

void setAuth(HttpHeaders& h, std::string_view key) {
  if (isPersonalToken(key)) {
    h.set("Authorization", "Bearer " + std::string(key));
  } else {
    h.set("X-Key", std::string(key));
  }
}

API::API(std::string base_, std::string key_, std::string drive_, std::string cid_,
         std::unique_ptr<HttpClient> hc_, Counters* cnt_, Sleeper sleep)
    : base(std::move(base_)),
      key(std::move(key_)),
      drive(std::move(drive_)),
      cid(std::move(cid_)),
      hc(std::move(hc_)),
      cnt(cnt_),
      sleep_(std::move(sleep)) {
  while (!base.empty() && base.back() == '/') base.pop_back();
}

API::~API() {
  {
    std::lock_guard lk(probeMu_);
    stopping_ = true;
  }
  // Joined without probeMu_, because the probe takes that mutex each round and would block for
  // ever. stopping_ was set under it, so from then on startProbe starts no thread.
  if (probe_.joinable()) probe_.join();
}

void API::startProbe() {
  std::lock_guard lk(probeMu_);
  if (stopping_ || probing_.load()) return;
  if (probe_.joinable()) probe_.join();  // the last probe has ended: probing_ is its last step
  // Set before the thread exists: a probe that ended quickly would otherwise have its final false
  // overwritten, and no later probe could start.
  probing_.store(true);
  probe_ = std::thread([this] {
    while (silent_.load()) {
      {
        std::lock_guard lk(probeMu_);
        if (stopping_) break;
      }
      // Repeated only after another silence, so the client's own time limit paces the loop.
      auto r = getPlain("/api/me");
      // Any answer, or a service that is plainly down (refused, reset): no longer silent.
      if (r || !r.err().find<answerSilence>()) {
        silent_.store(false);
        break;
      }
    }
    probing_.store(false);
  });
}

void API::setBulk(std::unique_ptr<HttpClient> b) {
  bulkOwned_ = std::move(b);
  bulk_.store(bulkOwned_.get());
}

void API::pause(std::chrono::milliseconds d) {
  if (sleep_) {
    sleep_(d);
  } else {
    std::this_thread::sleep_for(d);
  }
}

Answer API::callOn(bool bulk, std::string_view method, std::string_view op, const Query& q,
                   std::optional<std::string_view> body, int64_t piece, const BodyWatch& watch) {
  return callOnce(bulk, method, op, q, body, piece, watch, 0);
}

// One pass with one cipher. reloads counts the passes already repeated after a key reload; three
// are allowed, so there are at most four passes.
Answer API::callOnce(bool bulk, std::string_view method, std::string_view op, const Query& q,
                     std::optional<std::string_view> body, int64_t piece, const BodyWatch& watch,
                     int reloads) {
  // The cipher is read once: the request and its answer use the same key even across a re-key.
  std::shared_ptr<const driveCrypt> c = crypt.load();
  const Query* query = &q;
  std::optional<std::string_view> sendBody = body;
  TranslatedRequest tr;
  if (c) {
    if (!e2ee) return Answer{{}, {}, Error::msg("e2ee: no request translation installed")};
    // Translated before the slot is taken, so a chunkPrefix lookup over the network does not
    // occupy one of the 64.
    auto r = e2ee->request(*c, [this] { return chunkPrefix(); }, method, op, q, body);
    if (!r) return Answer{{}, {}, r.err()};
    tr = std::move(r.value());
    query = &tr.query;
    sendBody = tr.body ? std::optional<std::string_view>(*tr.body) : std::nullopt;
  }

  slotGuard slot(sem);

  HttpRequest req;
  req.method = std::string(method);
  req.url = strf("%s/d/%s/%s?%s", base, drive, op, encodeQuery(*query));
  req.maxBody = answerLimit(op, *query, piece);
  setAuth(req.headers, key);
  req.headers.set("X-Client", cid);
  if (c) req.headers.set("X-E2ee", std::to_string(e2ee->epoch(*c)));
  // How much of the clear body watch has seen; what it has not when the answer is whole, it is
  // shown then.
  size_t watched = 0;
  BodyWatch clearWatch;
  if (watch) {
    clearWatch = [&watch, &watched](size_t at, std::string_view b) {
      watch(at, b);
      watched = at + b.size();
    };
    if (!c) {
      // On a plain drive the arriving bytes are already clear. On an encrypted one without
      // tr.stream, onBody stays unset and watched stays 0, so watch gets the whole body in one
      // call after decryption.
      req.onBody = clearWatch;
    } else if (tr.stream) {
      const size_t expect = piece > 0 ? static_cast<size_t>(piece) : 0;
      req.onBody = [&tr, &clearWatch, expect](size_t at, std::string_view b) {
        tr.stream(at, b, expect, clearWatch);
      };
    }
  }

  std::string gzipped;
  if (sendBody) {
    if (auto gz = compressBody(*sendBody)) {
      gzipped = std::move(*gz);
      cnt->misc("gzUploads");
      req.headers.set("X-Gz", "1");
      req.body = gzipped;
    } else {
      req.body = *sendBody;  // the caller's bytes outlive every attempt
    }
  }

  const std::string path = firstValue(q, "path");
  if (silent_.load()) {
    cnt->misc("silentFails");
    Error e = silenceError("the drive answered nothing to a request; not asked until it answers again");
    logf("%s %s failed: %v", op, path, e);
    return Answer{{}, {}, e};
  }
  // After a lost answer it is unknown whether a write was carried out, so only a GET or a chunk
  // operation is sent again then; the rest get a single attempt.
  int budget = (method == "GET" || op == "chunk") ? 3 : 1;
  int busy = 0;
  Error last;
  std::optional<HttpResponse> got;
  HttpClient* client = hc.get();
  if (bulk) {
    if (HttpClient* b = bulk_.load()) client = b;
  }
  const std::string msName = "ms_" + std::string(op);

  for (int attempt = 0; attempt < budget; attempt++) {
    cnt->net(op);
    auto t0 = std::chrono::steady_clock::now();
    Result<HttpResponse> r = client->send(req);
    auto headersAt = r ? r->headersAt : std::chrono::steady_clock::now();
    cnt->misc(msName, std::chrono::duration_cast<std::chrono::milliseconds>(headersAt - t0).count());
    if (!r) {
      cnt->misc("netErrors");
      last = r.err();
      // Two more waits of the whole limit would tell nothing new.
      if (last.find<answerSilence>()) {
        // When several requests go silent together, exchange lets just the one that turns the flag
        // on start a probe.
        if (!silent_.exchange(true)) startProbe();
        break;
      }
      continue;
    }
    silent_.store(false);
    cnt->misc("bytesDown", static_cast<int64_t>(r->body.size()));
    cnt->misc("bytesUp", static_cast<int64_t>(req.body ? req.body->size() : 0));
    if (r->status < 500) {
      got = std::move(r.value());
      break;
    }
    // A full drive (507) says why; a program is to see a full disk, not an I/O error.
    std::string name = r->status == 507 ? parseErrorAnswer(r->body).errnoName : std::string();
    last = refusal(r->status, name.empty() ? "EIO" : std::move(name),
                   retryAfter(r->headers.get("Retry-After"), 0));
    logf("%s %s: %d %s", op, path, r->status, std::string_view(r->body).substr(0, 200));
    if (r->status == 503 && r->body.find("\"EBUSY\"") != std::string::npos &&
        busy < kMaxBusyRetries) {
      busy++;
      cnt->misc("busyRetries");
      pause(std::chrono::milliseconds(100 << busy));
      // Makes up for the attempt just spent, so busy answers leave the normal budget whole until
      // the five extras are gone.
      budget++;
    }
  }
  if (!got) {
    logf("%s %s failed: %v", op, path, last);
    return Answer{{}, {}, last};
  }

  HttpResponse& resp = *got;
  if (resp.status == 200) {
    if (tr.answer) {
      if (Error e = tr.answer(resp.body, resp.headers)) {
        logf("%s: %v", op, e);
        // Status 200 makes apiErr::unreadable() true: the drive may have carried the request out
        // although its answer could not be used.
        return Answer{{}, {}, refusal(200, "EIO")};
      }
    }
    if (watch) {
      // A count beyond the end cannot describe this body, so it is shown from the start. Otherwise
      // only the rest is due: with 1,000 of 1,200 bytes seen, watch gets the last 200 at offset
      // 1,000.
      if (watched > resp.body.size()) watched = 0;
      if (watched < resp.body.size()) watch(watched, std::string_view(resp.body).substr(watched));
    }
    return Answer{std::move(resp.body), std::move(resp.headers), Error()};
  }

  ErrorAnswer ea = parseErrorAnswer(resp.body);
  if (resp.status == 429) logf("drive refused request (429): cap reached");
  if (c && resp.status == 409 && ea.errnoName == "EE2EEKEY" && reloads < kMaxReloads) {
    if (!e2ee->reload(*this, c)) {
      // Given back before the nested call takes its own. Otherwise 64 threads at this point would
      // each hold a slot while waiting for another, and none could go on.
      slot.release();
      return callOnce(bulk, method, op, q, body, piece, watch, reloads + 1);
    }
  }
  Error err = refusal(resp.status, ea.errnoName, retryAfter(resp.headers.get("Retry-After"), ea.retryAfter));
  return Answer{std::move(resp.body), std::move(resp.headers), err};
}

Result<Meta> API::meta(std::string_view method, std::string_view op, const Query& q,
                       std::optional<std::string_view> body) {
  Answer a = callOn(op == "chunk", method, op, q, body);
  if (a.err) return a.err;
  return parseMeta(a.body);
}

// Follows the cursor from page to page until "next" is absent, null or empty. An error on a later
// page drops the pages already read, so the caller gets no partial list.
Result<std::vector<Meta>> API::listDir(std::string_view path) {
  Query q{{"path", {std::string(path)}}, {"data", {"1"}}, {"limit", {"10000"}}};
  std::vector<Meta> all;
  for (;;) {
    Answer a = callOn(false, "GET", "list", q);
    if (a.err) return a.err;
    auto j = parseWire(a.body);
    if (!j.is_object()) return Error::msg("list: answer is not a JSON object");
    std::string next;
    if (auto n = j.find("next"); n != j.end() && !n->is_null()) {
      if (!n->is_string()) return Error::msg("list: \"next\" is not a string");
      next = n->get<std::string>();
    }
    if (auto e = j.find("entries"); e != j.end() && !e->is_null()) {
      auto page = decodeMetaList(*e);
      if (!page) return page.err().wrap("list");
      for (auto& m : *page) all.push_back(std::move(m));
    }
    if (next.empty()) return all;
    q["cursor"] = {next};
  }
}

std::string API::driveQuery() const { return "drive=" + queryEscape(drive); }

// Does not look at silent_, which lets the probe ask while callOnce is refusing to send.
Result<HttpResponse> API::getPlain(const std::string& path) {
  HttpRequest req;
  req.url = base + path;
  setAuth(req.headers, key);
  return hc->send(req);
}

// A failed lookup answers "-" without storing it, so the next call asks again; a name once learnt
// is kept in keyDrive and reused.
std::string API::chunkPrefix() {
  if (drive != "-") return drive;
  if (auto known = keyDrive.load(); known && !known->empty()) return *known;
  auto r = getPlain("/api/me");
  if (!r || r->status != 200) return "-";
  auto j = parseWire(r->body);
  if (!j.is_object()) return "-";
  auto d = j.find("drive");
  if (d == j.end() || !d->is_string() || d->get<std::string>().empty()) return "-";
  auto name = std::make_shared<const std::string>(d->get<std::string>());
  keyDrive.store(name);
  return *name;
}

// 3,000 rounds of 20 ms make the 60 s bound, after which the caller goes on even if urgent uploads
// still run.
void API::holdBulk() {
  for (int i = 0; i < 3000 && urgent.load() > 0; i++) pause(std::chrono::milliseconds(20));
}

namespace {

uint64_t toU64(double d) {
  if (!(d > 0)) return 0;  // negative and NaN
  // The literal rounds to 2^64 as a double, so this catches each value too large for the type;
  // converting one of those is undefined in C++.
  if (d >= 18446744073709551615.0) return std::numeric_limits<uint64_t>::max();
  return static_cast<uint64_t>(d);
}

}  // namespace

Result<Usage> API::fetchUsage() {
  auto r = getPlain("/api/size?" + driveQuery());
  if (!r) return r.err();
  if (r->status != 200) return refusal(r->status, "");
  auto j = parseWire(r->body);
  if (!j.is_object()) return Error::msg("size: answer is not a JSON object");
  Usage u;
  for (auto [name, dst] : {std::pair{"storageBytes", &u.used}, std::pair{"storageLimit", &u.limit}}) {
    auto it = j.find(name);
    // An absent or null member leaves its field at 0, so a limit of 0 may mean that none was
    // reported.
    if (it == j.end() || it->is_null()) continue;
    if (!it->is_number()) return Error::msg(strf("size: %q is not a number", name));
    *dst = toU64(it->get<double>());
  }
  return u;
}

}  // namespace lv
