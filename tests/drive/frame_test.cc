// Pure parts of the request frame and the Batcher: query encoding, the gzip rule, key headers,
// batch taking, the batch body and the matching of results to items.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/rand.h"
#include "drive/api.h"
#include "drive/api_err.h"
#include "drive/batcher.h"
#include "drive/gzip_body.h"
#include "drive/query.h"

namespace lv {
namespace {

// Calls the encoding and decoding functions directly, with no service running, and mostly compares
// their results with fixed values. The later tests follow a batch in order: takeBatch cuts it from
// the queue, encodeBatchBody frames it, and decodeBatchAnswer turns the reply into one result per
// item. The earlier ones cover what surrounds a request, namely its query, its headers and the
// choice to compress a body. The gzip tests use random bytes, so they check size limits and a
// round trip instead of exact output.
TEST(Query, EncodesSortedFormStyle) {
  struct Case {
    Query q;
    std::string want;
  } cases[] = {
      {{}, ""},
      {{{"path", {"/a b/c"}}}, "path=%2Fa+b%2Fc"},
      {{{"to", {"x"}}, {"path", {"p"}}, {"data", {"1"}}}, "data=1&path=p&to=x"},
      {{{"k", {"a&b=c+d%"}}}, "k=a%26b%3Dc%2Bd%25"},
      {{{"n", {"\xc3\xa9~-_."}}}, "n=%C3%A9~-_."},
      {{{"e", {""}}}, "e="},
      {{{"none", {}}, {"a", {"1"}}}, "a=1"},
  };
  // A space becomes "+", so a real plus sign has to become %2B. Escaping works on bytes, which is
  // why one accented letter gives two escapes. A key with one empty value is still written as
  // "e=", while a key with no values disappears.
  for (auto& c : cases) EXPECT_EQ(encodeQuery(c.q), c.want);
  EXPECT_EQ(firstValue({{"path", {"/x", "/y"}}}, "path"), "/x");
  EXPECT_EQ(firstValue({}, "path"), "");
}

TEST(GzipRule, KeepsCompressedOnlyWhenWorthIt) {
  std::string zeros1000(1000, '\0'), zeros1024(1024, '\0'), zeros2000(2000, '\0');
  auto rb = randBytes(2000);
  std::string random2000(rb.begin(), rb.end());
  EXPECT_FALSE(compressBody(zeros1000));  // under 1 KiB: never
  EXPECT_FALSE(compressBody(random2000)); // does not shrink by a tenth
  // 1024 bytes is the smallest size that may be compressed. For 2000 bytes the result must stay
  // below 1800.
  for (auto* body : {&zeros1024, &zeros2000}) {
    auto gz = compressBody(*body);
    ASSERT_TRUE(gz);
    EXPECT_LT(gz->size(), body->size() * 9 / 10);
    EXPECT_EQ(gunzip(*gz), *body);
  }
  EXPECT_FALSE(gunzip("not gzip"));
  std::string gz = gzipFast(zeros2000);
  // Half a stream starts like valid gzip but has no end. It must give no value, not the part that
  // could be unpacked.
  EXPECT_FALSE(gunzip(gz.substr(0, gz.size() / 2)));
}

TEST(GzipRule, LargeBodiesAreOneStreamWithTheSameRule) {
  // Large bodies are compressed in parts at once; the result must still be one gzip stream
  // that any reader takes, kept by the same rule.
  struct tc {
    const char* name;
    size_t size;
    int everyZero;  // every nth byte is 0, the rest random; 1: all zeros, 0: all random
    bool zeroTail;  // the second half is zeros
    bool kept;
  };
  const tc cases[] = {
      {"random, 1 MiB", 1 << 20, 0, false, false},
      {"zeros, at the part size", 256 << 10, 1, false, true},
      {"zeros, odd length", (1 << 20) + 7, 1, false, true},
      {"one byte in two zero", 1 << 20, 2, false, true},
      {"random with a zero tail", 4 << 20, 0, true, true},
  };
  for (const tc& c : cases) {
    SCOPED_TRACE(c.name);
    auto rb = randBytes(c.size);
    std::string body(rb.begin(), rb.end());
    for (size_t i = 0; i < body.size(); i++) {
      // everyZero is tested first because 0 means all random and would otherwise be a division by
      // zero.
      if (c.everyZero && i % c.everyZero == 0) body[i] = '\0';
    }
    // In the 4 MiB case this leaves 2 MiB random and 2 MiB zeros. The first half does not shrink,
    // but the whole does, so the rule has to look at the total and not at the start of the body.
    if (c.zeroTail) std::fill(body.begin() + body.size() / 2, body.end(), '\0');
    auto gz = compressBody(body);
    ASSERT_EQ(gz.has_value(), c.kept);
    if (!gz) continue;
    EXPECT_LT(gz->size(), body.size() * 9 / 10);
    EXPECT_EQ(gunzip(*gz), body);
  }
}

TEST(SetAuth, PersonalTokenGoesInAuthorization) {
  HttpHeaders h;
  setAuth(h, "lvpt_secret");
  EXPECT_EQ(h.get("authorization"), "Bearer lvpt_secret");
  EXPECT_FALSE(h.has("x-key"));
  // None of these is a personal token: the prefix must be complete, with its underscore, and stand
  // at the very start. Such keys go in X-Key, and only one of the two headers is ever set.
  for (std::string k : {"plainkey", "lvpt", "xlvpt_abc"}) {
    HttpHeaders o;
    setAuth(o, k);
    EXPECT_EQ(o.get("X-KEY"), k);
    EXPECT_FALSE(o.has("Authorization"));
  }
}

TEST(HttpHeaders, CaseInsensitiveSetReplaces) {
  HttpHeaders h;
  h.add("x-meta", "1");
  h.add("X-Meta", "2");
  EXPECT_EQ(h.get("X-META"), "1");
  h.set("X-Meta", "3");
  // add kept both fields and get answered with the first. set has to remove both, whatever their
  // case, or an old value would remain beside the new one.
  EXPECT_EQ(h.fields().size(), 1u);
  EXPECT_EQ(h.get("x-meta"), "3");
  EXPECT_EQ(h.get("absent"), "");
}

// Has no done slot, since these items are only measured and encoded and nobody waits for an
// answer.
bItemPtr item(size_t dataBytes, std::string op = "commit") {
  auto it = std::make_shared<bItem>();
  it->hdr = {{"op", op}, {"path", "/f"}};
  it->data.assign(dataBytes, 'x');
  return it;
}

// Takes the queue by value because takeBatch removes what it returns. The loop ends only if each
// call on a queue that is not empty takes at least one item.
std::vector<size_t> batchSizes(std::deque<bItemPtr> q) {
  std::vector<size_t> out;
  while (!q.empty()) out.push_back(takeBatch(q).size());
  return out;
}

TEST(TakeBatch, ItemAndDataLimits) {
  std::deque<bItemPtr> many;
  for (int i = 0; i < 1200; i++) many.push_back(item(0));
  EXPECT_EQ(batchSizes(many), (std::vector<size_t>{500, 500, 200}));

  const size_t MiB = 1 << 20;
  EXPECT_EQ(batchSizes({item(3 * MiB), item(2 * MiB), item(1 * MiB)}), (std::vector<size_t>{1, 2}));
  // Exactly 4 MiB fits; a lone oversized item still goes, alone.
  EXPECT_EQ(batchSizes({item(2 * MiB), item(2 * MiB), item(1)}), (std::vector<size_t>{2, 1}));
  // 5 MiB is over the limit by itself. If it were refused, it would block everything behind it;
  // instead it goes alone and the small item follows.
  EXPECT_EQ(batchSizes({item(5 * MiB), item(1)}), (std::vector<size_t>{1, 1}));
  std::deque<bItemPtr> empty;
  EXPECT_TRUE(takeBatch(empty).empty());
}

TEST(BatchBody, LengthHeaderItemsThenData) {
  auto a = item(3), b = item(0, "mkdir"), c = item(2);
  a->data = "abc";
  c->data = "de";
  std::string body = encodeBatchBody({a, b, c});
  ASSERT_GE(body.size(), 4u);
  // The header length is four bytes, highest first. The casts matter because char may be signed,
  // and a byte above 127 would then spread its sign over the higher bits.
  uint32_t n = (uint8_t(body[0]) << 24) | (uint8_t(body[1]) << 16) | (uint8_t(body[2]) << 8) |
               uint8_t(body[3]);
  // The 5 is the data of all items: 3 bytes, none for the mkdir, and 2. Nothing separates one
  // item's data from the next.
  ASSERT_EQ(body.size(), 4 + n + 5);
  auto hdr = nlohmann::json::parse(body.substr(4, n));
  ASSERT_EQ(hdr["items"].size(), 3u);
  EXPECT_EQ(hdr["items"][1]["op"], "mkdir");
  EXPECT_EQ(body.substr(4 + n), "abcde");
}

// Results belong to items by position: the third has no path at all and still lands in the third
// place. A refusal inside the list does not make the decoding itself fail.
TEST(BatchAnswer, ResultsMatchItems) {
  std::string ok = R"({"results":[
    {"status":200,"id":7,"path":"/a","kind":"f","version":2,"missing":[]},
    {"status":409,"errno":"ECONFLICT","path":"/b"},
    {"status":409,"errno":"EMISSING","missing":["main/c/aa","main/c/bb"]}]})";
  auto r = decodeBatchAnswer(ok, 3);
  ASSERT_TRUE(r) << r.err().text();
  ASSERT_EQ(r->size(), 3u);
  ASSERT_TRUE((*r)[0].m);
  EXPECT_FALSE((*r)[0].err);
  EXPECT_EQ((*r)[0].m->ID, 7);
  EXPECT_EQ((*r)[0].m->Version, 2);
  const apiErr* e1 = asApiErr((*r)[1].err);
  ASSERT_TRUE(e1);
  EXPECT_EQ(e1->status, 409);
  EXPECT_EQ(e1->errnoName, "ECONFLICT");
  EXPECT_FALSE((*r)[1].m);
  const apiErr* e2 = asApiErr((*r)[2].err);
  ASSERT_TRUE(e2);
  EXPECT_EQ(e2->missing, (std::vector<std::string>{"main/c/aa", "main/c/bb"}));
}

