/*
 * Answers the control requests under /_admin/ by testing the path and method one after another,
 * checking the JSON body and passing the work to the drives, the fault table, the request log or
 * the feed hub, which the object holds by reference. Key-change calls,
 * /_admin/e2ee/<drive>/<what>, branch off before the body is parsed, because a piece arrives there
 * as raw bytes. A key change comes in steps: stage calls gather moves per drive in staged_, then
 * commit applies them together, clears them and publishes a rekey event. A request that matches
 * nothing gets a 404.
 */
#include "tools/localdrive/admin.h"

#include <openssl/evp.h>

#include <cctype>
#include <cerrno>

#include "base/base64.h"
#include "base/log.h"
#include "base/strings.h"
#include "tools/localdrive/paths.h"

namespace lv::localdrive {
namespace {

using json = nlohmann::json;

Response bad(const std::string& why) { return Response::json(400, {{"error", why}}); }
Response ok() { return Response::json(200, json::object()); }

// Absent settings get defaults, so {} means not enabled, epoch 0 and no envelopes. A field whose
// type does not convert makes value() throw, which the callers answer with 400, while envelopes of
// a wrong type are replaced by an empty object.
json settingsOf(const json& body) {
  return {{"enabled", body.value("enabled", false)},
          {"epoch", body.value("epoch", int64_t{0})},
          {"server_holds", body.value("server_holds", false)},
          {"envelopes", body.contains("envelopes") && body["envelopes"].is_object() ? body["envelopes"]
                                                                                    : json::object()}};
}

json piecesJson(const Pieces& p) {
  // Starting from an array makes an entry without pieces give [] and not null. A braced pair is
  // appended as [hash, size], the shape that the stage call reads back with at(0) and at(1).
  json a = json::array();
  for (const auto& [h, n] : p) a.push_back({h, n});
  return a;
}

// Takes the query pointer as it comes, so a missing value is refused like a malformed one.
bool hexKey(const std::string* h) {
  if (!h || h->size() != 64) return false;
  for (char c : *h) {
    // isxdigit also accepts A to F, hence the second test. The casts are needed because a negative
    // char is not a valid argument for these functions.
    if (!std::isxdigit(static_cast<unsigned char>(c)) || std::isupper(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

}  // namespace

// Serves one step of a drive's key change, chosen by what. The chunk branch returns in all cases,
// so the JSON parsing further down never meets piece bytes. Missing or mistyped fields throw from
// at, get or stoll; handle catches that and answers 400, or 500 for an SqlError.
Response Admin::rekey(const Request& r, const std::string& drive, const std::string& what) {
  auto d = drives_.drive(drive);
  if (!d) return Response::json(500, {{"error", "drive"}});
  if (what == "chunk") {
    const std::string* h = r.q("h");
    if (!hexKey(h)) return bad("h: 64 lowercase hex digits");
    if (r.method == "GET") {
      // With probe in the query just the size is answered, so the caller learns whether a piece is
      // there without fetching it.
      if (r.q("probe")) {
        int64_t n = drives_.chunkSize(*d, *h);
        return n < 0 ? Response::error(404, "ENOENT") : Response::json(200, {{"size", n}});
      }
      Response res;
      if (Error e = drives_.readChunk(*d, *h, &res.body)) {
        return e.errnum() == ENOENT ? Response::error(404, "ENOENT") : Response::json(500, {{"error", e.text()}});
      }
      res.contentType = "application/octet-stream";
      return res;
    }
    if (r.method == "PUT") {
      bool stored = false;
      Outcome o = drives_.putChunk(*d, *h, r.body, &stored);
      if (!o.ok()) return Response::error(o.status, o.err);
      return Response::json(200, {{"stored", stored}});
    }
    return bad("GET or PUT");
  }
  // Parsing with exceptions off yields a discarded value on bad input, and is_object refuses it
  // along with arrays and plain values. An empty body counts as {}, so a GET of entries needs
  // none.
  json body = r.body.empty() ? json::object() : json::parse(r.body, nullptr, false);
  if (!body.is_object()) return bad("body is not a JSON object");
  if (what == "entries" && r.method == "GET") {
    int64_t after = 0;
    if (const std::string* a = r.q("after")) after = std::stoll(*a);
    json out = json::array();
    // Handed back as next, which the caller sends as after to get the following page. An empty
    // page leaves it at 0.
    int64_t last = 0;
    auto page = drives_.entriesAfter(*d, after, 1000, 8 << 20);
    for (const Entry& e : page) {
      // Set before the filter on purpose: a page made up wholly of skipped entries must still move
      // next forward, or the caller would be given 0 although more entries may follow.
      last = e.id;
      if (e.name.empty() || underRekeyMarker(e)) continue;
      out.push_back({{"id", e.id}, {"parent", e.parent}, {"name", e.name}, {"kind", e.kind},
                     {"version", e.version}, {"hash", e.hash}, {"inline", e.inl},
                     {"chunks", piecesJson(e.chunks)}, {"data", base64Encode(e.data)}});
    }
    return Response::json(200, {{"epoch", d->epoch}, {"entries", out}, {"next", last}});
  }
  if (what == "stage" && r.method == "POST") {
    if (!body.contains("items") || !body["items"].is_array()) return bad("\"items\" missing");
    // Items collect here first, so a bad item halfway through returns or throws with staged_
    // untouched. When an id occurs twice, the later item wins.
    std::map<int64_t, RekeyMove> got;
    for (const json& it : body["items"]) {
      RekeyMove m;
      m.id = it.at("id").get<int64_t>();
      m.version = it.at("version").get<int64_t>();
      m.parent = it.at("parent").get<std::string>();
      m.name = it.at("name").get<std::string>();
      m.keep = it.value("keep", false);
      m.drop = it.value("drop", false);
      m.toParent = it.value("to_parent", std::string());
      m.toName = it.value("to_name", std::string());
      m.hash = it.value("hash", std::string());
      auto data = base64Decode(it.value("data", std::string()));
      if (!data) return bad("data: not Base64");
      m.data = std::move(*data);
      if (auto c = it.find("chunks"); c != it.end() && c->is_array()) {
        for (const json& p : *c) m.chunks.emplace_back(p.at(0).get<std::string>(), p.at(1).get<int64_t>());
      }
      // A destination is required for a real move alone; items marked keep or drop may leave out
      // to_parent and to_name.
      if (!m.keep && !m.drop && (!validPath(joinPath(m.toParent, m.toName), true) || m.toName.empty())) {
        return bad("bad destination");
      }
      got[m.id] = std::move(m);
    }
    // Adds to what earlier calls staged for this drive, so a large change can be sent in several
    // requests. An id staged before is replaced by its newer move.
    std::lock_guard<std::mutex> lk(stageMu_);
    for (auto& [id, m] : got) staged_[d->id][id] = std::move(m);
    return ok();
  }
  if (what == "commit" && r.method == "POST") {
    if (!body.contains("settings") || !body["settings"].is_object()) return bad("\"settings\" missing");
    std::map<int64_t, RekeyMove> moves;
    {
      // The moves are copied so that the lock is not held while applyRekey runs. They stay in
      // staged_ until it has succeeded, so a failed commit can be tried again without staging
      // everything anew.
      std::lock_guard<std::mutex> lk(stageMu_);
      moves = staged_[d->id];
    }
    std::vector<int64_t> stale;
    Outcome o = drives_.applyRekey(*d, moves, settingsOf(body["settings"]), &stale);
    if (!o.ok()) return Response::json(o.status, {{"errno", o.err}, {"stale", stale}});
    {
      std::lock_guard<std::mutex> lk(stageMu_);
      staged_.erase(d->id);
    }
    // d was read before the switch and still carries the old epoch, so the marker is removed
    // through a fresh lookup. A failure here is ignored, as the new state is already in place.
    if (auto fresh = drives_.drive(drive)) (void)drives_.rm(*fresh, kRekeyMarker, false);
    hub_.publish(d->id, {json{{"type", "rekey"}, {"path", "/"}, {"c", ""}}.dump()});
    return ok();
  }
  if (what == "progress" && r.method == "PUT") {
    // The progress report is kept as a file at the marker path and goes through the same save as
    // an upload; a successful commit removes it.
    SaveArgs a;
    a.path = kRekeyMarker;
    a.data = body.dump();
    unsigned char md[32];
    unsigned int n = 0;
    // The hash covers a.data, the text that is stored, and not r.body: dump may change spacing and
    // key order.
    EVP_Digest(a.data.data(), a.data.size(), md, &n, EVP_sha256(), nullptr);
    static const char* hx = "0123456789abcdef";
    for (unsigned char c : md) a.hash += {hx[c >> 4], hx[c & 15]};
    Outcome o = drives_.save(*d, a);
    if (!o.ok()) return Response::error(o.status, o.err);
    return ok();
  }
  return Response::json(404, {{"error", "no such admin call"}});
}

// Each test in the chain below pairs a path with a method, so a known path with the wrong method
// falls through to the final 404.
Response Admin::handle(const Request& r) {
  const std::string& p = r.path;
  if (p.rfind("/_admin/e2ee/", 0) == 0) {
    // "/_admin/e2ee/<drive>/<what>" for the keys tool; its pieces travel as raw bytes.
    std::string rest = p.substr(13);
    auto slash = rest.find('/');
    // For /_admin/e2ee/main/commit, rest is main/commit, which gives the drive main and the step
    // commit. A rest of main alone or main/rekey is left for the JSON calls below.
    if (slash != std::string::npos && rest.substr(slash + 1) != "rekey") {
      std::string drive = rest.substr(0, slash), what = rest.substr(slash + 1);
      if (!validDriveName(drive)) return bad("bad drive");
      try {
        return rekey(r, drive, what);
      } catch (const SqlError& e) {
        return Response::json(500, {{"error", "sqlite: " + e.text}});
      } catch (const std::exception& e) {
        return bad(e.what());
      }
    }
  }
  json body;
  if (!r.body.empty()) {
    body = json::parse(r.body, nullptr, false);
    if (body.is_discarded() || !body.is_object()) return bad("body is not a JSON object");
  } else {
    body = json::object();
  }
  try {
    if (p == "/_admin/fault" && r.method == "DELETE") {
      faults_.clear();
      return ok();
    }
    if (p == "/_admin/fault" && r.method == "POST") {
      if (!body.contains("op") || !body["op"].is_string()) return bad("\"op\" missing");
      Fault f;
      f.status = body.value("status", 0);
      f.errnoName = body.value("errno", std::string());
      f.count = body.value("count", 1);
      f.retryAfter = body.value("retry_after", 0.0);
      f.retryAfterHeader = body.value("retry_after_header", std::string());
      f.delayMs = body.value("delay_ms", 0);
      f.resultsShort = body.value("results_short", false);
      if (auto b = body.find("answer_body"); b != body.end() && b->is_string()) {
        f.answerBody = b->get<std::string>();
      }
      f.answerBytes = body.value("answer_bytes", int64_t(0));
      f.headerBytes = body.value("header_bytes", int64_t(0));
      f.answerGzip = body.value("answer_gzip", false);
      // Enough to show a client without bounds; not enough to hurt the service itself.
      if (f.answerBytes < 0 || f.answerBytes > (int64_t(1) << 30) || f.headerBytes < 0 ||
          f.headerBytes > (int64_t(64) << 20)) {
        return bad("bad answer_bytes or header_bytes");
      }
      // 0 is let through because DriveApi::run forces an answer for a non-zero status only; a
      // fault with status 0 can still shorten the results of a batch.
      if (f.status != 0 && (f.status < 200 || f.status > 599)) return bad("bad status");
      faults_.set(body["op"].get<std::string>(), f);
      return ok();
    }
    if (p == "/_admin/requests" && r.method == "GET") {
      // Just the value 1 resets; reset=true reads the log without clearing it.
      bool reset = r.q("reset") && *r.q("reset") == "1";
      return Response::json(200, log_.snapshot(reset));
    }
    if (p == "/_admin/feed" && r.method == "POST") {
      std::string a = body.value("action", std::string());
      if (a == "drop") {
        hub_.dropAll();
      } else if (a == "silence") {
        // silence and refuse stay in force until resume, which lifts both. While refusing is set,
        // DriveApi answers watch requests with 503.
        hub_.silent = true;
      } else if (a == "refuse") {
        hub_.refusing = true;
      } else if (a == "resume") {
        hub_.silent = false;
        hub_.refusing = false;
      } else if (a == "event") {
        std::string name = body.value("drive", std::string("main"));
        if (!validDriveName(name)) return bad("bad drive");
        auto d = drives_.drive(name);
        if (!d) return Response::json(500, {{"error", "drive"}});
        // body is not const, so a missing event is added as null and ends in the 400 below. An
        // array gives one message per element, an object gives a single one.
        const json& ev = body["event"];
        std::vector<std::string> out;
        if (ev.is_array()) {
          for (const auto& e : ev) out.push_back(e.dump());
        } else if (ev.is_object()) {
          out.push_back(ev.dump());
        } else {
          return bad("\"event\" must be an object or array");
        }
        hub_.publish(d->id, out);
      } else {
        return bad("unknown action");
      }
      return ok();
    }
    // Two shapes arrive here, since deeper paths were taken above: PUT on <drive> stores its
    // settings, and POST on <drive>/rekey announces a key change without altering an entry.
    if (p.rfind("/_admin/e2ee/", 0) == 0) {
      std::string rest = p.substr(13);
      bool rekey = false;
      // The length test keeps a name in front of the suffix: main/rekey has 10 characters and is
      // cut to the 4 of main.
      if (rest.size() > 6 && endsWith(rest, "/rekey")) {
        rest.resize(rest.size() - 6);
        rekey = true;
      }
      if (!validDriveName(rest)) return bad("bad drive");
      if (rekey && r.method == "POST") {
        auto d = drives_.drive(rest);
        if (!d) return Response::json(500, {{"error", "drive"}});
        hub_.publish(d->id, {json{{"type", "rekey"}, {"path", "/"}, {"c", ""}}.dump()});
        return ok();
      }
      if (!rekey && r.method == "PUT") {
        if (Error e = drives_.setE2ee(rest, settingsOf(body))) return Response::json(500, {{"error", e.text()}});
        return ok();
      }
    }
    if (p == "/_admin/force" && r.method == "POST") {
      std::string name = body.value("drive", std::string("main"));
      std::string path = body.value("path", std::string());
      std::string answer = body.value("answer", std::string());
      if (!validDriveName(name) || !validPath(path, true)) return bad("bad drive or path");
      if (answer != "merged" && answer != "overwrote") return bad("answer: merged or overwrote");
      auto d = drives_.drive(name);
      if (!d) return Response::json(500, {{"error", "drive"}});
      drives_.forceNext(d->id, path, answer);
      return ok();
    }
    if (p.rfind("/_admin/quota/", 0) == 0 && r.method == "PUT") {
      std::string name = p.substr(14);
      // The type is tested first because get would quietly turn a limit of 1.5 into 1.
      if (!validDriveName(name) || !body.contains("limit") ||
          !body["limit"].is_number_integer()) {
        return bad("bad drive or limit");
      }
      if (Error e = drives_.setQuota(name, body["limit"].get<int64_t>())) {
        return Response::json(500, {{"error", e.text()}});
      }
      return ok();
    }
    if (p == "/_admin/" && r.method == "GET") {
      return Response::json(200, {{"feeds", hub_.connections()},
                                  {"silent", hub_.silent.load()},
                                  {"refusing", hub_.refusing.load()}});
    }
  } catch (const json::exception& e) {
    // Reached when a field is present with a type that does not convert, such as a count given as
    // a string.
    return bad(e.what());
  }
  return Response::json(404, {{"error", "no such admin call"}});
}

}  // namespace lv::localdrive
