// Which cache directory the mount at a mount point uses, so that -status and -sync find a mount
// by its -mount alone. A mount records itself at start in a private directory of its user under
// /tmp ("larkvault-<uid>-mounts"), one file per mount point named by a hash of its path; the
// record goes at an orderly end (a killed mount's stays, naming its cache and its last status).
#pragma once

#include <string>

#include "base/error.h"

namespace lv {

// The mount point as recorded: absolute and lexically normal, without reading the mount.
std::string mountKey(const std::string& mountPoint);

// Records that the mount at mountPoint uses cacheDir (both made absolute).
Error recordMount(const std::string& mountPoint, const std::string& cacheDir);

// Removes the record of mountPoint when it still names cacheDir.
void forgetMount(const std::string& mountPoint, const std::string& cacheDir);

// The cache directory last recorded for mountPoint by this user.
Result<std::string> cacheOfMount(const std::string& mountPoint);

}  // namespace lv
