// Moving a drive's entries from one drive key to another through the local drive service's
// admin interface: every name, link target and content is opened with the old key and sealed
// with the new one, pieces are stored under their new keys first, and the service switches every
// entry and the drive's settings in one transaction. Mounts meanwhile see the drive whole under
// the old key, then whole under the new one. Every step can be repeated: sealing is
// deterministic and pieces already stored are not sent again, so a run after a kill picks up
// where the last stopped.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "e2ee/drive_crypt.h"
#include "tools/e2ee-keys/keys_tool.h"

namespace lv::e2eekeys {

struct MoveOptions {
  std::function<void(int64_t done, int64_t total)> progress;
  int64_t stopAfter = -1;  // fail after this many steps (pieces stored, pages staged)
  int maxPasses = 50;      // passes that find entries changed since the last before giving up
  bool dropUnreadable = false;  // remove what does not open under the old key instead of keeping it
};

struct MoveResult {
  int64_t entries = 0;     // entries the drive held at the switch
  int64_t unreadable = 0;  // of them, left as they were (or removed): they do not open under the old key
  bool switchedBefore = false;  // the drive already used the new key (a run that died after the switch)
};

// Moves the drive to `to` (key number toEpoch) and stores settings with it.
Result<MoveResult> moveDrive(const AdminCall& admin, const std::string& drive, const driveCrypt& from,
                             const driveCrypt& to, int64_t toEpoch, const nlohmann::json& settings,
                             const MoveOptions& o);

}  // namespace lv::e2eekeys
