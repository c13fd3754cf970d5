#include "app/drive_messages.h"

#include "base/format.h"
#include "e2ee/load.h"

namespace lv {

namespace {

// Transport errors begin with the request ("GET http://host/api/...: "); the user needs only
// what went wrong.
std::string reasonOf(const std::string& text) {
  size_t scheme = text.find("://");
  if (scheme == std::string::npos) return text;
  // Starts at the scheme and wants a space after the colon, so in "host:80/x: refused" the port's
  // colon is passed over and "refused" remains.
  size_t sep = text.find(": ", scheme);
  return sep == std::string::npos ? text : text.substr(sep + 2);
}

}  // namespace

std::string driveSilentText(const std::string& url, const Error& cause) {
  return strf("the drive at %s does not answer (%s); check DRIVE_URL and that the drive service "
              "is running",
              url, reasonOf(cause.text()));
}

std::string keyRefusedText(const std::string& url, int status) {
  return strf("the drive at %s refused the key (answer %d); check DRIVE_KEY", url, status);
}

std::string wrongAddressText(const std::string& url, int status) {
  return strf("no drive service answers at DRIVE_URL %s (its root answered %d); check DRIVE_URL",
              url, status);
}

std::string noDriveText(const std::string& url, const std::string& drive) {
  return strf("the drive service at DRIVE_URL %s has no drive %q; check -drive", url, drive);
}

std::string startErrorText(const std::string& url, const Error& err) {
  if (const auto* r = err.find<e2eeReach>()) {
    if (r->status == 0) return driveSilentText(url, err);
    // The service's own failure, or a front end whose service is gone: the same outage.
    if (r->status >= 500) return driveSilentText(url, Error::msg(strf("answer %d", r->status)));
    if (r->status == 401 || r->status == 403) return keyRefusedText(url, r->status);
  }
  return err.text();
}

}  // namespace lv
