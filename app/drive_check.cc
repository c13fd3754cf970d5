#include "app/drive_check.h"

#include <nlohmann/json.hpp>

#include "app/drive_messages.h"
#include "base/format.h"
#include "base/log.h"
#include "drive/api.h"
#include "drive/query.h"

namespace lv {

namespace {

bool jsonObject(const HttpResponse& r) {
  // With exceptions turned off, a body that is not JSON parses to a discarded value, which is no
  // object.
  auto j = nlohmann::json::parse(r.body, nullptr, false);
  return j.is_object();
}

// Trouble of the service itself: it is there, and the request may work later.
bool serviceTrouble(int status) {
  return status == 409 || status == 423 || status == 429 || status >= 500;
}

// A front end (proxy, load balancer) at the address whose service behind it is down or slow:
// its page is its own, not the drive's JSON.
bool frontWithoutService(int status) { return status == 502 || status == 503 || status == 504; }

}  // namespace

Error judgeDrive(const std::string& url, const std::string& drive, const driveAnswers& a) {
  // Not reached: an outage, which the start-up's later requests report in their own words.
  if (!a.root) return {};
  const HttpResponse& r = *a.root;
  if (r.status == 200 && jsonObject(r)) return {};
  if ((serviceTrouble(r.status) && jsonObject(r)) || frontWithoutService(r.status)) {
    logf("drive: %s answers %d at start; mounting, and requests are tried again", url, r.status);
    return {};
  }
  if ((r.status == 401 || r.status == 403) && jsonObject(r)) {
    return Error::msg(keyRefusedText(url, r.status));
  }
  if (r.status == 404 && jsonObject(r) && a.me && a.me->status == 200) {
    auto j = nlohmann::json::parse(a.me->body, nullptr, false);
    if (j.is_object() && j.contains("drive")) return Error::msg(noDriveText(url, drive));
  }
  return Error::msg(wrongAddressText(url, r.status));
}

Error checkDrive(API& api, const std::string& url) {
  auto ask = [&](const std::string& target) {
    HttpRequest req;
    req.url = api.base + target;
    setAuth(req.headers, api.key);
    req.headers.set("X-Client", api.cid);
    return api.hc->send(req);
  };
  driveAnswers a;
  a.root = ask(strf("/d/%s/stat?%s", api.drive, encodeQuery(Query{{"path", {"/"}}})));
  if (a.root && a.root->status == 404) a.me = ask("/api/me");
  return judgeDrive(url, api.drive, a);
}

}  // namespace lv
