/*
 * Turns the drive's JSON answer about its encryption into a published cipher, or into an error
 * saying why there is none. loadE2EE parses the key file, asks with that key's fingerprint,
 * decodes the answer, opens the envelope and publishes last, so a failure at any step leaves the
 * current cipher in use. reloadE2EE takes the same path under the host's reload mutex, with the
 * key file text kept in the host. Both reach the drive and the cipher only through e2eeHost.
 */
#include "e2ee/load.h"

#include <openssl/crypto.h>

#include <nlohmann/json.hpp>

#include "base/log.h"
#include "base/strings.h"
#include "e2ee/device_key.h"
#include "e2ee/envelope.h"

namespace lv {
namespace {

// A member that is missing or null in the answer keeps its default here, so an empty object reads
// as a plain drive.
struct e2eeState {
  bool enabled = false;
  int64_t epoch = 0;
  std::optional<e2ee::Envelope> envelope;
  bool serverHolds = false;
};

Error reach(int status, std::string msg) {
  auto d = std::make_shared<e2eeReach>();
  d->status = status;
  d->msg = std::move(msg);
  return Error::detail(std::move(d));
}

Error badAnswer(const std::string& what) { return Error::msg("e2ee: decoding the drive's answer: " + what); }

Result<e2eeState> decodeAnswer(const std::string& body) {
  auto j = nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded()) return badAnswer("not JSON");
  if (!j.is_object()) return badAnswer("not a JSON object");
  e2eeState st;
  if (auto e = j.find("enabled"); e != j.end() && !e->is_null()) {
    if (!e->is_boolean()) return badAnswer("\"enabled\" is not a boolean");
    st.enabled = e->get<bool>();
  }
  if (auto e = j.find("epoch"); e != j.end() && !e->is_null()) {
    if (!e->is_number_integer()) return badAnswer("\"epoch\" is not an integer");
    // An unsigned value above INT64_MAX would turn negative in the conversion, so it is capped:
    // 9223372036854775808 becomes 9223372036854775807.
    st.epoch = e->is_number_unsigned() && e->get<uint64_t>() > INT64_MAX ? INT64_MAX : e->get<int64_t>();
  }
  if (auto e = j.find("envelope"); e != j.end() && !e->is_null()) {
    auto env = e2ee::parseEnvelope(*e);
    if (!env.ok()) return badAnswer(env.err().text());
    st.envelope = std::move(*env);
  }
  if (auto s = j.find("server"); s != j.end() && !s->is_null()) {
    if (!s->is_object()) return badAnswer("\"server\" is not an object");
    if (auto h = s->find("holds"); h != s->end() && !h->is_null()) {
      if (!h->is_boolean()) return badAnswer("\"server\".\"holds\" is not a boolean");
      st.serverHolds = h->get<bool>();
    }
  }
  return st;
}

}  // namespace

Error loadE2EE(const e2eeHost& h, const std::optional<std::string>& keyFile) {
  std::optional<e2ee::xwingKey> key;
  std::string fp;
  if (keyFile) {
    auto k = e2ee::parseKeyFile(*keyFile);
    if (!k.ok()) return k.err();
    key = std::move(*k);
    fp = e2ee::fingerprint(key->pk);
  }

  auto got = h.fetch(fp);
  if (!got.ok()) return reach(0, got.err().text());
  const e2eeAnswer& a = *got;
  // Without a key file a 404 counts as a plain drive; with one it is an error carrying status 404.
  if (a.status == 404 && !keyFile) return {};
  if (a.status != 200) {
    return reach(a.status, strf("e2ee: drive answered %d: %s", a.status,
                                trimSpace(std::string_view(a.body).substr(0, 200))));
  }
  auto st = decodeAnswer(a.body);
  if (!st.ok()) return st.err();

  if (!st->enabled && !keyFile) return {};
  // A given key file outranks the server's copy: holds is then ignored and an envelope is
  // required.
  if (!keyFile && st->serverHolds) {
    if (h.keylessEncrypted) {
      *h.keylessEncrypted = true;
      return {};
    }
    logf("encrypted drive: the server holds a copy of its key; without a key file this mount sends plain requests");
    return {};
  }
  if (!st->enabled) return Error::msg("e2ee: a key file was given, but this drive isn't encrypted");
  if (!keyFile) {
    return Error::msg("this drive is in end-to-end mode: give this device's key file (DRIVE_E2EE_KEY_FILE); "
                      "make one with `larkvault-localdrive-keys create -out FILE` and have it approved for the drive");
  }
  if (!st->envelope) {
    return Error::msg(strf("e2ee: this device isn't approved for the drive yet (link code %s); where the drive key "
                           "is kept, run `larkvault-localdrive-keys approve -state DIR -drive %s -device FILE` with "
                           "this device's key file, or the public key `larkvault-localdrive-keys show -key FILE` "
                           "prints",
                           e2ee::linkCode(fp), h.chunkPrefix()));
  }

  auto driveKey = e2ee::openEnvelope(*key, *st->envelope, h.chunkPrefix());
  if (!driveKey.ok()) return driveKey.err();
  auto c = newDriveCrypt(*driveKey);
  // Wiped before c is checked, so this copy of the raw key is cleared even when building the
  // cipher fails.
  OPENSSL_cleanse(driveKey->data(), driveKey->size());
  if (!c.ok()) return c.err();
  (*c)->epoch = st->epoch < 1 ? 1 : st->epoch;
  *h.keyFile = *keyFile;
  h.publish(std::shared_ptr<const driveCrypt>(std::move(*c)));
  return {};
}

Error reloadE2EE(const e2eeHost& h, const std::shared_ptr<const driveCrypt>& old) {
  std::lock_guard<std::mutex> lock(*h.reload);
  // Several requests can be refused under the same cipher. The first to get the mutex replaces it;
  // the others then find a different pointer here and return success without asking the drive
  // again.
  if (h.current() != old) return {};
  Error e = loadE2EE(h, *h.keyFile);
  if (e) {
    logf("e2ee: opening the new drive key: %v", e);
  } else {
    auto now = h.current();
    logf("e2ee: the drive was re-keyed; now using key %d", now ? now->epoch : 0);
  }
  return e;
}

}  // namespace lv
