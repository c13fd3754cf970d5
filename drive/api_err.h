// A request that reached the drive and was refused (or whose answer was unusable), and the fixed
// translation of the drive's error names into local error numbers.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace lv {

struct apiErr : ErrorDetail {
  int status = 0;
  std::string errnoName;  // the service's error name; "EIO" when the client made the error itself
  std::vector<std::string> missing;  // chunk keys the drive lacks ("EMISSING")
  std::chrono::nanoseconds retry{0};  // how long the drive asked us to wait; 0 when it did not say

  // "drive: %d %s"
  std::string text() const override;
  // The journal holds its queue on these instead of failing one record.
  bool holds() const;
  // A 200 answer that could not be read: the request may well have been carried out.
  bool unreadable() const { return status == 200; }
};

Error refusal(int status, std::string errnoName, std::chrono::nanoseconds retry = {},
              std::vector<std::string> missing = {});
// The drive refusal carried by err, or null.
const apiErr* asApiErr(const Error& err);

// The local error number for err: a refusal through the name table, then 404 ENOENT, 429 EDQUOT,
// else EIO. An error that is no refusal keeps an errno it carries, else is EIO.
int toErrno(const Error& err);
// Local error number of a service error name; 0 when the name is not in the table.
int errnoOfName(std::string_view name);

// The optional members of a refusal's JSON body. A body that is not such an object yields nothing.
struct ErrorAnswer {
  std::string errnoName;
  double retryAfter = 0;  // seconds
};
ErrorAnswer parseErrorAnswer(std::string_view body);

// The "Retry-After" header (decimal seconds) when it parses and is above 0, else bodySeconds when
// above 0, else 0. An HTTP-date does not parse and counts as absent.
std::chrono::nanoseconds retryAfter(std::string_view retryAfterHeader, double bodySeconds);

}  // namespace lv
