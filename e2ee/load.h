// Loading the drive key at start-up and after a re-key: ask the drive whether it is encrypted and
// for this device's envelope, open it, and publish a new driveCrypt. The drive client supplies
// what this needs through e2eeHost, so the steps can be exercised without a real client.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/error.h"
#include "e2ee/drive_crypt.h"

namespace lv {

struct e2eeAnswer {
  int status = 0;
  std::string body;
};

// Carried by a loadE2EE error that says how the drive took the key request: status 0 when it
// never answered (a transport failure), else the status it answered other than 200.
struct e2eeReach : ErrorDetail {
  int status = 0;
  std::string msg;
  std::string text() const override { return msg; }
};

struct e2eeHost {
  // GET base + "/api/e2ee?fp=" + fp + "&drive=" + the mounted drive, with the key headers,
  // outside the request frame (no retries); an error only for a transport failure.
  std::function<Result<e2eeAnswer>(const std::string& fp)> fetch;
  // The drive name bound into envelopes.
  std::function<std::string()> chunkPrefix;
  // The published cipher (null on a plain drive), read and replaced atomically.
  std::function<std::shared_ptr<const driveCrypt>()> current;
  std::function<void(std::shared_ptr<const driveCrypt>)> publish;
  std::string* keyFile;  // written at start-up and under *reload
  std::mutex* reload;    // serialises reloads
  // Set by loadE2EE when the drive is encrypted and, without a key file, would be served plain
  // through the service's copy of the key. When given, the caller decides what to do about it and
  // nothing is logged; when null, loadE2EE logs and succeeds as on a plain drive.
  bool* keylessEncrypted = nullptr;
};

// keyFile absent: no key file was given. Success publishes a cipher on an encrypted drive and
// leaves the current one untouched on a plain one.
Error loadE2EE(const e2eeHost& h, const std::optional<std::string>& keyFile);

// After the drive refused old's epoch (or announced a re-key): loads the new key unless another
// reload already replaced old. A failure leaves old in place.
Error reloadE2EE(const e2eeHost& h, const std::shared_ptr<const driveCrypt>& old);

}  // namespace lv
