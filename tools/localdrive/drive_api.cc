/*
 * Turns HTTP requests on drives into calls on the store, and the outcomes into JSON or raw bytes.
 * plan names the operation, logs it and picks up a prepared fault; run then checks the key,
 * applies the fault and passes the request to runApi or, for /d/<drive>/<op>, to runDrive. Changes
 * come back through a callback set up in the constructor, which tags events with the client id and
 * publishes them to the feed. That id is thread-local and lasts for one request, so the callback
 * has to run on the request's own thread.
 */
#include "tools/localdrive/drive_api.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cerrno>
#include <charconv>
#include <optional>
#include <set>

#include "base/base64.h"
#include "base/log.h"
#include "drive/token.h"
#include "tools/localdrive/gz.h"
#include "tools/localdrive/paths.h"

namespace lv::localdrive {
namespace {

// Client id of the request this thread is running; the change callback tags events with it.
thread_local std::string tlsClient;

// Clears the id on the way out, by return or by exception, so that the next request on this thread
// cannot tag its events with the previous client.
struct ClientScope {
  explicit ClientScope(std::string c) { tlsClient = std::move(c); }
  ~ClientScope() { tlsClient.clear(); }
};

using json = nlohmann::json;
// Bytes that are not valid UTF-8, which a path may contain, become U+FFFD; the default handler of
// dump would throw on them.
constexpr auto kReplace = json::error_handler_t::replace;

// n bytes give 2n digits, high half first: the byte 0x3f becomes 3f.
std::string hexOf(const unsigned char* p, size_t n) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; i++) {
    s += d[p[i] >> 4];
    s += d[p[i] & 15];
  }
  return s;
}

std::string sha256Hex(std::string_view s) {
  unsigned char md[32];
  unsigned int n = 0;
  EVP_Digest(s.data(), s.size(), md, &n, EVP_sha256(), nullptr);
  return hexOf(md, 32);
}

Response bad() { return Response::error(400, "EINVAL"); }

// A piece read can meet a piece that was removed after its size was looked up.
Response readFailure(const std::string& hex, const Error& e) {
  if (e.errnum() == ENOENT) return Response::error(404, "ENOENT");
  // The client sees no more than EIO, so the cause is kept in the log.
  logf("chunk %s: %v", hex, e);
  return Response::error(500, "EIO");
}

// The whole string has to be a number: 12x fails because p stops before the end, from_chars takes
// neither a leading space nor a plus sign, and overflow sets ec. Negative numbers pass, so callers
// check the range themselves.
bool parseI64(const std::string& s, int64_t* out) {
  if (s.empty()) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), *out);
  return ec == std::errc() && p == s.data() + s.size();
}

// An optional decimal query value; false when present and not a number.
bool optI64(const Request& r, const char* k, std::optional<int64_t>* out) {
  const std::string* v = r.q(k);
  if (!v) return true;
  int64_t n;
  if (!parseI64(*v, &n)) return false;
  *out = n;
  return true;
}

// The query value is decimal, so mode=420 means 0644. The upper limit 07777 is the permission bits
// together with setuid, setgid and sticky.
bool optMode(const Request& r, std::optional<uint32_t>* out) {
  std::optional<int64_t> m;
  if (!optI64(r, "mode", &m)) return false;
  if (m) {
    if (*m < 0 || *m > 07777) return false;
    *out = static_cast<uint32_t>(*m);
  }
  return true;
}

// A float without a fraction counts as an integer: 4096.0 gives 4096, while 1.5 is refused because
// the trip through int64_t changes it.
bool jsonI64(const json& j, int64_t* out) {
  if (j.is_number_integer()) {
    *out = j.get<int64_t>();
    return true;
  }
  if (j.is_number_float()) {
    double d = j.get<double>();
    if (d != static_cast<double>(static_cast<int64_t>(d))) return false;
    *out = static_cast<int64_t>(d);
    return true;
  }
  return false;
}

// A missing key and an explicit null are alike: both succeed and leave out as it was.
bool optJsonI64(const json& o, const char* k, std::optional<int64_t>* out) {
  auto it = o.find(k);
  if (it == o.end() || it->is_null()) return true;
  int64_t n;
  if (!jsonI64(*it, &n)) return false;
  *out = n;
  return true;
}

