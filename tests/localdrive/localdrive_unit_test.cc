/*
 * Calls the path rules, the request-target parser and the gzip helpers directly with literal
 * input, so no server or disk is involved. The tests share no state and can run in any order.
 * Results come back through out-parameters while the bool return tells whether the input was
 * accepted, so each out-parameter is checked after a successful call.
 */
#include <gtest/gtest.h>

#include <zlib.h>

#include "tools/localdrive/exchange.h"
#include "tools/localdrive/gz.h"
#include "tools/localdrive/paths.h"

namespace lv::localdrive {
namespace {

TEST(Paths, Validity) {
  struct Case {
    std::string p;
    bool plain, encrypted;
  };
  // The long names pin the length limits: 255 bytes pass in both modes, 256 pass only in the
  // encrypted one, and 401 fail in both. The case with a NUL passes its length, 4, because a plain
  // literal would end at "/a" and be valid.
  const Case cases[] = {
      {"/", true, true},
      {"/a", true, true},
      {"/a/b c/d", true, true},
      {"", false, false},
      {"a", false, false},
      {"/a/", false, false},
      {"/a//b", false, false},
      {"/.", false, false},
      {"/a/./b", false, false},
      {"/a/..", false, false},
      {"/..a", true, true},
      {"/" + std::string(255, 'x'), true, true},
      {"/" + std::string(256, 'x'), false, true},
      {"/" + std::string(401, 'x'), false, false},
      {std::string("/a\0b", 4), false, false},
      {"/\xff\xfe", false, false},
      {"/caf\xc3\xa9", true, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(validPath(c.p, false), c.plain) << c.p;
    EXPECT_EQ(validPath(c.p, true), c.encrypted) << c.p;
  }
}

TEST(Paths, SplitJoinBelow) {
  std::string parent, name;
  splitPath("/a/b", &parent, &name);
  EXPECT_EQ(parent, "/a");
  EXPECT_EQ(name, "b");
  splitPath("/a", &parent, &name);
  EXPECT_EQ(parent, "/");
  EXPECT_EQ(joinPath("/", "a"), "/a");
  EXPECT_EQ(joinPath("/a", "b"), "/a/b");
  EXPECT_EQ(joinPath("", ""), "/");
  EXPECT_TRUE(atOrBelow("/a/b", "/a"));
  EXPECT_TRUE(atOrBelow("/a", "/a"));
  EXPECT_FALSE(atOrBelow("/ab", "/a"));
  EXPECT_TRUE(atOrBelow("/x", "/"));
}

TEST(Paths, DriveNames) {
  EXPECT_TRUE(validDriveName("main"));
  EXPECT_TRUE(validDriveName("team-1.b_c"));
  EXPECT_FALSE(validDriveName(""));
  EXPECT_FALSE(validDriveName(".."));
  EXPECT_FALSE(validDriveName("a/b"));
  EXPECT_FALSE(validDriveName(std::string(65, 'a')));
}

TEST(Target, Query) {
  std::string path;
  std::map<std::string, std::string> q;
  // "%2Fa+b" must come out as "/a b": the escape becomes a slash and the plus a space. Of a
  // repeated key the first value stays, and a key without "=" is still present.
  ASSERT_TRUE(parseTarget("/d/main/stat?path=%2Fa+b&x=1&x=2&flag", &path, &q));
  EXPECT_EQ(path, "/d/main/stat");
  EXPECT_EQ(q["path"], "/a b");
  EXPECT_EQ(q["x"], "1");
  EXPECT_EQ(q.count("flag"), 1u);
  q.clear();
  EXPECT_FALSE(parseTarget("/d/main/stat?path=%2", &path, &q));
  q.clear();
  EXPECT_FALSE(parseTarget("/d/main/stat?path=%zz", &path, &q));
}

TEST(Gzip, RoundTripAndMalformed) {
  std::string plain(100000, 'a');
  std::string z = gzipFast(plain);
  EXPECT_LT(z.size(), plain.size() / 10);
  std::string out;
  ASSERT_TRUE(gunzip(z, 1 << 20, &out));
  EXPECT_EQ(out, plain);
  EXPECT_FALSE(gunzip(z, 1000, &out)) << "past the limit";
  EXPECT_FALSE(gunzip(z.substr(0, z.size() / 2), 1 << 20, &out)) << "truncated";
  EXPECT_FALSE(gunzip("not gzip at all", 1 << 20, &out));
  EXPECT_FALSE(gunzip(z + "trailing", 1 << 20, &out));

  std::string small;
  ASSERT_TRUE(gzipIfSmaller(plain, &small));
  ASSERT_TRUE(gunzip(small, 1 << 20, &out));
  EXPECT_EQ(out, plain);
  // A fixed seed gives the same bytes on every run. Each byte is the top one of a wrapping 32-bit
  // state, which leaves deflate no pattern to shorten, and 300000 bytes stay below the 1 << 20
  // limit used to unpack them.
  std::string noise(300000, '\0');
  uint32_t x = 1;
  for (auto& c : noise) c = static_cast<char>((x = x * 1103515245 + 12345) >> 24);
  EXPECT_FALSE(gzipIfSmaller(noise, &small)) << "content that does not compress";
  ASSERT_TRUE(gunzip(gzipFast(noise), 1 << 20, &out));
  EXPECT_TRUE(out == noise);
  EXPECT_FALSE(gzipIfSmaller("", &small));
}

}  // namespace
}  // namespace lv::localdrive
