/*
 * Checks the unpadded base64url and hex codecs in both directions: fixed vectors pin the alphabet,
 * a seeded random sweep covers lengths 0 to 69, and malformed input must be refused.
 */
#include "e2ee/codec.h"

#include <gtest/gtest.h>

#include <random>

namespace lv::e2ee {
namespace {

TEST(Codec, Base64urlRoundTripsEveryLengthAndByte) {
  std::mt19937 rng(5);
  for (size_t n = 0; n < 70; n++) {
    std::string s(n, '\0');
    for (auto& c : s) c = static_cast<char>(rng());
    std::string e = b64urlEncode(s);
    // Four thirds of the input, rounded up, with no padding: 1 byte gives (4 + 2) / 3 = 2
    // characters, 2 bytes give 3, 3 bytes give 4.
    EXPECT_EQ(e.size(), (n * 4 + 2) / 3);
    EXPECT_EQ(e.find_first_of("+/="), std::string::npos);
    auto d = b64urlDecode(e);
    ASSERT_TRUE(d.ok()) << e;
    EXPECT_EQ(*d, s);
  }
  std::string all;
  for (int i = 0; i < 256; i++) all += static_cast<char>(i);
  EXPECT_EQ(*b64urlDecode(b64urlEncode(all)), all);
  // The six-bit groups are 62, 63 and 60, so this pins both characters that differ from standard
  // base64.
  EXPECT_EQ(b64urlEncode(std::string("\xfb\xff", 2)), "-_8");
}

TEST(Codec, Base64urlRejectsMalformed) {
  struct Case { const char* in; const char* err; };
  for (const Case& c : std::initializer_list<Case>{
           {"ab+d", "illegal base64 data at input byte 2"},
           {"abc=", "illegal base64 data at input byte 3"},
           {"abcde", "illegal base64 data at input byte 4"},  // a lone last character
           {"ab d", "illegal base64 data at input byte 2"},
           {"-_9", "illegal base64 data at input byte 2"},    // unused bits set
       }) {
    EXPECT_EQ(b64urlDecode(c.in).err().text(), c.err) << c.in;
  }
  EXPECT_EQ(*b64urlDecode(""), "");
}

TEST(Codec, Hex) {
  EXPECT_EQ(hexEncode(std::string("\x01\xab\xff", 3)), "01abff");
  std::string out;
  EXPECT_TRUE(hexDecode("01ABff", &out));
  EXPECT_EQ(out, std::string("\x01\xab\xff", 3));
  EXPECT_FALSE(hexDecode("abc", &out));
  EXPECT_FALSE(hexDecode("0g", &out));
  // ':' follows '9' in ASCII, so a digit range one too wide would accept it.
  EXPECT_FALSE(hexDecode("0:", &out));
}

}  // namespace
}  // namespace lv::e2ee