// Pieces are sent under their full name, <drive>/c/<hash>, the form that chunkHex takes back from
// clients.
json metaJson(const Entry& e, const DriveInfo& d, const ApiKey& key, bool withData,
              bool withParent) {
  json chunks = json::array();
  for (const auto& [h, n] : e.chunks) chunks.push_back({d.name + "/c/" + h, n});
  json m = {{"id", e.id},       {"path", e.path()},  {"kind", e.kind},     {"mode", e.mode},
            {"size", e.size},   {"version", e.version}, {"chunks", chunks}, {"hash", e.hash},
            {"inline", e.inl},  {"mtime", e.mtime},  {"ctime", e.ctime},   {"atime", e.atime}};
  // Entries of kind l carry their data in every answer. An inline file carries it only when
  // withData is set and its size is at most kListDataMax; the key is left out when the data is
  // empty.
  bool small = e.kind == "l" || (e.kind == "f" && e.inl && e.size <= kListDataMax);
  if (!e.data.empty() && small && (withData || e.kind == "l")) m["data"] = base64Encode(e.data);
  if (withParent) m["parent"] = e.parent;
  if (!e.owner.empty() && e.owner == key.id) m["own"] = true;
  return m;
}

// The extra fields appear only when set, so a save without incident answers with the plain
// metadata.
json outcomeMeta(const Outcome& o, const DriveInfo& d, const ApiKey& key) {
  json m = metaJson(o.e, d, key, false, false);
  if (o.merged) m["merged"] = true;
  if (o.saved) m["saved"] = o.saved;
  if (o.overwrote) m["overwrote"] = o.overwrote;
  return m;
}

Response failure(const Outcome& o, const DriveInfo& d) {
  json j = {{"errno", o.err}};
  // The pieces that the outcome reports as missing are listed by full name, so a client can PUT
  // exactly those and repeat its request.
  if (!o.missing.empty()) {
    json miss = json::array();
    for (const auto& h : o.missing) miss.push_back(d.name + "/c/" + h);
    j["missing"] = miss;
  }
  return Response::json(o.status, j);
}

// "<drive>/c/<64 hex>" naming this drive ("-" for the key's own); the hash part or empty.
std::string chunkHex(const std::string& k, const DriveInfo& d, const ApiKey& key) {
  auto pos = k.rfind("/c/");
  if (pos == std::string::npos) return {};
  std::string prefix = k.substr(0, pos);
  std::string hex = k.substr(pos + 3);
  if (!isHex64(hex)) return {};
  // On the drive main, main/c/<hash> passes and work/c/<hash> gives the empty string, while
  // -/c/<hash> passes only for a key whose own drive is main.
  if (prefix != d.name && !(prefix == "-" && key.drive == d.name)) return {};
  return hex;
}

// Accepts up to 64 printable ASCII characters other than space, quote and backslash. Bytes above
// 127 fail one of the first two tests whether char is signed or not. The empty string passes and
// stands for no client.
bool validClient(const std::string& c) {
  if (c.size() > 64) return false;
  for (char ch : c) {
    if (ch <= ' ' || ch > '~' || ch == '"' || ch == '\\') return false;
  }
  return true;
}

// to and dir are left out when unset. Text goes out as UTF-8 and is not escaped to ASCII.
std::string eventJson(const Event& e, const std::string& client) {
  json j = {{"type", e.type}, {"path", e.path}, {"c", client}};
  if (!e.to.empty()) j["to"] = e.to;
  if (e.dir) j["dir"] = true;
  return j.dump(-1, ' ', false, kReplace);
}

struct ItemResult {
  Outcome o;
  bool invalid = false;
};

// One "commit" item into SaveArgs; false: the item is invalid (EINVAL for this item only).
bool saveArgs(const json& it, const std::string& data, const DriveInfo& d, const ApiKey& key,
              SaveArgs* a) {
  if (!it.contains("path") || !it["path"].is_string()) return false;
  a->path = it["path"].get<std::string>();
  if (!validPath(a->path, d.encrypted) || a->path == "/") return false;
  if (!optJsonI64(it, "mtime", &a->mtime) || !optJsonI64(it, "ctime", &a->ctime) ||
      !optJsonI64(it, "atime", &a->atime) || !optJsonI64(it, "ifVersion", &a->ifVersion)) {
    return false;
  }
  if (a->ifVersion && *a->ifVersion < 0) return false;
  std::optional<int64_t> mode;
  if (!optJsonI64(it, "mode", &mode)) return false;
  if (mode) {
    if (*mode < 0 || *mode > 07777) return false;
    a->mode = static_cast<uint32_t>(*mode);
  }
  std::optional<int64_t> ino;
  if (!optJsonI64(it, "ino", &ino)) return false;
  for (const char* b : {"merge", "replace"}) {
    auto f = it.find(b);
    if (f != it.end() && !f->is_boolean() && !f->is_null()) return false;
  }
  a->merge = it.value("merge", false);
  a->replace = it.value("replace", false);
  a->owner = key.id;
  // it is const, so f must exist before it is indexed; the batch loop tests for it before calling.
  // With len the contents are in the frame and data is their slice; without it, f lists pieces by
  // name and size.
  const json& f = it["f"];
  if (f.contains("len")) {
    a->inl = true;
    a->data = data;
    auto h = f.find("hash");
    // An encrypted drive keeps the client's hash, up to 128 characters, because the service sees
    // nothing but sealed bytes. On other drives a hash sent by the client is ignored and computed
    // from the data.
    if (d.encrypted && h != f.end() && h->is_string() && !h->get<std::string>().empty() &&
        h->get<std::string>().size() <= 128) {
      a->hash = h->get<std::string>();
    } else {
      a->hash = sha256Hex(data);
    }
    return true;
  }
  a->inl = false;
  int64_t size = 0;
  if (!f.contains("size") || !jsonI64(f["size"], &size) || size < 0) return false;
  if (!f.contains("chunks") || !f["chunks"].is_array()) return false;
  // The piece sizes must add up to size: pieces of 4096 and 100 go with 4196 and nothing else, and
  // an empty list goes with 0.
  int64_t sum = 0;
  for (const auto& c : f["chunks"]) {
    if (!c.is_array() || c.size() < 2 || !c[0].is_string()) return false;
    int64_t n;
    if (!jsonI64(c[1], &n) || n < 0) return false;
    std::string hex = chunkHex(c[0].get<std::string>(), d, key);
    if (hex.empty()) return false;
    a->chunks.emplace_back(hex, n);
    sum += n;
  }
  if (sum != size) return false;
  a->size = size;
  return true;
}

}  // namespace

