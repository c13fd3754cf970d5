// The check at start that DRIVE_URL and -drive lead to a drive: a wrong address or drive name
// must not mount an empty tree that takes writes the drive then refuses. A service that cannot
// be reached, or that answers with trouble of its own, is an outage, not a wrong address: the
// mount goes ahead and works from what this computer has.
#pragma once

#include <string>

#include "base/error.h"
#include "drive/http_client.h"

namespace lv {

class API;

// What the first answer of the service says about the address and the drive name; the answers
// of "stat" of the root and, when that is refused as not found, of "/api/me".
struct driveAnswers {
  Result<HttpResponse> root = Error::msg("not asked");
  Result<HttpResponse> me = Error::msg("not asked");
};

// An error naming DRIVE_URL or -drive when the answers show a wrong address or drive; no error
// when they show the drive, or an outage (logged).
Error judgeDrive(const std::string& url, const std::string& drive, const driveAnswers& a);

// Asks the service (one try of each request, outside the request frame) and judges the answers.
Error checkDrive(API& api, const std::string& url);

}  // namespace lv
