// The translation of requests and answers, on the bytes the drive would see and send.
#include "e2ee/e2ee_api.h"

#include <gtest/gtest.h>

#include "base/base64.h"
#include "tests/e2ee/forge.h"

namespace lv::e2ee {
namespace {

using nlohmann::json;

// The key is kept beside the cipher because forgeName needs the raw bytes. It must stay declared
// before c, whose initializer reads it. Two different fill bytes give two unrelated drives' keys,
// as in k(1) and old(2).
struct cipher {
  std::vector<uint8_t> key;
  std::shared_ptr<driveCrypt> c;
  explicit cipher(uint8_t fill) : key(32, fill), c(*newDriveCrypt(key)) {}
};

// Passed to e2eeRequest as a function; its value starts the clear piece keys, as in "main/c/" plus
// a hash.
std::string prefix() { return "main"; }

// Builds a batch body: four bytes of header length, highest first, then the JSON header, then the
// items' data back to back. An empty item list gives the 12-byte header {"items":[]}, so the
// length bytes are 0, 0, 0, 12.
std::string frame(const json& items, const std::string& data) {
  std::string h = json{{"items", items}}.dump();
  std::string out(4, '\0');
  out[0] = static_cast<char>(h.size() >> 24);
  out[1] = static_cast<char>(h.size() >> 16);
  out[2] = static_cast<char>(h.size() >> 8);
  out[3] = static_cast<char>(h.size());
  return out + h + data;
}

// Runs the answer translator of a request on body (and headers).
Result<std::string> answer(const driveCrypt& c, std::string_view method, std::string_view op, const Query& q,
                           std::string body, HttpHeaders* h = nullptr) {
  // The request is translated without a body only to get its answer translator, so an operation
  // that needs a body, such as batch, already fails here.
  auto t = e2eeRequest(c, prefix, method, op, q, std::nullopt);
  if (!t) return t.err();
  HttpHeaders none;
  // The translator rewrites body and headers in place. Headers passed by the caller are changed
  // too, which lets tests look at x-meta afterwards.
  if (Error e = t->answer(body, h ? *h : none)) return e;
  return body;
}

TEST(Translate, QueryPathsAndTargetsAreEncryptedOnACopy) {
  cipher k(1);
  const Query q{{"path", {"/a/b"}}, {"to", {"/c"}}, {"target", {"../x"}}, {"mode", {"420"}}};
  auto t = e2eeRequest(*k.c, prefix, "POST", "symlink", q, std::nullopt);
  ASSERT_TRUE(t.ok());
  EXPECT_EQ(firstValue(q, "path"), "/a/b") << "the caller's query is left alone";
  // Comparing with a second encPath call works only while path encryption gives the same result
  // for the same path. The link target is opened instead of compared, and mode is not a path, so
  // it passes as it is.
  EXPECT_EQ(firstValue(t->query, "path"), k.c->encPath("/a/b"));
  EXPECT_EQ(firstValue(t->query, "to"), k.c->encPath("/c"));
  EXPECT_EQ(*k.c->openLink(firstValue(t->query, "target")), "../x");
  EXPECT_EQ(firstValue(t->query, "mode"), "420");
  EXPECT_FALSE(t->body);
}

// Three of the eight entries survive. Dropped are a name under another key, names that decrypt to
// "..", to "a/b" or to 256 bytes, and a path without a leading slash. Correct decryption is
// therefore not enough: the clear name must also be usable as one path component.
TEST(Translate, ListingsDropWhatDoesNotDecrypt) {
  cipher k(1), old(2);
  const std::vector<uint8_t>& key = k.key;
  json page = {{"entries",
                {{{"path", k.c->encPath("/d/new")}, {"kind", "f"}, {"size", 128}},
                 {{"path", old.c->encPath("/d/old")}, {"kind", "f"}, {"size", 40}},
                 {{"path", "/d/" + e2eetest::forgeName(key, *k.c, "..")}, {"kind", "d"}},
                 {{"path", "/d/" + e2eetest::forgeName(key, *k.c, "a/b")}, {"kind", "f"}},
                 {{"path", "/d/" + e2eetest::forgeName(key, *k.c, std::string(256, 'n'))}, {"kind", "f"}},
                 {{"path", "relative"}, {"kind", "f"}},
                 {{"path", k.c->encPath("/d/link")}, {"kind", "l"}, {"size", 80}},
                 {{"path", k.c->encPath("/d/empty")}, {"kind", "f"}, {"size", 28}}}},
               {"next", "opaque"}};
  auto out = answer(*k.c, "GET", "list", {{"path", {"/d"}}}, page.dump());
  ASSERT_TRUE(out.ok()) << out.err().text();
  json j = json::parse(*out);
  ASSERT_EQ(j["entries"].size(), 3u) << j.dump();
  EXPECT_EQ(j["entries"][0]["path"], "/d/new");
  // A sealed file is 28 bytes longer than its contents: 128 becomes 100, and the 28 of the empty
  // file becomes 0. A link's size is worked out differently, so 80 becomes 32 and not 52.
  EXPECT_EQ(j["entries"][0]["size"], 100);
  EXPECT_EQ(j["entries"][1]["path"], "/d/link");
  EXPECT_EQ(j["entries"][1]["size"], 32);
  EXPECT_EQ(j["entries"][2]["size"], 0);
  EXPECT_EQ(j["next"], "opaque");
}

// A listing can leave out a bad entry, but here the entry is the whole answer, so the same kinds
// of names turn into an error. An empty name is refused as well.
TEST(Translate, ASingleEntryThatDoesNotDecryptFailsTheRequest) {
  cipher k(1), old(2);
  for (const std::string& path : {old.c->encPath("/x"), "/" + e2eetest::forgeName(k.key, *k.c, ".."),
                                  "/" + e2eetest::forgeName(k.key, *k.c, "")}) {
    auto out = answer(*k.c, "GET", "stat", {{"path", {"/x"}}}, json{{"path", path}, {"kind", "f"}}.dump());
    EXPECT_FALSE(out.ok()) << path;
  }
}

// Members of the wrong type, forged nesting: the translator answers a value or an error.
TEST(Translate, AnswersOfAnyShapeAreValuesOrErrors) {
  cipher k(1);
  // 100000 nested arrays are well-formed JSON, so this checks that depth itself ends in an error
  // instead of exhausting the stack.
  std::string deep(100000, '[');
  deep += std::string(100000, ']');
  const struct {
    std::string op, body;
    bool ok;
  } cases[] = {
      {"list", R"({"entries":[{"path":29,"hashaize":39,"data":"aGVsbG4="}],"next":"x"})", true},
      {"list", R"({"entries":[{"path":[1],"kind":7,"size":"big","chunks":{"a":1},"data":"aGVsbG4="}]})", true},
      {"list", R"({"entries":[{"path":null,"parent":{},"to":[],"hash":3,"data":5,"missing":7}]})", true},
      {"list", R"({"entries":[{"path":"/","kind":"f","chunks":[[1,"x"],[null],["k",1e300]]}]})", false},
      {"stat", "{\"path\":\"/\",\"data\":\"aGVsbG4=\",\"kind\":[]}", true},
      {"list", deep, false},
      {"list", "{\"a\":" + deep + "}", false},
  };
  for (const auto& t : cases) {
    auto out = answer(*k.c, "GET", t.op, {{"path", {"/"}}}, t.body);
    EXPECT_EQ(out.ok(), t.ok) << t.body.substr(0, 80) << ": " << (out.ok() ? *out : out.err().text());
  }
  HttpHeaders h;
  h.set("x-meta", R"({"path":29,"kind":"f","data":"aGVsbG4="})");
  // The body decides the result: one that does not open fails the read whatever the header says.
  EXPECT_FALSE(answer(*k.c, "GET", "read", {{"path", {"/f"}}}, "not sealed", &h).ok());
  h.set("x-meta", "{\"a\":" + deep + "}");
  EXPECT_EQ(*answer(*k.c, "GET", "read", {{"path", {"/f"}}}, k.c->sealContent("clear"), &h), "clear");
  // The 6 extra characters are the {"a": and } around the nested arrays, so the header is still
  // there in full.
  EXPECT_EQ(h.get("x-meta").size(), deep.size() + 6) << "a header that does not translate stays as it came";
}

TEST(Translate, EntriesGetClearHashesPiecesAndContents) {
  cipher k(1);
  const std::string h = std::string(64, 'a'), key = "main/c/" + std::string(64, 'b');
  // json::array is spelled out because a braced list of pairs that start with a string would
  // become a JSON object, and the two pieces share a key. The size of 1 is wrong on purpose, to
  // show that it is not used when pieces are listed.
  json e = {{"path", k.c->encPath("/f")},
            {"kind", "f"},
            {"size", 1},
            {"hash", k.c->encHash(h)},
            {"chunks", json::array({json::array({k.c->encChunkKey(key), 38}), json::array({k.c->encChunkKey(key), 20})})}};
  auto out = answer(*k.c, "GET", "stat", {}, e.dump());
  ASSERT_TRUE(out.ok());
  json j = json::parse(*out);
  EXPECT_EQ(j["hash"], h);
  EXPECT_EQ(j["chunks"][0][0], key);
  // Each piece loses 28 bytes but never goes below zero: 38 becomes 10, and 20 becomes 0. The
  // entry's size is then the sum of its pieces, 10 + 0.
  EXPECT_EQ(j["chunks"][0][1], 10);
  EXPECT_EQ(j["chunks"][1][1], 0);
  EXPECT_EQ(j["size"], 10);

  json small = {{"path", k.c->encPath("/s")}, {"kind", "f"}, {"size", 33},
                {"data", base64Encode(k.c->sealContent("hello"))}};
  out = answer(*k.c, "GET", "stat", {}, small.dump());
  ASSERT_TRUE(out.ok());
  j = json::parse(*out);
  EXPECT_EQ(*base64Decode(j["data"].get<std::string>()), "hello");
  EXPECT_EQ(j["size"], 5);

  std::string tampered = k.c->sealContent("hello");
  tampered[20] ^= 1;
  // One flipped bit makes the inline contents fail to open. Only data is removed; the size still
  // comes from the 33 given, less 28, so a caller sees a 5-byte file whose contents it has to
  // fetch.
  small["data"] = base64Encode(tampered);
  out = answer(*k.c, "GET", "stat", {}, small.dump());
  ASSERT_TRUE(out.ok()) << "the entry stays, without the content that failed";
  j = json::parse(*out);
  EXPECT_FALSE(j.contains("data"));
  EXPECT_EQ(j["size"], 5);

  // 1e30 does not fit a 64-bit integer, so the whole answer is refused rather than given a made-up
  // size.
  json huge = {{"path", k.c->encPath("/h")}, {"kind", "f"}, {"chunks", json::array({json::array({k.c->encChunkKey(key), 1e30})})}};
  EXPECT_FALSE(answer(*k.c, "GET", "stat", {}, huge.dump()).ok()) << "an impossible piece size";
}

TEST(Translate, BatchResultsKeepMissingKeysClear) {
  cipher k(1);
  const std::string key = "main/c/" + std::string(64, 'c');
  json r = {{"results",
             {{{"status", 409}, {"errno", "EMISSING"}, {"path", k.c->encPath("/f")},
               {"missing", {k.c->encChunkKey(key)}}}}}};
  auto out = answer(*k.c, "POST", "batch", {}, r.dump());
  ASSERT_FALSE(out.ok()) << "an empty batch body does not frame";
  // The smallest batch that frames, with no items, is enough to get the answer translator; the
  // results it is given need not match the request.
  auto t = e2eeRequest(*k.c, prefix, "POST", "batch", {}, frame(json::array(), ""));
  ASSERT_TRUE(t.ok());
  std::string body = r.dump();
  HttpHeaders h;
  ASSERT_FALSE(t->answer(body, h));
  json j = json::parse(body);
  EXPECT_EQ(j["results"][0]["missing"][0], key);
  EXPECT_EQ(j["results"][0]["path"], "/f");
}

TEST(Translate, ReadOpensContentsAndLinks) {
  cipher k(1);
  HttpHeaders h;
  h.set("x-meta", json{{"path", k.c->encPath("/l")}, {"kind", "l"}, {"size", 80}}.dump());
  auto out = answer(*k.c, "GET", "read", {{"path", {"/l"}}}, k.c->sealLink("target/of/link"), &h);
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(*out, "target/of/link");
  json m = json::parse(h.get("x-meta"));
  EXPECT_EQ(m["path"], "/l");
  EXPECT_EQ(m["size"], 32);

  h.set("x-meta", json{{"path", k.c->encPath("/f")}, {"kind", "f"}}.dump());
  std::string sealed = k.c->sealContent("file body");
  out = answer(*k.c, "GET", "read", {}, sealed, &h);
  EXPECT_EQ(*out, "file body");
  sealed.back() ^= 4;
  // Unlike inline data in an entry, contents that fail to open here are an error, since they are
  // all that was asked for.
  EXPECT_FALSE(answer(*k.c, "GET", "read", {}, sealed, &h).ok());
}

// off and len are taken out of the query because a sealed piece can only be opened whole. The
// range is cut from the 120 clear bytes: 100 with length 50 is clipped to 20, 120 is the very end
// and gives 0 bytes, and 130 or -1 is refused. An offset that is no number counts as 0.
TEST(Translate, PieceRangesAreCutFromTheOpenedPiece) {
  cipher k(1);
  const std::string clear(120, 'p');
  struct rangeCase {
    const char* off;
    const char* len;
    int64_t want;  // -1: refused
  };
  for (auto rc : std::vector<rangeCase>{{"100", "50", 20}, {"0", "120", 120}, {"120", "5", 0}, {"130", "1", -1},
                                        {"-1", "1", -1}, {"x", "4", 4}}) {
    Query q{{"k", {"main/c/" + std::string(64, 'd')}}, {"off", {rc.off}}, {"len", {rc.len}}};
    auto t = e2eeRequest(*k.c, prefix, "GET", "chunk", q, std::nullopt);
    ASSERT_TRUE(t.ok());
    EXPECT_EQ(t->query.count("off"), 0u);
    EXPECT_EQ(t->query.count("len"), 0u);
    EXPECT_EQ(firstValue(t->query, "k"), k.c->encChunkKey("main/c/" + std::string(64, 'd')));
    std::string body = k.c->sealContent(clear);
    HttpHeaders h;
    // A bad range passes the request and fails only here, once the piece has been opened and its
    // length is known.
    Error e = t->answer(body, h);
    if (rc.want < 0) {
      EXPECT_EQ(e.text(), "e2ee: range outside the chunk") << rc.off;
    } else {
      EXPECT_FALSE(e) << rc.off;
      EXPECT_EQ(body.size(), size_t(rc.want)) << rc.off;
    }
  }
}

TEST(Translate, PiecePutIsSealedUnderTheClearHashKey) {
  cipher k(1);
  const std::string clear = "piece bytes";
  auto t = e2eeRequest(*k.c, prefix, "PUT", "chunk", {}, clear);
  ASSERT_TRUE(t.ok());
  // The caller gives no key. It is made from the hash of the clear bytes and then encrypted, so
  // the same bytes on the same drive get the same key.
  const std::string key = "main/c/" + sha256hex(clear);
  EXPECT_EQ(firstValue(t->query, "k"), k.c->encChunkKey(key));
  EXPECT_EQ(*k.c->openContent(*t->body), clear);
  std::string body = json{{"key", k.c->encChunkKey(key)}, {"stored", true}}.dump();
  HttpHeaders h;
  ASSERT_FALSE(t->answer(body, h));
  json j = json::parse(body);
  EXPECT_EQ(j["key"], key);
  // The service's answer had no size; the translator adds the length of the clear piece.
  EXPECT_EQ(j["size"], clear.size());
}

// An empty string_view is a body that is present but empty, unlike std::nullopt. It is sent empty
// rather than as 28 sealed bytes, while the hash of no bytes is still encrypted and sent.
TEST(Translate, WriteCarriesTheEncryptedHash) {
  cipher k(1);
  auto t = e2eeRequest(*k.c, prefix, "PUT", "write", {{"path", {"/w"}}}, std::string_view());
  ASSERT_TRUE(t.ok());
  EXPECT_EQ(firstValue(t->query, "hash"), k.c->encHash(sha256hex("")));
  EXPECT_EQ(*t->body, "");
}

// Items take their data in order, by len: "hello" for /d/a and "abc" for /d/c. The item with
// pieces has no len and takes none, so it must not shift the ones after it.
TEST(Translate, BatchBodiesAreSealedItemByItem) {
  cipher k(1);
  const std::string key = "main/c/" + std::string(64, 'e');
  json items = {{{"op", "mkdir"}, {"path", "/d"}},
                {{"op", "commit"}, {"path", "/d/a"}, {"f", {{"len", 5}}}},
                {{"op", "commit"}, {"path", "/d/b"}, {"f", {{"size", 10}, {"chunks", json::array({json::array({key, 10}), json::array({key, 0})})}}}},
                {{"op", "commit"}, {"path", "/d/c"}, {"f", {{"len", 3}}}}};
  auto b = batchBody(*k.c, frame(items, "helloabc"));
  ASSERT_TRUE(b.ok()) << b.err().text();
  // Read as unsigned bytes, since a char of 0x80 or more could be negative and spoil the shifted
  // sum.
  const auto* p = reinterpret_cast<const uint8_t*>(b->data());
  size_t l = (size_t(p[0]) << 24) | (size_t(p[1]) << 16) | (size_t(p[2]) << 8) | p[3];
  json hdr = json::parse(b->substr(4, l));
  std::string data = b->substr(4 + l);
  EXPECT_EQ(hdr["items"][0]["path"], k.c->encPath("/d"));
  EXPECT_EQ(hdr["items"][1]["f"]["len"], 33);
  EXPECT_EQ(hdr["items"][1]["f"]["hash"], k.c->encHash(sha256hex("hello")));
  EXPECT_EQ(hdr["items"][2]["f"]["chunks"][0][0], k.c->encChunkKey(key));
  // Sealing adds 28 bytes to the piece of 10, while a piece of 0 stays 0, so the item's size is 38
  // + 0.
  EXPECT_EQ(hdr["items"][2]["f"]["chunks"][0][1], 38);
  EXPECT_EQ(hdr["items"][2]["f"]["chunks"][1][1], 0);
  EXPECT_EQ(hdr["items"][2]["f"]["size"], 38);
  EXPECT_EQ(hdr["items"][3]["f"]["len"], 31);
  // 5 + 28 and 3 + 28 bytes; these must equal the len values in the header, or the drive would
  // split the data in the wrong places.
  ASSERT_EQ(data.size(), 33u + 31u);
  EXPECT_EQ(*k.c->openContent(data.substr(0, 33)), "hello");
  EXPECT_EQ(*k.c->openContent(data.substr(33)), "abc");

  struct bad {
    std::string body;
    const char* msg;
  };
  // Keeps the 4 length bytes and 16 bytes of the header, so the stated length runs past the end.
  std::string shortHeader = frame(items, "helloabc").substr(0, 20);
  for (const auto& c : std::vector<bad>{{"abc", "e2ee: short batch"},
                                        {shortHeader, "e2ee: bad batch header"},
                                        {frame(items, "hello"), "e2ee: batch data shorter than its items"},
                                        {frame({{{"f", {{"len", -1}}}}}, ""), "e2ee: batch data shorter than its items"}}) {
    auto r = e2eeRequest(*k.c, prefix, "POST", "batch", {}, c.body);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.err().text(), c.msg);
  }
}

// The request body must parse, because its paths have to be encrypted; sending "nope" on is not an
// option. The answer's files are then opened like single entries, with path and data in clear.
TEST(Translate, ReadManyPathsAndFiles) {
  cipher k(1);
  auto t = e2eeRequest(*k.c, prefix, "POST", "readmany", {}, json{{"paths", {"/a", "/b"}}}.dump());
  ASSERT_TRUE(t.ok());
  EXPECT_EQ(json::parse(*t->body)["paths"][1], k.c->encPath("/b"));
  EXPECT_FALSE(e2eeRequest(*k.c, prefix, "POST", "readmany", {}, "nope").ok());
  std::string body = json{{"files", {{{"path", k.c->encPath("/a")}, {"hash", k.c->encHash(std::string(64, '1'))},
                                      {"data", base64Encode(k.c->sealContent("A"))}}}}}.dump();
  HttpHeaders h;
  ASSERT_FALSE(t->answer(body, h));
  json j = json::parse(body);
  EXPECT_EQ(j["files"][0]["path"], "/a");
  EXPECT_EQ(*base64Decode(j["files"][0]["data"].get<std::string>()), "A");
}

// Unlike a readmany request, an answer that is not JSON is no error and comes back byte for byte,
// even if it starts like an object.
TEST(Translate, OtherBodiesPassUnchanged) {
  cipher k(1);
  for (const std::string& b : {std::string(), std::string("plain text"), std::string("{not json")}) {
    auto r = response(*k.c, b);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(*r, b);
  }
}

// Fractions are cut off, anything that is no number counts as 0, and 2^63, one more than an
// int64_t holds, stops at INT64_MAX instead of turning negative.
TEST(Translate, ToInt) {
  EXPECT_EQ(toInt(json(7)), 7);
  EXPECT_EQ(toInt(json(7.9)), 7);
  EXPECT_EQ(toInt(json(-3)), -3);
  EXPECT_EQ(toInt(json("7")), 0);
  EXPECT_EQ(toInt(json(nullptr)), 0);
  EXPECT_EQ(toInt(json(uint64_t(1) << 63)), INT64_MAX);
}

// A false result means the event is not to be passed on. That covers rekey events, the
// /.lkvd-rekey path and what lies below it, and names that do not decrypt or are unusable. A
// rename needs both ends: one under an old key drops it whole.
TEST(Translate, FeedEvents) {
  cipher k(1), old(2);
  struct evCase {
    event in;
    bool keep;
    std::string path, to;
  };
  const std::vector<evCase> cases = {
      {{"write", k.c->encPath("/a/b"), "", false, "x"}, true, "/a/b", ""},
      {{"rename", k.c->encPath("/a"), k.c->encPath("/b"), true, "x"}, true, "/a", "/b"},
      {{"rekey", "/", "", false, ""}, false, "", ""},
      {{"write", "/.lkvd-rekey", "", false, ""}, false, "", ""},
      {{"write", "/.lkvd-rekey/x", "", false, ""}, false, "", ""},
      {{"write", old.c->encPath("/a"), "", false, ""}, false, "", ""},
      {{"rename", k.c->encPath("/a"), old.c->encPath("/b"), false, ""}, false, "", ""},
      {{"write", "/" + e2eetest::forgeName(k.key, *k.c, ".."), "", false, ""}, false, "", ""},
  };
  for (const auto& c : cases) {
    // decEvent rewrites the event in place, so it works on a copy and the table keeps the
    // encrypted path for the failure message.
    event e = c.in;
    EXPECT_EQ(decEvent(*k.c, e), c.keep) << c.in.Path;
    if (c.keep) {
      EXPECT_EQ(e.Path, c.path);
      EXPECT_EQ(e.To, c.to);
    }
  }
}

}  // namespace
}  // namespace lv::e2ee