// An answer without "results" counts as an empty list and fails on the number, while one of the
// wrong type gets a message of its own. An empty body is not JSON, so it fails like the array
// does.
TEST(BatchAnswer, UnusableAnswersFailTheWholeBatch) {
  struct Case {
    std::string body;
    size_t items;
    std::string want;
  } cases[] = {
      {R"({"results":[{"status":200},{"status":200}]})", 3, "batch: 2 results for 3 items"},
      {R"({"results":[]})", 1, "batch: 0 results for 1 items"},
      {R"({})", 1, "batch: 0 results for 1 items"},
      {"", 1, "batch: answer is not a JSON object"},
      {"[1,2]", 2, "batch: answer is not a JSON object"},
      {R"({"results":{"a":1}})", 1, "batch: \"results\" is not a list"},
  };
  for (auto& c : cases) {
    auto r = decodeBatchAnswer(c.body, c.items);
    ASSERT_FALSE(r) << c.body;
    EXPECT_EQ(r.err().text(), c.want);
  }
  // A malformed single result fails only its own item.
  auto r = decodeBatchAnswer(R"({"results":[7,{"status":200,"id":"x"}]})", 2);
  ASSERT_TRUE(r);
  EXPECT_TRUE((*r)[0].err);
  EXPECT_TRUE((*r)[1].err);
}

}  // namespace
}  // namespace lv
