/*
 * Wraps a drive key for one device and unwraps it there. sealEnvelope encapsulates to the device's
 * public key and seals the drive key under the resulting secret; openEnvelope recovers that secret
 * with the private key. Both derive the additional data through envelopeAad, so drive name and
 * fingerprint must match on the two sides. Parsing checks only JSON types; format, Base64 and
 * lengths are checked on opening.
 */
#include "e2ee/envelope.h"

#include <openssl/crypto.h>

#include <climits>
#include <cstring>

#include <nlohmann/json.hpp>

#include "base/rand.h"
#include "e2ee/codec.h"
#include "e2ee/device_key.h"
#include "e2ee/drive_crypt.h"

namespace lv::e2ee {

Result<Envelope> parseEnvelope(const nlohmann::json& j) {
  if (!j.is_object()) return Error::msg("e2ee: envelope is not a JSON object");
  Envelope e;
  if (auto v = j.find("v"); v != j.end() && !v->is_null()) {
    if (!v->is_number_integer()) return Error::msg("e2ee: envelope member \"v\" is not an integer");
    // A larger unsigned value is held at INT64_MAX, so it cannot wrap to a version that
    // openEnvelope accepts.
    e.V = v->is_number_unsigned() && v->get<uint64_t>() > INT64_MAX ? INT64_MAX : v->get<int64_t>();
  }
  struct Member { const char* name; std::string* field; };
  for (const Member& m : {Member{"alg", &e.Alg}, Member{"ct", &e.CT}, Member{"n", &e.N}, Member{"w", &e.W}}) {
    auto it = j.find(m.name);
    if (it == j.end() || it->is_null()) continue;
    if (!it->is_string()) return Error::msg(std::string("e2ee: envelope member \"") + m.name + "\" is not a string");
    *m.field = it->get<std::string>();
  }
  return e;
}

Result<Envelope> parseEnvelopeText(std::string_view text) {
  auto j = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded()) return Error::msg("e2ee: envelope is not JSON");
  return parseEnvelope(j);
}

nlohmann::json envelopeJson(const Envelope& e) {
  return {{"v", e.V}, {"alg", e.Alg}, {"ct", e.CT}, {"n", e.N}, {"w", e.W}};
}

std::string envelopeAad(std::string_view drive, std::string_view fp) {
  std::string aad(kEnvelopeLabel);
  aad += drive;
  aad += '|';
  aad += fp;
  return aad;
}

Result<std::array<uint8_t, 32>> openEnvelope(const xwingKey& key, const Envelope& env, std::string_view drive) {
  if (env.V != 1 || env.Alg != kEnvelopeAlg) return Error::msg("e2ee: unknown envelope format");
  auto ct = b64urlDecode(env.CT);
  auto n = b64urlDecode(env.N);
  auto w = b64urlDecode(env.W);
  // The nonce length has to be checked here, because open receives a bare pointer without a size.
  if (!ct.ok() || !n.ok() || !w.ok() || n->size() != 12) return Error::msg("e2ee: malformed envelope");
  auto ss = key.decaps(bytesOf(*ct));
  if (!ss.ok()) return ss.err();
  gcm g;
  g.key = *ss;
  // g has its own copy by now, so this one is wiped before anything can return.
  OPENSSL_cleanse(ss->data(), ss->size());
  std::string dk;
  bool opened = g.open(bytesOf(*n).data(), envelopeAad(drive, fingerprint(key.pk)), *w, dk);
  // The length check protects the fixed 32-byte copy below; dk is wiped on failure as well as on
  // success.
  if (!opened || dk.size() != 32) {
    OPENSSL_cleanse(dk.data(), dk.size());
    return Error::msg("e2ee: this device can't open the drive key (envelope for another key, or tampered)");
  }
  std::array<uint8_t, 32> out;
  std::memcpy(out.data(), dk.data(), 32);
  OPENSSL_cleanse(dk.data(), dk.size());
  return out;
}

Result<Envelope> sealEnvelope(std::span<const uint8_t> pk, std::span<const uint8_t, 32> driveKey,
                              std::string_view drive) {
  auto enc = xwingEncaps(pk);
  if (!enc.ok()) return enc.err();
  uint8_t nonce[12];
  randFill(nonce, sizeof nonce);
  gcm g;
  g.key = enc->ss;
  OPENSSL_cleanse(enc->ss.data(), enc->ss.size());
  std::string w;
  // Must use the same drive name that openEnvelope will be given, or the tag will not verify
  // there.
  g.seal(nonce, envelopeAad(drive, fingerprint(pk)),
         std::string_view(reinterpret_cast<const char*>(driveKey.data()), 32), w);
  Envelope e;
  e.V = 1;
  e.Alg = std::string(kEnvelopeAlg);
  e.CT = b64urlEncode(enc->ct);
  e.N = b64urlEncode(std::span<const uint8_t>(nonce, 12));
  e.W = b64urlEncode(w);
  return e;
}

}  // namespace lv::e2ee
