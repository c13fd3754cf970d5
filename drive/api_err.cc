/*
 * Turns the drive's refusals into errors that carry status, name, wait and missing keys, and turns
 * such errors back into local error numbers. refusal wraps the details in a plain Error, and
 * asApiErr finds them again when toErrno needs them. parseErrorAnswer and retryAfter read the
 * optional parts of an answer, and both treat an unusable value as absent instead of failing.
 */
#include "drive/api_err.h"

#include "drive/json_in.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>

namespace lv {

namespace {

struct NameErrno {
  std::string_view name;
  int err;
};
// Built at process start; the numbers are the host's own.
const NameErrno kNames[] = {
    {"ENOENT", ENOENT}, {"EEXIST", EEXIST}, {"ENOTEMPTY", ENOTEMPTY}, {"EISDIR", EISDIR},
    {"ENOTDIR", ENOTDIR}, {"EINVAL", EINVAL}, {"ECONFLICT", EBUSY},  {"EQUOTA", EDQUOT},
    // A full drive is what programs know as a full disk, not an I/O error.
    {"ENOSPC", ENOSPC},
};

std::chrono::nanoseconds seconds(double s) {
  return std::chrono::nanoseconds(static_cast<int64_t>(std::llround(s * 1e9)));
}

}  // namespace

std::string apiErr::text() const { return "drive: " + std::to_string(status) + " " + errnoName; }

bool apiErr::holds() const {
  return status == 401 || status == 423 || status == 429 || status == 507 || errnoName == "ENOSPC";
}

Error refusal(int status, std::string errnoName, std::chrono::nanoseconds retry,
              std::vector<std::string> missing) {
  auto e = std::make_shared<apiErr>();
  e->status = status;
  e->errnoName = std::move(errnoName);
  e->retry = retry;
  e->missing = std::move(missing);
  return Error::detail(std::move(e));
}

const apiErr* asApiErr(const Error& err) { return err.find<apiErr>(); }

int errnoOfName(std::string_view name) {
  for (auto& n : kNames) {
    if (n.name == name) return n.err;
  }
  return 0;
}

// The service's name wins over the status: a 404 named ENOTDIR gives ENOTDIR, and only an empty or
// unknown name falls back to the status. A refusal with status 200 and no known name ends at EIO.
int toErrno(const Error& err) {
  if (!err) return 0;
  const apiErr* ae = asApiErr(err);
  if (!ae) {
    int e = err.errnum();
    return e ? e : EIO;
  }
  if (int e = errnoOfName(ae->errnoName)) return e;
  if (ae->status == 404) return ENOENT;
  if (ae->status == 429) return EDQUOT;
  return EIO;
}

ErrorAnswer parseErrorAnswer(std::string_view body) {
  ErrorAnswer a;
  auto j = parseWire(body);
  if (!j.is_object()) return a;
  auto e = j.find("errno");
  auto r = j.find("retry_after");
  // Either member of the wrong type makes the whole body unusable, as a typed decode would.
  if ((e != j.end() && !e->is_string() && !e->is_null()) ||
      (r != j.end() && !r->is_number() && !r->is_null())) {
    return a;
  }
  if (e != j.end() && e->is_string()) a.errnoName = e->get<std::string>();
  if (r != j.end() && r->is_number()) a.retryAfter = r->get<double>();
  return a;
}

std::chrono::nanoseconds retryAfter(std::string_view header, double bodySeconds) {
  if (!header.empty()) {
    std::string h(header);
    char* end = nullptr;
    errno = 0;
    double v = std::strtod(h.c_str(), &end);
    // strtod must consume the whole header, so "1.5" gives 1500000000 ns while "12abc" falls
    // through to the body's value. isfinite is needed because strtod also accepts "inf" and "nan".
    if (end == h.c_str() + h.size() && errno == 0 && std::isfinite(v) && v > 0) return seconds(v);
  }
  if (bodySeconds > 0 && std::isfinite(bodySeconds)) return seconds(bodySeconds);
  return std::chrono::nanoseconds(0);
}

}  // namespace lv
