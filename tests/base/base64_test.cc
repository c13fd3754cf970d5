/*
 * Checks base64Encode and base64Decode against fixed pairs in both directions, then gives the
 * decoder malformed text, which must yield no value.
 */
#include <gtest/gtest.h>

#include "base/base64.h"

namespace lv {
namespace {

TEST(Base64, RoundTripsAndRejectsMalformed) {
  const std::pair<std::string, std::string> known[] = {
      {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="},
      {std::string("\0\xff\xfe", 3), "AP/+"},
  };
  for (auto& [raw, enc] : known) {
    EXPECT_EQ(base64Encode(raw), enc);
    auto d = base64Decode(enc);
    ASSERT_TRUE(d.has_value()) << enc;
    EXPECT_EQ(*d, raw);
  }
  // Missing padding, padding followed by more text and foreign characters each make the whole
  // input fail.
  for (const char* bad : {"Zg", "Zg=", "Z===", "Zm9v!A==", "=Zm9", "Zg==Zg==", "Zm=v"}) {
    EXPECT_FALSE(base64Decode(bad).has_value()) << bad;
  }
}

}  // namespace
}  // namespace lv
