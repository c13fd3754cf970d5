/*
 * Follows a drive key to a device: a 32-byte seed from a key file yields an xwing key, the drive
 * key is sealed in an envelope to its public part, and the full key opens it again. The envelope
 * is bound to the drive name and to the device's fingerprint, so opening it under another name or
 * with another key fails. Format errors have their own messages, while failures of the opening
 * itself share one text.
 */
#include "e2ee/device_key.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "e2ee/codec.h"
#include "e2ee/drive_crypt.h"
#include "e2ee/envelope.h"

namespace lv::e2ee {
namespace {

// Fixed seeds make keys reproducible: each fill value stands for one device, so seedOf(3) and
// seedOf(4) are two different ones.
std::array<uint8_t, 32> seedOf(uint8_t fill) {
  std::array<uint8_t, 32> s;
  s.fill(fill);
  return s;
}

TEST(KeyFile, ParsesWhatMakeKeyFileWrites) {
  auto seed = seedOf(9);
  std::string file = makeKeyFile(seed);
  // Whitespace around the JSON is accepted; other trailing text is refused, as the Rejects cases
  // show.
  auto a = parseKeyFile("\n  " + file + " \t\n");
  ASSERT_TRUE(a.ok()) << a.err().text();
  auto b = parseKeyFile(file);
  ASSERT_TRUE(b.ok());
  EXPECT_EQ(a->pk, b->pk) << "the same seed gives the same key";
  EXPECT_EQ(fingerprint(a->pk), fingerprint(xwingFromSeed(seed)->pk));
  EXPECT_NE(fingerprint(a->pk), fingerprint(xwingFromSeed(seedOf(8))->pk));
}

TEST(KeyFile, Rejects) {
  const std::string seed32 = b64urlEncode(std::string(32, 'k'));
  const std::string seed31 = b64urlEncode(std::string(31, 'k'));
  const std::string notKey = "e2ee: not a larkVault key file";
  struct Case { std::string in, err; };
  // A wrong JSON shape, version or seed type gets the general message; problems in the seed text
  // keep the message of the step that found them. "a+b/" is both badly encoded and too short, and
  // it reports the encoding, so decoding comes before the length check. A missing seed ends in the
  // length error, just like one of 31 bytes.
  for (const Case& c : std::vector<Case>{
           {"", notKey},
           {"not json", notKey},
           {"[1]", notKey},
           {R"({"v":2,"seed":")" + seed32 + "\"}", notKey},
           {R"({"seed":")" + seed32 + "\"}", notKey},
           {R"({"v":"1","seed":")" + seed32 + "\"}", notKey},
           {R"({"v":1.5,"seed":")" + seed32 + "\"}", notKey},
           {R"({"v":1,"seed":7})", notKey},
           {R"({"v":1,"seed":")" + seed32 + "\"} trailing", notKey},
           {R"({"v":1,"seed":")" + seed31 + "\"}", "xwing: seed must be 32 bytes"},
           {R"({"v":1})", "xwing: seed must be 32 bytes"},
           {R"({"v":1,"seed":"a+b/"})", "illegal base64 data at input byte 1"},
       }) {
    auto r = parseKeyFile(c.in);
    ASSERT_FALSE(r.ok()) << c.in;
    EXPECT_EQ(r.err().text(), c.err) << c.in;
  }
}

TEST(KeyFile, FingerprintAndLinkCode) {
  auto k = xwingFromSeed(seedOf(1));
  std::string fp = fingerprint(k->pk);
  EXPECT_EQ(fp.size(), 32u);
  EXPECT_EQ(fp.find_first_not_of("0123456789abcdef"), std::string::npos);
  // The code uses the first 20 of the 32 digits, uppercased in five groups of four; the last 12
  // don't appear in it.
  EXPECT_EQ(linkCode("0123456789abcdef0123456789abcdef"), "0123-4567-89AB-CDEF-0123");
}

class EnvelopeTest : public ::testing::Test {
 protected:
  xwingKey dev = *xwingFromSeed(seedOf(3));
  std::array<uint8_t, 32> driveKey = seedOf(0x5a);
  // Must stay below dev and driveKey: members are initialized in declaration order, and sealing
  // reads both.
  Envelope env = *sealEnvelope(dev.pk, driveKey, "main");
};

