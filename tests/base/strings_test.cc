/*
 * Tests UTF-8 checking, reading one character at an offset, quoting and suffix matching, mostly at
 * the edges where a neighbouring input gives the other answer. Sequences that validUtf8 rejects
 * are also passed to strf's %q, which must escape them.
 */
#include <gtest/gtest.h>

#include <string>

#include "base/format.h"
#include "base/strings.h"
#include "base/utf8.h"

namespace lv {
namespace {

TEST(Utf8, WellFormed) {
  struct Case {
    const char* what;
    std::string s;
    bool valid;
  };
  // Valid and invalid rows meet at the limits: ED 9F BF is U+D7FF and passes, while ED A0 80 would
  // be U+D800, a surrogate, and fails. F4 8F BF BF is U+10FFFF, and F4 90 80 80 is one past it.
  const Case cases[] = {
      {"empty", "", true},
      {"ascii", "plain.txt", true},
      {"two bytes", "caf\xC3\xA9", true},
      {"three bytes", "\xE2\x82\xAC", true},
      {"four bytes", "\xF0\x9F\x98\x80", true},
      {"last code point", "\xF4\x8F\xBF\xBF", true},
      {"last before surrogates", "\xED\x9F\xBF", true},
      {"first after surrogates", "\xEE\x80\x80", true},
      {"NUL is a character", std::string("a\0b", 3), true},
      {"overlong slash", "\xC0\xAF", false},
      {"overlong C1", "\xC1\xBF", false},
      {"overlong three", "\xE0\x80\xAF", false},
      {"overlong three, largest", "\xE0\x9F\xBF", false},
      {"overlong four", "\xF0\x8F\xBF\xBF", false},
      {"high surrogate", "\xED\xA0\x80", false},
      {"low surrogate", "\xED\xBF\xBF", false},
      {"surrogate pair", "\xED\xA0\xBD\xED\xB8\x80", false},
      {"truncated two", "caf\xC3", false},
      {"truncated three", "\xE2\x82", false},
      {"truncated four", "\xF0\x9F\x98", false},
      {"truncated mid-string", "\xE2\x82x", false},
      {"lone continuation", "\x80", false},
      {"above U+10FFFF", "\xF4\x90\x80\x80", false},
      {"F5 lead", "\xF5\x80\x80\x80", false},
      {"five-byte lead", "\xF8\x88\x80\x80\x80", false},
      {"FF", "\xFF", false},
  };
  for (const auto& c : cases) EXPECT_EQ(validUtf8(c.s), c.valid) << c.what;
}

TEST(Utf8, CharAt) {
  uint32_t cp = 0;
  // The characters start at offsets 0, 1, 3 and 6, and a lone lead byte sits at 10. The return
  // value is the length in bytes, so adding it to the offset gives the next start; 0 means that no
  // whole character starts there.
  const std::string s = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xC3";
  EXPECT_EQ(utf8CharAt(s, 0, &cp), 1u);
  EXPECT_EQ(cp, 'a');
  EXPECT_EQ(utf8CharAt(s, 1, &cp), 2u);
  EXPECT_EQ(cp, 0xE9u);
  EXPECT_EQ(utf8CharAt(s, 3, &cp), 3u);
  EXPECT_EQ(cp, 0x20ACu);
  EXPECT_EQ(utf8CharAt(s, 6, &cp), 4u);
  EXPECT_EQ(cp, 0x1F600u);
  EXPECT_EQ(utf8CharAt(s, 7), 0u);   // inside a character
  EXPECT_EQ(utf8CharAt(s, 10), 0u);  // cut at the end
}

// %q keeps well-formed characters and escapes each byte of the rest, as Go's %q does.
TEST(Utf8, QuoteEscapesWhatIsNotWellFormed) {
  EXPECT_EQ(strf("%q", "\xED\xA0\x80"), "\"\\xed\\xa0\\x80\"");
  EXPECT_EQ(strf("%q", "\xE0\x80\xAF"), "\"\\xe0\\x80\\xaf\"");
  EXPECT_EQ(strf("%q", "\xF4\x90\x80\x80"), "\"\\xf4\\x90\\x80\\x80\"");
  EXPECT_EQ(strf("%q", "\xF0\x9F\x98\x80"), "\"\xF0\x9F\x98\x80\"");
}

TEST(Strings, EndsWith) {
  EXPECT_TRUE(endsWith("index.lock", ".lock"));
  EXPECT_TRUE(endsWith(".lock", ".lock"));
  EXPECT_TRUE(endsWith("x", ""));
  // The suffix is longer than the text, which must give false rather than read before its start.
  EXPECT_FALSE(endsWith("lock", ".lock"));
  EXPECT_FALSE(endsWith("index.lock2", ".lock"));
  EXPECT_FALSE(endsWith("", "a"));
}

}  // namespace
}  // namespace lv
