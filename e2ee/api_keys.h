// The drive client's side of end-to-end encryption: loadE2EE and reloadE2EE on an API, and the
// operations the request frame calls on its cipher (installed in API::e2ee by loadE2EE).
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "base/error.h"
#include "drive/api.h"
#include "e2ee/drive_crypt.h"

namespace lv {

// Called once at start-up with the key file's bytes (absent without DRIVE_E2EE_KEY_FILE); an
// error is fatal there. Success leaves api.crypt set exactly when the drive is encrypted here.
// keylessEncrypted, when given, is set instead of logging when the drive is encrypted and only
// the service's copy of its key would serve this mount (no key file).
Error loadE2EE(API& api, const std::optional<std::string>& keyFile, bool* keylessEncrypted = nullptr);
Error reloadE2EE(API& api, const std::shared_ptr<const driveCrypt>& old);

}  // namespace lv