// The last = splits the argument, so k1=work gives the key k1 for the drive work, and the key
// itself may contain =. Without one the drive is main. The key is not kept, just its SHA-256
// digest; the first 8 bytes, as 16 hex digits, become the id recorded as owner of new entries. out
// is untouched when the answer is false.
bool parseApiKey(const std::string& arg, ApiKey* out) {
  std::string k = arg, drive = "main";
  auto eq = arg.rfind('=');
  if (eq != std::string::npos) {
    k = arg.substr(0, eq);
    drive = arg.substr(eq + 1);
  }
  if (k.empty() || !validDriveName(drive)) return false;
  unsigned int n = 0;
  EVP_Digest(k.data(), k.size(), out->digest.data(), &n, EVP_sha256(), nullptr);
  out->id = hexOf(out->digest.data(), 8);
  out->drive = drive;
  out->bearer = isPersonalToken(k);
  return true;
}

// The callback captures this, so the object has to live as long as drives_ may report changes.
DriveApi::DriveApi(Drives& drives, FeedHub& hub, Faults& faults, RequestLog& log,
                   std::vector<ApiKey> keys)
    : drives_(drives), hub_(hub), faults_(faults), log_(log), keys_(std::move(keys)) {
  drives_.onChange([this](int64_t drive, const std::vector<Event>& ev) {
    std::vector<std::string> out;
    out.reserve(ev.size());
    // The id is read at the moment of the change. A change made outside a ClientScope, such as one
    // by an admin call, goes out with an empty c.
    for (const auto& e : ev) out.push_back(eventJson(e, tlsClient));
    hub_.publish(drive, out);
  });
}

// Has effects of its own, so it belongs once before run: the request is logged and a fault is
// taken for its operation, even when run then refuses the key.
Plan DriveApi::plan(const Request& r) {
  Plan p;
  if (r.path.rfind("/d/", 0) == 0) {
    // The search starts behind /d/: in /d/main/list the slash is at 7 and the operation is list. A
    // deeper path such as /d/main/list/x gives list/x, which is not in the set and becomes other.
    auto slash = r.path.find('/', 3);
    p.op = slash == std::string::npos ? "other" : r.path.substr(slash + 1);
    static const std::set<std::string> known = {
        "list", "stat", "read", "chunk", "write", "rmdir", "rm", "mv", "symlink", "attr",
        "mknod", "batch", "readmany", "tree", "watch"};
    if (!known.count(p.op)) p.op = "other";
  } else if (r.path == "/api/me") {
    p.op = "me";
  } else if (r.path == "/api/size") {
    p.op = "size";
  } else if (r.path == "/api/e2ee") {
    p.op = "e2ee";
  } else {
    p.op = "other";
  }
  log_.note(p.op, r.method, r.target, r.headers);
  p.fault = faults_.take(p.op);
  return p;
}

// Digests are compared, so the length of the presented key does not matter. The loop goes through
// all keys without stopping at a match, and CRYPTO_memcmp takes the same time wherever the bytes
// differ. The pointer returned leads into keys_ and is null when the request is refused.
const ApiKey* DriveApi::auth(const Request& r) const {
  std::string presented;
  bool bearer = false;
  std::string a = r.header("authorization");
  // More than 7 characters means that something follows the scheme. Any other Authorization value
  // is passed over and x-key is read in its place.
  if (a.size() > 7 && (a.compare(0, 7, "Bearer ") == 0 || a.compare(0, 7, "bearer ") == 0)) {
    presented = a.substr(7);
    bearer = true;
  } else {
    presented = r.header("x-key");
  }
  if (presented.empty()) return nullptr;
  unsigned char md[32];
  unsigned int n = 0;
  EVP_Digest(presented.data(), presented.size(), md, &n, EVP_sha256(), nullptr);
  const ApiKey* found = nullptr;
  for (const auto& k : keys_) {
    if (CRYPTO_memcmp(md, k.digest.data(), 32) == 0) found = &k;
  }
  // Each kind of key travels in its own header.
  if (found && found->bearer != bearer) return nullptr;
  return found;
}

