/*
 * Checks ML-KEM-768 against stored vectors, then the refusal of malformed keys and ciphertexts.
 * Key generation and encapsulation take their randomness as arguments, so the results can be
 * compared byte for byte. An Error converts to true on failure, hence ASSERT_FALSE around calls
 * that must succeed.
 */
#include "e2ee/mlkem.h"

#include <gtest/gtest.h>

#include "e2ee/codec.h"
#include "tests/e2ee/vectors.h"

namespace lv::e2ee {
namespace {

using testing::loadVectors;
using testing::unhex;

TEST(MLKEM768, ReproducesVectors) {
  auto vs = loadVectors("mlkem768/vectors.json");
  ASSERT_TRUE(vs.is_array()) << "vector file missing under " << testing::testdataDir();
  ASSERT_EQ(vs.size(), 25u);
  for (size_t i = 0; i < vs.size(); i++) {
    SCOPED_TRACE(i);
    const auto& v = vs[i];
    auto d = unhex(v["d"]), z = unhex(v["z"]), m = unhex(v["m"]);
    auto ek = unhex(v["ek"]), dk = unhex(v["dk"]), ct = unhex(v["ct"]), ss = unhex(v["ss"]);
    auto ctBad = unhex(v["ct_invalid"]), ssBad = unhex(v["ss_invalid"]);

    std::vector<uint8_t> gotEk(mlkem768::kEncapsKeySize), gotDk(mlkem768::kDecapsKeySize);
    mlkem768::keyGen(d.data(), z.data(), gotEk.data(), gotDk.data(), nullptr);
    EXPECT_EQ(gotEk, ek);
    EXPECT_EQ(gotDk, dk);

    std::vector<uint8_t> gotCt(mlkem768::kCiphertextSize), gotSs(32);
    ASSERT_FALSE(mlkem768::encaps(ek, m.data(), gotCt.data(), gotSs.data()));
    EXPECT_EQ(gotCt, ct);
    EXPECT_EQ(gotSs, ss);

    std::vector<uint8_t> out(32);
    ASSERT_FALSE(mlkem768::decaps(dk, ct, out.data()));
    EXPECT_EQ(out, ss);
    // A corrupted ciphertext of the right length is no error: decapsulation returns a different
    // secret, which must equal the vector's.
    ASSERT_FALSE(mlkem768::decaps(dk, ctBad, out.data()));
    EXPECT_EQ(out, ssBad) << "implicit rejection";

    // A key parsed once must give the same secret as the raw bytes.
    mlkem768::DecapsKey parsed;
    ASSERT_FALSE(mlkem768::parseDecapsKey(dk, &parsed));
    ASSERT_FALSE(mlkem768::decaps(parsed, ct, out.data()));
    EXPECT_EQ(out, ss);
  }
}

TEST(MLKEM768, InputChecks) {
  auto v = loadVectors("mlkem768/vectors.json").at(0);
  auto ek = unhex(v["ek"]), dk = unhex(v["dk"]), ct = unhex(v["ct"]), m = unhex(v["m"]);
  std::vector<uint8_t> c(mlkem768::kCiphertextSize), ss(32);

  // A coefficient of q (0xd01) in the first slot breaks the modulus check.
  auto badEk = ek;
  // Coefficients are packed in 12 bits, low bits first. Byte 0 holds 0x01 and the low half of byte
  // 1 holds 0xd, giving 0xd01 = 3329. The high half belongs to the next coefficient and is kept.
  badEk[0] = 0x01;
  badEk[1] = static_cast<uint8_t>((badEk[1] & 0xf0) | 0x0d);
  EXPECT_EQ(mlkem768::encaps(badEk, m.data(), c.data(), ss.data()).text(),
            "mlkem768: encapsulation key fails the modulus check");
  EXPECT_EQ(mlkem768::encaps(std::span(ek).first(1183), m.data(), c.data(), ss.data()).text(),
            "mlkem768: bad encapsulation key length");

  auto badDk = dk;
  // The embedded key starts after the 768 * 12 / 8 = 1152 bytes of the secret vector.
  badDk[1152 + 5] ^= 1;  // inside the embedded ek: its hash no longer matches
  EXPECT_EQ(mlkem768::decaps(badDk, ct, ss.data()).text(),
            "mlkem768: decapsulation key fails the hash check");
  EXPECT_EQ(mlkem768::decaps(std::span(dk).first(2399), ct, ss.data()).text(),
            "mlkem768: bad decapsulation key length");
  EXPECT_EQ(mlkem768::decaps(dk, std::span(ct).first(1087), ss.data()).text(),
            "mlkem768: bad ciphertext length");
}

}  // namespace
}  // namespace lv::e2ee
