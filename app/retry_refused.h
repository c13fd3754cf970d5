// -retry-refused: the saves kept in <cache>/.larkvault-conflicts are written again under the
// running mount, which then saves them like any other file. A content whose reason begins with
// "damaged" stays for the user to inspect. Each kept content has a sidecar "<name>.json" with
// at least "path" (the file's drive path) and "reason".
#pragma once

#include <string>

#include "base/error.h"

namespace lv {

struct retryCounts {
  int sent = 0;
  int failed = 0;
};

// Fails without touching anything when mountDir is not a mounted file system: the copies would
// land in the bare directory, and the kept contents would be deleted as if sent.
Result<retryCounts> retryRefused(const std::string& cacheDir, const std::string& mountDir);

// Copies src to rel (a relative path, cleaned) under root, making missing parent directories
// (0755); neither they nor the file itself may be a symbolic link. The destination's close is
// part of the copy: on a mount it is where the save is answered.
Error copyTo(const std::string& src, const std::string& root, const std::string& rel);

// Lexical cleaning of a path made absolute: "a/../b//c/." -> "/b/c"; ".." never climbs above "/".
std::string cleanAbs(const std::string& p);

}  // namespace lv