// The key is checked before the fault, so a request without a valid key gets 401 even while a
// fault is set. Exceptions from the store end here as an error answer.
Response DriveApi::run(const Request& r, const Plan& p, FeedTicket* ticket) {
  const ApiKey* key = auth(r);
  if (!key) return Response::error(401, "EACCES");
  // A fault whose status is 0 does not answer the request; it stays in the plan for later steps,
  // such as the batch results.
  if (p.fault && p.fault->status) {
    json j = json::object();
    if (!p.fault->errnoName.empty()) j["errno"] = p.fault->errnoName;
    if (p.fault->retryAfter > 0) j["retry_after"] = p.fault->retryAfter;
    Response res = Response::json(p.fault->status, j);
    if (!p.fault->retryAfterHeader.empty()) {
      res.headers.emplace_back("Retry-After", p.fault->retryAfterHeader);
    }
    return res;
  }
  if (!r.queryOk) return bad();
  try {
    if (r.path.rfind("/d/", 0) == 0) return runDrive(r, p, *key, ticket);
    if (p.op != "other") return runApi(r, p, *key);
    return Response::error(404, "ENOENT");
  } catch (const SqlError& e) {
    logf("%s: sqlite: %v", p.op, e.text);
    // A full disk is told apart from other database errors, so that the client sees ENOSPC and not
    // a general EIO.
    return Response::error(e.diskFull() ? 507 : 500, e.diskFull() ? "ENOSPC" : "EIO");
  } catch (const std::exception& e) {
    logf("%s: %v", p.op, std::string(e.what()));
    return Response::error(500, "EIO");
  }
}

// Serves the three names that plan gives to /api paths. The drive comes from the query, and an
// absent value or - means the key's own.
Response DriveApi::runApi(const Request& r, const Plan& p, const ApiKey& key) {
  if (r.method != "GET") return Response::error(405, "EINVAL");
  std::string name = key.drive;
  if (const std::string* dq = r.q("drive"); dq && *dq != "-") name = *dq;
  if (!validDriveName(name)) return bad();
  auto d = drives_.drive(name);
  if (!d) return Response::error(500, "EIO");
  // Answers the key's own drive even when the query names another one.
  if (p.op == "me") return Response::json(200, {{"drive", key.drive}});
  if (p.op == "size") {
    auto [used, limit] = drives_.usage(*d);
    return Response::json(200, {{"storageBytes", used}, {"storageLimit", limit}});
  }
  // e2ee
  std::string fp = r.q("fp") ? *r.q("fp") : std::string();
  // envelope is null both without a fingerprint and for one the drive does not list, and server is
  // null on a drive that is not encrypted. The keys are present either way.
  json env = nullptr;
  if (!fp.empty() && d->envelopes.contains(fp)) env = d->envelopes[fp];
  json server = nullptr;
  if (d->encrypted) server = {{"holds", d->serverHolds}};
  return Response::json(200, {{"enabled", d->encrypted},
                              {"epoch", d->epoch},
                              {"envelope", env},
                              {"server", server}});
}