TEST_F(EnvelopeTest, OpensForItsDeviceAndDrive) {
  auto k = openEnvelope(dev, env, "main");
  ASSERT_TRUE(k.ok()) << k.err().text();
  EXPECT_EQ(*k, driveKey);
  auto viaJson = parseEnvelopeText(envelopeJson(env).dump());
  ASSERT_TRUE(viaJson.ok());
  EXPECT_EQ(*openEnvelope(dev, *viaJson, "main"), driveKey);
}

TEST_F(EnvelopeTest, RefusesWhatItMustNotOpen) {
  const std::string cant = "e2ee: this device can't open the drive key (envelope for another key, or tampered)";
  EXPECT_EQ(openEnvelope(dev, env, "other").err().text(), cant) << "made for another drive name";
  EXPECT_EQ(openEnvelope(*xwingFromSeed(seedOf(4)), env, "main").err().text(), cant) << "another device";

  // Flips a bit in the decoded bytes, not in the text, so the field stays valid base64url of the
  // same length and the failure comes from opening, not from the malformed-envelope check.
  auto flip = [](std::string b64, size_t at) {
    std::string raw = *b64urlDecode(b64);
    raw[at] ^= 1;
    return b64urlEncode(raw);
  };
  Envelope t = env;
  t.W = flip(env.W, 3);
  EXPECT_EQ(openEnvelope(dev, t, "main").err().text(), cant) << "tampered key";
  t = env;
  t.CT = flip(env.CT, 500);
  EXPECT_EQ(openEnvelope(dev, t, "main").err().text(), cant) << "tampered ciphertext";
  t = env;
  t.N = flip(env.N, 0);
  EXPECT_EQ(openEnvelope(dev, t, "main").err().text(), cant) << "tampered nonce";

  // A well-formed seal of 16 bytes instead of 32 still fails the length rule.
  gcm g;
  // Encapsulating to this device and using the additional data that sealing would use makes the
  // seal authenticate, which leaves the 16-byte drive key as the one thing wrong.
  auto enc = xwingEncaps(dev.pk);
  g.key = enc->ss;
  std::string w;
  uint8_t nonce[12] = {};
  g.seal(nonce, envelopeAad("main", fingerprint(dev.pk)), std::string(16, 'k'), w);
  t = env;
  t.CT = b64urlEncode(enc->ct);
  t.N = b64urlEncode(std::span<const uint8_t>(nonce, 12));
  t.W = b64urlEncode(w);
  EXPECT_EQ(openEnvelope(dev, t, "main").err().text(), cant) << "short drive key";
}

TEST_F(EnvelopeTest, FormatErrors) {
  struct Case { std::function<void(Envelope&)> change; std::string err; };
  // The algorithm name must match exactly, so even a trailing space is refused. A 16-byte nonce
  // decodes but isn't the 12 bytes needed, hence malformed. The 1000-byte ciphertext is valid
  // base64url, so it gets past the envelope's own checks and fails in xwing with that layer's
  // message.
  for (const Case& c : std::vector<Case>{
           {[](Envelope& e) { e.V = 2; }, "e2ee: unknown envelope format"},
           {[](Envelope& e) { e.Alg += " "; }, "e2ee: unknown envelope format"},
           {[](Envelope& e) { e.Alg = "X-Wing"; }, "e2ee: unknown envelope format"},
           {[](Envelope& e) { e.N = b64urlEncode(std::string(16, 'n')); }, "e2ee: malformed envelope"},
           {[](Envelope& e) { e.CT = "!!"; }, "e2ee: malformed envelope"},
           {[](Envelope& e) { e.W = "a"; }, "e2ee: malformed envelope"},
           {[](Envelope& e) { e.CT = b64urlEncode(std::string(1000, 'c')); }, "xwing: bad ciphertext length"},
       }) {
    Envelope e = env;
    c.change(e);
    EXPECT_EQ(openEnvelope(dev, e, "main").err().text(), c.err);
  }
  // Wrong shapes and wrong field types already fail in parsing, before there is an Envelope to
  // open.
  EXPECT_FALSE(parseEnvelopeText("[]").ok());
  EXPECT_FALSE(parseEnvelopeText(R"({"v":"1"})").ok());
  EXPECT_FALSE(parseEnvelopeText(R"({"ct":5})").ok());
  EXPECT_FALSE(parseEnvelopeText("{").ok());
}

}  // namespace
}  // namespace lv::e2ee
