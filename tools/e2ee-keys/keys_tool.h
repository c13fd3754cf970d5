// The companion side of end-to-end encryption for the local drive service: device key files,
// approving a device for a drive (an envelope of the drive key for its public key) and re-keying
// a drive. The drive key lives only in a private state file under the tool's state directory;
// nothing here prints or logs it.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace lv::e2eekeys {

// Sends one admin request to the drive service: method, path (e.g. "/_admin/e2ee/main"), body.
using AdminCall = std::function<Error(const std::string& method, const std::string& path, const nlohmann::json& body)>;

// What the tool keeps about one drive, in <state dir>/<drive>.json (mode 0600).
struct DriveState {
  std::string drive;
  int64_t epoch = 0;
  std::array<uint8_t, 32> key{};               // the drive key; never printed
  std::map<std::string, std::string> devices;  // fingerprint -> public key (URL-safe Base64)
  bool serverHolds = false;
  ~DriveState();
};

// Writes a new device key file at path (refusing to replace one), mode 0600. Returns the
// device's fingerprint.
Result<std::string> createKeyFile(const std::string& path);
// The public key (URL-safe Base64) of a device, from its key file or from a file holding just
// the public key in that encoding.
Result<std::string> publicKeyOf(const std::string& keyFileOrPublic);

// A drive name usable as a file name under the state directory.
bool validDriveName(const std::string& drive);

Result<DriveState> loadState(const std::string& dir, const std::string& drive);  // error if absent
bool stateExists(const std::string& dir, const std::string& drive);
Error saveState(const std::string& dir, const DriveState& st);

// The admin settings for the drive: a fresh envelope of the current key for every device.
Result<nlohmann::json> settingsFor(const DriveState& st);

struct Outcome {
  int64_t epoch = 0;
  std::string message;  // one line for the person running the tool
};

// Adds the device to the drive (turning encryption on with key 1 when the drive has no state
// yet) and stores every envelope with the service.
Result<Outcome> approve(const std::string& dir, const std::string& drive, const std::string& publicKeyB64,
                        std::optional<bool> serverHolds, const AdminCall& admin);
// A new drive key and epoch, new envelopes for every remaining device (removing the one whose
// fingerprint or link code is given in remove, if any), then a "rekey" event on the feed.
Result<Outcome> rekey(const std::string& dir, const std::string& drive, const std::string& remove,
                      std::optional<bool> serverHolds, const AdminCall& admin);

// Admin calls over HTTP to baseUrl (e.g. "http://127.0.0.1:8080").
AdminCall httpAdmin(const std::string& baseUrl);

}  // namespace lv::e2eekeys
