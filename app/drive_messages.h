// What the user is told when the drive at DRIVE_URL cannot be used at start-up: one wording for
// every check that finds it silent or refusing the key, so that they all say what to do.
#pragma once

#include <string>

#include "base/error.h"

namespace lv {

// "the drive at URL does not answer (REASON); check DRIVE_URL and that the drive service is
// running". The reason is the cause's text without the request it was met on.
std::string driveSilentText(const std::string& url, const Error& cause);

// "the drive at URL refused the key (answer STATUS); check DRIVE_KEY".
std::string keyRefusedText(const std::string& url, int status);

// "no drive service answers at DRIVE_URL URL (its root answered STATUS); check DRIVE_URL".
std::string wrongAddressText(const std::string& url, int status);

// "the drive service at DRIVE_URL URL has no drive NAME; check -drive".
std::string noDriveText(const std::string& url, const std::string& drive);

// A start-up failure of the key request (loadE2EE) in these words when it is one of the two
// cases above (a service that fails with 500 or more is one that does not answer); any other
// error keeps its own text.
std::string startErrorText(const std::string& url, const Error& err);

}  // namespace lv
