#include "tools/localdrive/admin.h"

#include "base/log.h"
#include "base/strings.h"
#include "tools/localdrive/paths.h"

namespace lv::localdrive {
namespace {

using json = nlohmann::json;

Response bad(const std::string& why) { return Response::json(400, {{"error", why}}); }
Response ok() { return Response::json(200, json::object()); }

}  // namespace

Response Admin::handle(const Request& r) {
  const std::string& p = r.path;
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
      // Enough to show a client without bounds; not enough to hurt the service itself.
      if (f.answerBytes < 0 || f.answerBytes > (int64_t(1) << 30) || f.headerBytes < 0 ||
          f.headerBytes > (int64_t(64) << 20)) {
        return bad("bad answer_bytes or header_bytes");
      }
      if (f.status != 0 && (f.status < 200 || f.status > 599)) return bad("bad status");
      faults_.set(body["op"].get<std::string>(), f);
      return ok();
    }
    if (p == "/_admin/requests" && r.method == "GET") {
      bool reset = r.q("reset") && *r.q("reset") == "1";
      return Response::json(200, log_.snapshot(reset));
    }
    if (p == "/_admin/feed" && r.method == "POST") {
      std::string a = body.value("action", std::string());
      if (a == "drop") {
        hub_.dropAll();
      } else if (a == "silence") {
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
    if (p.rfind("/_admin/e2ee/", 0) == 0) {
      std::string rest = p.substr(13);
      bool rekey = false;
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
        json s = {{"enabled", body.value("enabled", false)},
                  {"epoch", body.value("epoch", int64_t{0})},
                  {"server_holds", body.value("server_holds", false)},
                  {"envelopes", body.contains("envelopes") && body["envelopes"].is_object()
                                    ? body["envelopes"]
                                    : json::object()}};
        if (Error e = drives_.setE2ee(rest, s)) return Response::json(500, {{"error", e.text()}});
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
    return bad(e.what());
  }
  return Response::json(404, {{"error", "no such admin call"}});
}

}  // namespace lv::localdrive
