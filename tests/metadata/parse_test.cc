// Path arithmetic, feed-message decoding and feed addresses: the parsers the feed runs on
// outside input.
#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "metadata/event.h"
#include "metadata/paths.h"
#include "metadata/ws_client.h"

namespace lv {
namespace {

// The rows pin the edge cases: the root is its own parent and has an empty name, and a path
// without a leading slash counts as lying directly under the root, so "a" gives "/" and "a", and
// "" gives "/" and "".
TEST(Paths, ParentAndName) {
  struct Case {
    const char* path;
    const char* parent;
    const char* name;
  } cases[] = {
      {"/", "/", ""},      {"/a", "/", "a"},        {"/a/b", "/a", "b"},
      {"/a/b/c", "/a/b", "c"}, {"a", "/", "a"},     {"", "/", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parentOf(c.path), c.parent) << c.path;
    EXPECT_EQ(baseName(c.path), c.name) << c.path;
  }
  // The root already ends in a slash, so joining it must not add a second one ("//a").
  EXPECT_EQ(joinPath("/", "a"), "/a");
  EXPECT_EQ(joinPath("/a", "b"), "/a/b");
}

// A plain prefix check would take "/xy" for something below "/x"; the match has to end at a slash
// or at the end of the path. The root needs its own case, because "/" plus a slash is "//", which
// starts none of these paths.
TEST(Paths, AtOrBelow) {
  struct Case {
    const char* path;
    const char* dir;
    bool want;
  } cases[] = {
      {"/x", "/x", true},     {"/x/y", "/x", true}, {"/xy", "/x", false},
      {"/", "/x", false},     {"/x", "/", true},    {"/", "/", true},
      {"/a/b/c", "/a/b", true}, {"/a/bc", "/a/b", false},
  };
  for (const auto& c : cases) EXPECT_EQ(atOrBelow(c.path, c.dir), c.want) << c.path << " " << c.dir;
}

TEST(Paths, NamesTheDriveCanHold) {
  const std::string n255(255, 'n');
  // 1 + 250 + 15 * 251 = 4016. The long run of 'e' has no slash, so the rows using it also show
  // that the 255-byte limit applies to the new name and not to the parts of the directory.
  const std::string deep = "/" + std::string(250, 'd') + std::string(15 * 251, 'e');  // 4016 bytes
  // Strings rather than char pointers, so that a row can hold a NUL byte; a pointer would end
  // "a\0b" at "a" and turn it into a valid name.
  struct Case {
    std::string dir, name;
    int want;
  } cases[] = {
      {"/", "a", 0},
      {"/a", "caf\xc3\xa9 \xe6\x97\xa5 \xf0\x9f\x8e\x89", 0},
      {"/", n255, 0},
      {"/", n255 + "n", ENAMETOOLONG},
      {"/", "\xff\xfe", EILSEQ},
      {"/", "a\xc0\xaf", EILSEQ},          // overlong "/"
      {"/", "\xed\xa0\x80", EILSEQ},      // a surrogate
      {"/", "\xf4\x90\x80\x80", EILSEQ},  // above U+10FFFF
      {"/", "\xe6\x97", EILSEQ},           // cut short
      {"/", "", EINVAL},
      {"/", ".", EINVAL},
      {"/", "..", EINVAL},
      {"/", "...", 0},
      {"/", "a/b", EINVAL},
      {"/", std::string("a\0b", 3), EINVAL},
      {"", "a", 0},
      {deep, std::string(79, 'x'), 0},             // 4096 bytes
      {deep, std::string(80, 'x'), ENAMETOOLONG},  // 4097
  };
  // The two rows at the path limit depend on this size: 4016 + 1 slash + 79 = 4096 passes, one
  // byte more fails.
  ASSERT_EQ(deep.size(), 4016u);
  for (const auto& c : cases) {
    EXPECT_EQ(nameErr(c.dir, c.name), c.want) << c.dir.size() << " " << c.name;
  }

  // Slashes, ".." and invalid UTF-8 all pass here, although nameErr refuses each of them in a
  // name. Only emptiness, a NUL byte and a length above 4096 are errors.
  EXPECT_EQ(targetErr("../x/\xff"), 0);  // a link target is bytes
  EXPECT_EQ(targetErr(std::string(4096, 't')), 0);
  EXPECT_EQ(targetErr(std::string(4097, 't')), ENAMETOOLONG);
  EXPECT_EQ(targetErr(""), EINVAL);
  EXPECT_EQ(targetErr(std::string("a\0", 2)), EINVAL);
}

// True only for a direct child with a usable name: a grandchild, the directory itself, an empty
// name, "." and "..", and invalid UTF-8 are all turned down. In "//a" the part after the root is
// "/a", which is no single name.
TEST(Paths, EntriesOfAListing) {
  struct Case {
    const char* path;
    const char* dir;
    bool want;
  } cases[] = {
      {"/a", "/", true},      {"/d/a", "/d", true},   {"/d/e/a", "/d", false},
      {"/e/a", "/d", false},  {"/", "/", false},      {"/d/", "/d", false},
      {"/d/..", "/d", false}, {"/d/.", "/d", false},  {"a", "/", false},
      {"", "/", false},       {"/d/\xff", "/d", false}, {"//a", "/", false},
  };
  for (const auto& c : cases) EXPECT_EQ(childOf(c.path, c.dir), c.want) << c.path << " " << c.dir;
}

TEST(FeedMessage, Decodes) {
  // A lone object gives a list of one event, and the unknown key "extra" is skipped rather than
  // refused.
  auto one = decodeFeedMessage(R"({"type":"rename","path":"/x","to":"/y/x","dir":true,"c":"abc","extra":1})");
  ASSERT_TRUE(one.ok()) << one.err().text();
  ASSERT_EQ(one->size(), 1u);
  EXPECT_EQ((*one)[0].Type, "rename");
  EXPECT_EQ((*one)[0].Path, "/x");
  EXPECT_EQ((*one)[0].To, "/y/x");
  EXPECT_TRUE((*one)[0].Dir);
  EXPECT_EQ((*one)[0].C, "abc");

  // Events keep the order of the array, and a null "to" reads like an absent one.
  auto batch = decodeFeedMessage(R"([{"type":"write","path":"/a"},{"type":"delete","path":"/b","to":null}])");
  ASSERT_TRUE(batch.ok());
  ASSERT_EQ(batch->size(), 2u);
  EXPECT_EQ((*batch)[1].Type, "delete");
  EXPECT_EQ((*batch)[1].To, "");

  // An empty array is a valid message with no events, which is different from a decoding error.
  auto empty = decodeFeedMessage("[]");
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->empty());
}

// One bad element spoils the whole batch: the valid {"path":"/a"} before the 3 is not returned. A
// known field of the wrong type is an error too, not a default.
TEST(FeedMessage, RejectsMalformed) {
  const char* bad[] = {
      "",  "{",  "pong", "null", "42", "\"s\"", R"({"path":7})", R"({"dir":"yes"})",
      R"({"c":[]})", R"([{"path":"/a"},3])", R"([{"path":"/a"},{"type":false}])", "[",
      " [{}]",  // not an array by its first byte, and no object either
      "{\"path\":\"/a\"} trailing", "\xff\xfe",
  };
  for (const char* m : bad) EXPECT_FALSE(decodeFeedMessage(m).ok()) << m;
}

TEST(FeedMessage, RandomBytesNeverCrash) {
  // A fixed start value makes each run produce the same messages, so a crash can be repeated.
  uint32_t x = 12345;
  for (int i = 0; i < 2000; i++) {
    std::string m;
    int n = i % 40;
    // Odd rounds draw from characters common in JSON, which gets further into the parser than the
    // raw bytes of the even rounds.
    const char alphabet[] = "[]{}\",:truefalsnul0123456789 /abc\\";
    for (int k = 0; k < n; k++) {
      x = x * 1103515245 + 12345;
      // The upper bits are used because the low bits of such a generator repeat after short
      // cycles. The - 1 leaves out the terminating NUL of the alphabet.
      m.push_back(i % 2 ? alphabet[(x >> 16) % (sizeof alphabet - 1)] : char(x >> 16));
    }
    (void)decodeFeedMessage(m);
  }
}

// Without a port the scheme decides (80 or 443), and the Host header then carries none. An IPv6
// host loses its brackets for connecting but keeps them in the header. A URL without a path asks
// for "/", with any query kept behind it.
TEST(FeedAddress, Parses) {
  struct Case {
    const char* url;
    bool tls;
    const char* host;
    const char* port;
    const char* hostHeader;
    const char* target;
  } cases[] = {
      {"ws://127.0.0.1:8080/d/main/watch?batch=1", false, "127.0.0.1", "8080", "127.0.0.1:8080",
       "/d/main/watch?batch=1"},
      {"wss://drive.example/api/d/main/watch?batch=1", true, "drive.example", "443",
       "drive.example", "/api/d/main/watch?batch=1"},
      {"ws://[::1]:9/x", false, "::1", "9", "[::1]:9", "/x"},
      {"ws://host", false, "host", "80", "host", "/"},
      {"ws://host?q=1", false, "host", "80", "host", "/?q=1"},
  };
  for (const auto& c : cases) {
    auto t = parseWsURL(c.url);
    ASSERT_TRUE(t.ok()) << c.url << ": " << t.err().text();
    EXPECT_EQ(t->tls, c.tls) << c.url;
    EXPECT_EQ(t->host, c.host) << c.url;
    EXPECT_EQ(t->port, c.port) << c.url;
    EXPECT_EQ(t->hostHeader, c.hostHeader) << c.url;
    EXPECT_EQ(t->target, c.target) << c.url;
  }
  // In order: wrong scheme, no host (twice), a port that is no number, an unclosed bracket, and a
  // port without a host.
  for (const char* u : {"http://h/x", "ws://", "ws:///x", "ws://h:8x/", "ws://[::1/", "ws://:80/"}) {
    EXPECT_FALSE(parseWsURL(u).ok()) << u;
  }
}

}  // namespace
}  // namespace lv