// The order matters: drive and operation, then the gate and the key number, then the body, then
// the operation itself. The blocks for watch, reading, chunk, write, readmany and batch all
// return, so the code after them deals with changes to a single entry.
Response DriveApi::runDrive(const Request& r, const Plan& p, const ApiKey& key,
                            FeedTicket* ticket) {
  auto slash = r.path.find('/', 3);
  if (slash == std::string::npos) return Response::error(404, "ENOENT");
  std::string name = r.path.substr(3, slash - 3);
  if (name == "-") name = key.drive;
  if (!validDriveName(name)) return bad();
  if (p.op == "other") return bad();
  auto dp = drives_.drive(name);
  if (!dp) return Response::error(500, "EIO");
  // Held to the answer: a re-key's switch waits for this request, and the number checked below
  // is the one in force while it runs. The feed lives on past its handshake and stays out.
  std::optional<EpochGate::Shared> gated;
  if (dp->encrypted && !r.header("x-e2ee").empty() && p.op != "watch") {
    gated.emplace(drives_.gate());
    // Read again under the gate: a switch may have ended between the first lookup and this point,
    // and the first copy would then hold the old epoch.
    dp = drives_.drive(name);
    if (!dp) return Response::error(500, "EIO");
  }
  const DriveInfo& d = *dp;

  if (d.encrypted) {
    std::string ep = r.header("x-e2ee");
    if (!ep.empty()) {
      int64_t n;
      if (!parseI64(ep, &n)) return bad();
      // With the drive at epoch 4, a client that sends 3 still works with a former key and gets
      // 409; 4 or higher goes on.
      if (n < d.epoch) return Response::error(409, "EE2EEKEY");
    } else if (p.op != "stat" && p.op != "list" && p.op != "read" && p.op != "tree" && p.op != "watch" &&
               p.op != "readmany" && !(p.op == "chunk" && r.method == "GET")) {
      // A client without the drive key would store clear names and contents on a drive whose
      // devices expect ciphertext; this service holds no key to seal them for it.
      return Response::error(403, "EACCES");
    }
  }
  std::string client = r.header("x-client");
  // An unusable id does not fail the request; its events just carry an empty c.
  if (!validClient(client)) client.clear();
  ClientScope scope(client);

  const std::string& op = p.op;
  auto method = [&](const char* m) { return r.method == m; };

  // Answered before the body is looked at. The status 101 and the ticket are the whole result, so
  // ticket must not be null for this operation.
  if (op == "watch") {
    if (!method("GET")) return Response::error(405, "EINVAL");
    if (hub_.refusing) return Response::error(503, "EAGAIN");
    ticket->drive = d.id;
    ticket->batch = r.q("batch") && *r.q("batch") == "1";
    Response ok;
    ok.status = 101;
    return ok;
  }

  // The body, inflated when the client compressed it.
  size_t limit = (op == "batch" || op == "chunk" || op == "write") ? kMaxBody : kMaxSmallBody;
  std::string inflated;
  // Points at the bytes to use, as sent or inflated. r.bodySha256 belongs to r.body alone, so the
  // code below compares body with &r.body before relying on it.
  const std::string* body = &r.body;
  if (r.header("x-gz") == "1") {
    if (!gunzip(r.body, limit, &inflated)) return bad();
    body = &inflated;
  }
  if (body->size() > limit) return bad();

  const std::string* pathQ = r.q("path");
  // Fails on a missing path as well as on a bad one, and leaves out alone in both cases.
  auto needPath = [&](std::string* out) {
    if (!pathQ || !validPath(*pathQ, d.encrypted)) return false;
    *out = *pathQ;
    return true;
  };
  std::string path;

  if (op == "stat" || op == "list" || op == "read" || op == "tree") {
    if (!method("GET")) return Response::error(405, "EINVAL");
    if (!needPath(&path)) return bad();
    if (op == "stat") {
      Outcome o = drives_.stat(d, path);
      if (!o.ok()) return failure(o, d);
      return Response::json(200, metaJson(o.e, d, key, false, false));
    }
    if (op == "list") {
      // A limit below 1 is refused, but one above listPageMax is quietly lowered. A client must
      // therefore go by next to see whether more follows, and not by the number of entries.
      int64_t lim = 1000;
      if (const std::string* l = r.q("limit")) {
        if (!parseI64(*l, &lim) || lim < 1) return bad();
      }
      lim = std::min<int64_t>(lim, listPageMax);
      std::string cursor = r.q("cursor") ? *r.q("cursor") : std::string();
      bool withData = r.q("data") && *r.q("data") == "1";
      std::vector<Entry> entries;
      std::string next;
      Outcome o = drives_.list(d, path, cursor, static_cast<int>(lim), &entries, &next);
      if (!o.ok()) return failure(o, d);
      json arr = json::array();
      for (const auto& e : entries) arr.push_back(metaJson(e, d, key, withData, false));
      return Response::json(200, {{"entries", std::move(arr)}, {"next", next}});
    }
    if (op == "tree") {
      int64_t lim = 10000;
      if (const std::string* l = r.q("limit")) {
        if (!parseI64(*l, &lim) || lim < 1) return bad();
      }
      lim = std::min<int64_t>(lim, treePageMax);
      // after is a JSON array of two strings, the way next is sent as an array of strings; an
      // empty array or an empty value starts from the beginning. Text that does not parse is not
      // an array and is refused.
      std::optional<std::pair<std::string, std::string>> after;
      if (const std::string* a = r.q("after"); a && !a->empty()) {
        json j = json::parse(*a, nullptr, false);
        if (!j.is_array()) return bad();
        if (!j.empty()) {
          if (j.size() != 2 || !j[0].is_string() || !j[1].is_string()) return bad();
          after = std::make_pair(j[0].get<std::string>(), j[1].get<std::string>());
        }
      }
      std::vector<Entry> entries;
      std::vector<std::string> next;
      Outcome o = drives_.tree(d, path, after, static_cast<int>(lim), &entries, &next);
      if (!o.ok()) return failure(o, d);
      json arr = json::array();
      for (const auto& e : entries) arr.push_back(metaJson(e, d, key, true, true));
      return Response::json(200, {{"entries", std::move(arr)}, {"next", next}});
    }
    // read
    bool inlineOnly = r.q("inlineOnly") && *r.q("inlineOnly") == "1";
    std::string content;
    Outcome o = drives_.read(d, path, inlineOnly, kMaxReadBytes, &content);
    if (!o.ok()) return failure(o, d);
    Response res;
    res.contentType = "application/octet-stream";
    res.body = std::move(content);
    // The body is the raw contents, so the metadata travels in a header. dump escapes everything
    // outside ASCII here, unlike in eventJson, to keep the header plain.
    res.headers.emplace_back(
        "x-meta", metaJson(o.e, d, key, false, false).dump(-1, ' ', true, kReplace));
    return res;
  }

  if (op == "chunk") {
    if (method("GET")) {
      const std::string* k = r.q("k");
      if (!k) return bad();
      std::string hex = chunkHex(*k, d, key);
      if (hex.empty()) {
        // chunkHex gives the empty string for two reasons, told apart here: a well-formed name
        // from another drive is 404, anything else is 400.
        if (k->rfind("/c/") != std::string::npos && isHex64(k->substr(k->rfind("/c/") + 3))) {
          return Response::error(404, "ENOENT");  // a key of another drive
        }
        return bad();
      }
      int64_t size = drives_.chunkFiles().size(d.id, hex);
      if (size < 0) return Response::error(404, "ENOENT");
      std::optional<int64_t> off, len;
      if (!optI64(r, "off", &off) || !optI64(r, "len", &len)) return bad();
      Response res;
      res.contentType = "application/octet-stream";
      // off defaults to 0 and len to the rest. On a piece of 1500 bytes, off=1000 with len=900 is
      // cut to 500; off=1500 gives an empty body, and off=1501 is refused.
      if (off || len) {
        int64_t o = off.value_or(0), n = len.value_or(size - o);
        if (o < 0 || n < 0 || o > size) return bad();
        n = std::min(n, size - o);
        if (Error e = drives_.chunkFiles().read(d.id, hex, static_cast<uint64_t>(o),
                                                static_cast<uint64_t>(n), &res.body)) {
          return readFailure(hex, e);
        }
        return res;
      }
      // Compression has to be asked for in the query and also allowed by the Accept-Encoding
      // header.
      bool gz = r.q("gz") && *r.q("gz") == "1" &&
                r.header("accept-encoding").find("gzip") != std::string::npos;
      if (gz) {
        std::string raw;
        if (Error e = drives_.chunkFiles().read(d.id, hex, 0, static_cast<uint64_t>(size),
                                                &raw)) {
          return readFailure(hex, e);
        }
        // When compression does not make the piece smaller, the raw bytes are sent without the
        // header.
        if (gzipIfSmaller(raw, &res.body)) {
          res.headers.emplace_back("Content-Encoding", "gzip");
        } else {
          res.body = std::move(raw);
        }
        return res;
      }
      // Read whole: one large write beats the file body's small reads and writes.
      if (Error e = drives_.chunkFiles().read(d.id, hex, 0, static_cast<uint64_t>(size),
                                              &res.body)) {
        return readFailure(hex, e);
      }
      return res;
    }
    if (method("PUT")) {
      std::string hex;
      std::string keyName;
      if (d.encrypted) {
        // Sealed bytes: the client names the piece; the service cannot check the name.
        const std::string* k = r.q("k");
        if (!k) return bad();
        hex = chunkHex(*k, d, key);
        if (hex.empty()) return bad();
        keyName = *k;
      } else {
        // Hashed as it arrived, or else while written, so the bytes are read from memory once;
        // a write that fails (a full disk) still lets a chunk the drive holds succeed below.
        const bool hashed = body == &r.body && !r.bodySha256.empty();
        auto st = hashed ? drives_.chunkFiles().stage(d.id, r.bodySha256, *body)
                         : drives_.chunkFiles().stageHashing(d.id, *body);
        if (st) {
          const std::string* k = r.q("k");
          // k is optional here, but when present it must name this drive and the hash of these
          // bytes. The staged file has to be discarded at this point, because putStaged is never
          // reached.
          if (k && chunkHex(*k, d, key) != st->hex) {
            drives_.chunkFiles().discard(*st);
            return bad();
          }
          bool stored = false;
          Outcome o = drives_.putStaged(d, *st, static_cast<int64_t>(body->size()), &stored);
          if (!o.ok()) return failure(o, d);
          return Response::json(200, {{"key", d.name + "/c/" + st->hex}, {"stored", stored}});
        }
        // Reached when staging failed, so the check of k against the contents has to be made again
        // on this path.
        hex = hashed ? r.bodySha256 : sha256Hex(*body);
        if (const std::string* k = r.q("k"); k && chunkHex(*k, d, key) != hex) return bad();
        keyName = d.name + "/c/" + hex;
      }
      bool stored = false;
      Outcome o = drives_.putChunk(d, hex, *body, &stored);
      if (!o.ok()) return failure(o, d);
      return Response::json(200, {{"key", keyName}, {"stored", stored}});
    }
    return Response::error(405, "EINVAL");
  }

  if (op == "write") {
    if (!method("PUT")) return Response::error(405, "EINVAL");
    if (!needPath(&path) || path == "/") return bad();
    SaveArgs a;
    a.path = path;
    if (!optI64(r, "ifVersion", &a.ifVersion) || !optI64(r, "mtime", &a.mtime) ||
        !optMode(r, &a.mode)) {
      return bad();
    }
    if (a.ifVersion && *a.ifVersion < 0) return bad();
    a.inl = true;
    a.data = *body;
    const std::string* h = r.q("hash");
    // The same rule as in saveArgs: an encrypted drive alone keeps the client's hash. Elsewhere
    // the hash taken on arrival is reused unless the body was inflated, because it would then
    // describe the compressed bytes.
    if (d.encrypted && h && !h->empty() && h->size() <= 128) {
      a.hash = *h;
    } else {
      a.hash = body == &r.body && !r.bodySha256.empty() ? r.bodySha256 : sha256Hex(*body);
    }
    a.owner = key.id;
    Outcome o = drives_.save(d, a);
    if (!o.ok()) return failure(o, d);
    return Response::json(200, outcomeMeta(o, d, key));
  }

  if (op == "readmany") {
    if (!method("POST")) return Response::error(405, "EINVAL");
    json j = json::parse(*body, nullptr, false);
    if (!j.is_object() || !j.contains("paths") || !j["paths"].is_array() ||
        j["paths"].size() > 1000) {
      return bad();
    }
    std::vector<std::string> paths;
    // One invalid path refuses the whole request before a file is read.
    for (const auto& x : j["paths"]) {
      if (!x.is_string() || !validPath(x.get<std::string>(), d.encrypted)) return bad();
      paths.push_back(x.get<std::string>());
    }
    std::vector<Entry> files;
    drives_.readMany(d, paths, 4 << 20, &files);
    json arr = json::array();
    for (const auto& e : files) {
      // Each file is sent with its path, so a client can match the answer by name and need not
      // count on the order.
      arr.push_back({{"path", e.path()}, {"hash", e.hash}, {"data", base64Encode(e.data)}});
    }
    return Response::json(200, {{"files", std::move(arr)}});
  }

  if (op == "batch") {
    if (!method("POST")) return Response::error(405, "EINVAL");
    const std::string& b = *body;
    // The frame is a header length in four bytes, highest first, then the JSON header, then the
    // items' contents back to back. The bytes 00 00 01 2c announce a header of 300 bytes.
    if (b.size() < 4) return bad();
    uint32_t hl = (static_cast<uint32_t>(static_cast<unsigned char>(b[0])) << 24) |
                  (static_cast<uint32_t>(static_cast<unsigned char>(b[1])) << 16) |
                  (static_cast<uint32_t>(static_cast<unsigned char>(b[2])) << 8) |
                  static_cast<uint32_t>(static_cast<unsigned char>(b[3]));
    // The size is at least 4 here, so the subtraction cannot wrap.
    if (hl > b.size() - 4) return bad();
    json hdr = json::parse(b.begin() + 4, b.begin() + 4 + hl, nullptr, false);
    if (!hdr.is_object() || !hdr.contains("items") || !hdr["items"].is_array() ||
        hdr["items"].size() > 1000) {
      return bad();
    }
    // The whole frame is checked before anything is applied.
    std::vector<std::pair<size_t, size_t>> slices;
    // With a header of 300 bytes the contents start at 304. Items with len 10 and 5 get the slices
    // (304, 10) and (314, 5), and the frame must end at 319. An item without len gets an empty
    // slice.
    size_t cursor = 4 + hl;
    for (const auto& it : hdr["items"]) {
      if (!it.is_object() || !it.contains("op") || !it["op"].is_string()) return bad();
      size_t n = 0;
      if (it.contains("f")) {
        const json& f = it["f"];
        if (!f.is_object()) return bad();
        if (f.contains("len")) {
          int64_t l;
          // Each length is held against what is left before it is added, so cursor never passes
          // the end and the subtraction cannot wrap.
          if (!jsonI64(f["len"], &l) || l < 0 || static_cast<uint64_t>(l) > b.size() - cursor) {
            return bad();
          }
          n = static_cast<size_t>(l);
        }
      }
      slices.emplace_back(cursor, n);
      cursor += n;
    }
    // Bytes left over mean that the lengths do not describe this frame, so nothing of it is
    // applied.
    if (cursor != b.size()) return bad();

    json results = json::array();
    size_t i = 0;
    for (const auto& it : hdr["items"]) {
      // slices has one element per item in the same order, including items without contents, so i
      // has to advance on every pass.
      auto [at, n] = slices[i++];
      std::string iop = it["op"].get<std::string>();
      Outcome o;
      // Items run in their own transactions: one that fails leaves the others' results.
      try {
        if (iop == "mkdir") {
          std::optional<int64_t> mode, ino;
          std::string ipath = it.contains("path") && it["path"].is_string()
                                  ? it["path"].get<std::string>()
                                  : std::string();
          if (!validPath(ipath, d.encrypted) || ipath == "/" || !optJsonI64(it, "mode", &mode) ||
              !optJsonI64(it, "ino", &ino) || (mode && (*mode < 0 || *mode > 07777))) {
            o = Outcome::fail(400, "EINVAL");
          } else {
            std::optional<uint32_t> m;
            if (mode) m = static_cast<uint32_t>(*mode);
            o = drives_.mkdir(d, ipath, m, key.id);
          }
        } else if (iop == "commit" && it.contains("f")) {
          SaveArgs a;
          if (!saveArgs(it, b.substr(at, n), d, key, &a)) {
            o = Outcome::fail(400, "EINVAL");
          } else {
            o = drives_.save(d, a);
          }
        } else {
          o = Outcome::fail(400, "EINVAL");
        }
      } catch (const SqlError& e) {
        logf("batch %s: sqlite: %v", iop, e.text);
        // The error becomes this item's status, and the loop goes on with the next one.
        o = e.diskFull() ? Outcome::fail(507, "ENOSPC") : Outcome::fail(500, "EIO");
      }
      json res;
      if (o.ok()) {
        // The request as a whole answers 200 once the frame is accepted. Whether an item succeeded
        // is told by its own status, in the order of the items.
        res = outcomeMeta(o, d, key);
        res["status"] = 200;
      } else {
        res = {{"status", o.status}, {"errno", o.err}};
        if (!o.missing.empty()) {
          json miss = json::array();
          for (const auto& h : o.missing) miss.push_back(d.name + "/c/" + h);
          res["missing"] = miss;
        }
      }
      results.push_back(std::move(res));
    }
    // The items have all been run by now; the fault just hides the last result, so the client sees
    // one fewer than it sent.
    if (p.fault && p.fault->resultsShort && !results.empty()) results.erase(results.size() - 1);
    return Response::json(200, {{"results", std::move(results)}});
  }

  // The remaining operations change one entry and take their arguments from the query.
  if (!method("POST")) return Response::error(405, "EINVAL");
  // Every operation from here on needs a path. The optional values are parsed for all of them, so
  // a malformed mtime refuses even an rm that would not use it.
  if (!needPath(&path)) return bad();
  std::optional<int64_t> mtime, ctime, atime, ino;
  std::optional<uint32_t> mode;
  if (!optI64(r, "mtime", &mtime) || !optI64(r, "ctime", &ctime) ||
      !optI64(r, "atime", &atime) || !optI64(r, "ino", &ino) || !optMode(r, &mode)) {
    return bad();
  }
  Outcome o;
  if (op == "rm" || op == "rmdir") {
    o = drives_.rm(d, path, op == "rmdir");
  } else if (op == "mv") {
    const std::string* to = r.q("to");
    if (!to || !validPath(*to, d.encrypted)) return bad();
    o = drives_.mv(d, path, *to, ctime);
  } else if (op == "symlink") {
    const std::string* target = r.q("target");
    // The target does not go through validPath, so it may be relative. Just emptiness, length and
    // a NUL byte are checked, with a limit of its own for encrypted drives.
    if (path == "/" || !target || target->empty() ||
        target->size() > (d.encrypted ? kMaxPathEncrypted : kMaxPath) ||
        target->find('\0') != std::string::npos) {
      return bad();
    }
    o = drives_.symlink(d, path, *target, mtime, ctime, key.id);
  } else if (op == "attr") {
    o = drives_.attr(d, path, mode, mtime, atime, ctime);
  } else if (op == "mknod") {
    const std::string* kind = r.q("kind");
    int64_t rdev = 0;
    // Other kinds are refused here, since files, directories and links have operations of their
    // own. rdev stays 0 when the query leaves it out.
    if (path == "/" || !kind || !(*kind == "p" || *kind == "s" || *kind == "c" || *kind == "b")) {
      return bad();
    }
    if (const std::string* rd = r.q("rdev"); rd && !parseI64(*rd, &rdev)) return bad();
    o = drives_.mknod(d, path, *kind, mode, rdev, key.id);
  } else {
    return bad();
  }
  if (!o.ok()) return failure(o, d);
  return Response::json(200, metaJson(o.e, d, key, false, false));
}

}  // namespace lv::localdrive
