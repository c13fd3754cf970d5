/*
 * Feeds one input to the key file parser, or to the envelope parser and then a whole load, and
 * aborts when a result contradicts itself. The load runs against an in-memory host whose lambdas
 * share one cipher slot.
 */
#include "tests/e2ee/fuzz/fuzz_targets.h"

#include <cstdlib>
#include <string>

#include "e2ee/device_key.h"
#include "e2ee/envelope.h"
#include "e2ee/load.h"

namespace lv::e2ee::fuzz {

namespace {

const std::string& deviceKeyFile() {
  static const std::string f = [] {
    std::array<uint8_t, 32> seed;
    seed.fill(kDeviceSeedByte);
    return makeKeyFile(seed);
  }();
  return f;
}

// Built on first use and kept, so later runs skip the key derivation. The dereference relies on
// makeKeyFile's output parsing.
const xwingKey& device() {
  static const xwingKey k = *parseKeyFile(deviceKeyFile());
  return k;
}

}  // namespace

void keyFileInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto k = parseKeyFile(in);
  if (k.ok()) {
    // A key that parsed is a whole key: its fingerprint is well formed.
    if (fingerprint(k->pk).size() != 32) std::abort();
  } else if (k.err().text().empty()) {
    // An error without text would read as success to callers that compare text.
    std::abort();
  }
}

void envelopeInput(const uint8_t* data, size_t size) {
  std::string in(reinterpret_cast<const char*>(data), size);
  auto env = parseEnvelopeText(in);
  if (env.ok()) {
    auto key = openEnvelope(device(), *env, kDrive);
    if (!key.ok() && key.err().text().empty()) std::abort();
  }

  std::atomic<std::shared_ptr<const driveCrypt>> crypt;
  std::string keyFile;
  std::mutex reload;
  e2eeHost h;
  h.fetch = [&](const std::string&) -> Result<e2eeAnswer> { return e2eeAnswer{200, in}; };
  h.chunkPrefix = [] { return std::string(kDrive); };
  h.current = [&] { return crypt.load(); };
  h.publish = [&](std::shared_ptr<const driveCrypt> c) { crypt.store(std::move(c)); };
  h.keyFile = &keyFile;
  h.reload = &reload;
  Error withKey = loadE2EE(h, deviceKeyFile());
  // An Error is true on failure, so !withKey means the load succeeded.
  if (!withKey != (crypt.load() != nullptr)) std::abort();  // success exactly when a cipher is published
  // Emptied so that the next check sees just what the second load publishes.
  crypt.store(nullptr);
  Error without = loadE2EE(h, std::nullopt);
  if (crypt.load() != nullptr) std::abort();  // never a cipher without a key file
  (void)without;
}

}  // namespace lv::e2ee::fuzz
