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

struct AdminReply {
  int status = 0;
  std::string body;
};
// Sends one admin request to the drive service: method, path (e.g. "/_admin/e2ee/main"), body
// (JSON, or a piece's bytes). An error only when no answer came.
using AdminCall = std::function<Result<AdminReply>(const std::string& method, const std::string& path,
                                                  const std::string& body)>;
// The same for a JSON body; an answer other than 200 is an error naming the request.
Error adminJson(const AdminCall& admin, const std::string& method, const std::string& path, const nlohmann::json& body);

// A re-key under way: the key everything moves to, kept until the drive has switched to it.
struct PendingKey {
  int64_t epoch = 0;
  std::array<uint8_t, 32> key{};
  std::map<std::string, std::string> devices;  // those approved for the new key
  ~PendingKey();
};

// What the tool keeps about one drive, in <state dir>/<drive>.json (mode 0600).
struct DriveState {
  std::string drive;
  int64_t epoch = 0;
  std::array<uint8_t, 32> key{};               // the drive key; never printed
  std::map<std::string, std::string> devices;  // fingerprint -> public key (URL-safe Base64)
  bool serverHolds = false;
  std::optional<PendingKey> next;              // present while a re-key is under way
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
// The same for the key a re-key moves to.
Result<nlohmann::json> settingsFor(const std::string& drive, const PendingKey& next, bool serverHolds);

struct Outcome {
  int64_t epoch = 0;
  std::string message;  // one line for the person running the tool
};

// Adds the device to the drive (turning encryption on with key 1 when the drive has no state
// yet) and stores every envelope with the service.
Result<Outcome> approve(const std::string& dir, const std::string& drive, const std::string& publicKeyB64,
                        std::optional<bool> serverHolds, const AdminCall& admin);
struct RekeyOptions {
  std::string remove;  // fingerprint or link code of a device to leave out
  std::optional<bool> serverHolds;
  std::function<void(const std::string&)> progress;  // one line at a time
  int64_t stopAfter = -1;  // for tests: fail after this many steps, as a kill would stop it
  bool dropUnreadable = false;  // remove entries no key in the state opens instead of keeping them
};

// A new drive key and epoch for every remaining device (leaving out the one to remove), and
// every entry's names and content moved to it: the new key is kept in the state before anything
// moves, and a run after a failure or a kill takes up the same key where the last one stopped.
// The drive switches to the new key in one step once everything is moved; then a "rekey" event
// goes out on the feed.
Result<Outcome> rekey(const std::string& dir, const std::string& drive, const RekeyOptions& o, const AdminCall& admin);
inline Result<Outcome> rekey(const std::string& dir, const std::string& drive, const std::string& remove,
                             std::optional<bool> serverHolds, const AdminCall& admin) {
  RekeyOptions o;
  o.remove = remove;
  o.serverHolds = serverHolds;
  return rekey(dir, drive, o, admin);
}

// Admin calls over HTTP to baseUrl (e.g. "http://127.0.0.1:8080").
AdminCall httpAdmin(const std::string& baseUrl);

}  // namespace lv::e2eekeys
