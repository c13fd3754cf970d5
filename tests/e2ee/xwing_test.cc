/*
 * Checks the X-Wing key encapsulation in two ways. Fixed vectors pin the public key, ciphertext
 * and shared secret byte for byte, with the encapsulation seed given so that its result can be
 * repeated. A round trip without that seed then checks that both sides reach the same secret, and
 * inputs of the wrong length must give errors.
 */
#include "e2ee/xwing.h"

#include <gtest/gtest.h>

#include "tests/e2ee/vectors.h"

namespace lv::e2ee {
namespace {

using testing::loadVectors;
using testing::unhex;

TEST(XWing, ReproducesVectors) {
  auto vs = loadVectors("xwing/test-vectors.json");
  ASSERT_TRUE(vs.is_array()) << "vector file missing under " << testing::testdataDir();
  ASSERT_FALSE(vs.empty());
  for (size_t i = 0; i < vs.size(); i++) {
    SCOPED_TRACE(i);
    const auto& v = vs[i];
    auto seed = unhex(v["seed"]), pk = unhex(v["pk"]), eseed = unhex(v["eseed"]);
    auto ct = unhex(v["ct"]), ss = unhex(v["ss"]);
    // Must come before the fixed-size span below, which would read past the end of a shorter seed.
    ASSERT_EQ(eseed.size(), 64u);

    auto key = xwingFromSeed(seed);
    ASSERT_TRUE(key.ok()) << key.err().text();
    EXPECT_EQ(std::vector<uint8_t>(key->pk.begin(), key->pk.end()), pk);

    auto enc = xwingEncaps(pk, std::span<const uint8_t, 64>(eseed.data(), 64));
    ASSERT_TRUE(enc.ok()) << enc.err().text();
    EXPECT_EQ(std::vector<uint8_t>(enc->ct.begin(), enc->ct.end()), ct);
    EXPECT_EQ(std::vector<uint8_t>(enc->ss.begin(), enc->ss.end()), ss);

    auto got = key->decaps(ct);
    ASSERT_TRUE(got.ok()) << got.err().text();
    EXPECT_EQ(std::vector<uint8_t>(got->begin(), got->end()), ss);
  }
}

TEST(XWing, RandomRoundTripAndErrors) {
  std::vector<uint8_t> seed(32, 7);
  auto key = xwingFromSeed(seed);
  ASSERT_TRUE(key.ok());
  auto enc = xwingEncaps(key->pk);
  ASSERT_TRUE(enc.ok());
  auto ss = key->decaps(enc->ct);
  ASSERT_TRUE(ss.ok());
  EXPECT_EQ(*ss, enc->ss);

  // 31 of 32 seed bytes and 1215 of 1216 public key bytes: being one byte short is enough to be
  // refused.
  EXPECT_EQ(xwingFromSeed(std::span(seed).first(31)).err().text(), "xwing: seed must be 32 bytes");
  EXPECT_EQ(key->decaps(std::span(enc->ct).first(1000)).err().text(), "xwing: bad ciphertext length");
  EXPECT_EQ(xwingEncaps(std::span(key->pk).first(1215)).err().text(), "xwing: bad public key length");
}

}  // namespace
}  // namespace lv::e2ee
