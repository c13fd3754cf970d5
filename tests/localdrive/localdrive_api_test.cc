// The local drive service over real HTTP: every operation's main paths and refusals, batches,
// chunked saves, versions and merges, quotas, end-to-end settings, faults and restarts.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <signal.h>
#include <sys/wait.h>

#include <filesystem>
#include <random>

#include "base/base64.h"
#include "tests/testing/localdrive_fixture.h"
#include "tools/localdrive/gz.h"

namespace lv::testing {
namespace {

using json = nlohmann::json;

// Gives the expected value for the hashes and chunk keys the service reports. Each digest byte
// becomes two lower-case digits, high half first, so byte 0xAF is written as "af" and the result
// is 64 characters long.
std::string sha256Hex(const std::string& s) {
  unsigned char md[32];
  unsigned int n = 0;
  EVP_Digest(s.data(), s.size(), md, &n, EVP_sha256(), nullptr);
  static const char* d = "0123456789abcdef";
  std::string h;
  for (int i = 0; i < 32; i++) {
    h += d[md[i] >> 4];
    h += d[md[i] & 15];
  }
  return h;
}

// One service process is shared by the tests of this suite, and the entries, chunks and quotas
// they make stay until the suite ends. A new test therefore needs path names, or a drive, that no
// other test here uses; only injected faults are cleared between tests.
class DriveTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    LocalDriveOptions o;
    // Three kinds of key: a plain one, one with the lvpt_ prefix that is accepted as a bearer
    // token, and one whose text after "=" names the drive it belongs to. Requests then send just
    // "other-key".
    o.keys = {"plain-key", "lvpt_personal1", "other-key=team"};
    ld_ = new LocalDrive(o);
    ASSERT_TRUE(ld_->start().ok());
  }
  static void TearDownTestSuite() {
    delete ld_;
    ld_ = nullptr;
  }
  // Faults live in the service, not in the test. One left behind by a test that stopped at a
  // failed assertion, or one armed with count -1, would otherwise answer the next test's requests.
  void SetUp() override { ASSERT_TRUE(ld_->clearFaults().ok()); }

  // Runs one batch and returns its results (or the whole answer's status as a result).
  static json batch(const json& items, const std::string& data = {}, const std::string& drive = "main",
                    const std::map<std::string, std::string>& headers = {}) {
    HttpAnswer a = ld_->op("POST", "batch", {}, LocalDrive::batchBody(items, data), drive, headers);
    // A refused batch has no results, so an object with the status and body is returned instead of
    // an array. Taking [0] of that object throws, so a caller that expects a refusal of the whole
    // batch should call op itself.
    if (a.status != 200) return json{{"http", a.status}, {"body", a.body}};
    return a.json()["results"];
  }
  // Saves content inline: f.len tells the service how many bytes of the batch's data belong to the
  // item. The fields of extra are put in last and replace whole top-level fields, so an extra "f"
  // would drop the length set here.
  static json commit(const std::string& path, const std::string& content, json extra = json::object()) {
    json item = {{"op", "commit"}, {"path", path}, {"mtime", 1000}, {"f", {{"len", content.size()}}}};
    item.update(extra);
    return batch(json::array({item}), content)[0];
  }
  // JSON has no octal numbers, so 0755 travels as 493.
  static json mkdir(const std::string& path) {
    return batch(json::array({{{"op", "mkdir"}, {"path", path}, {"mode", 0755}}}))[0];
  }
  static HttpAnswer stat(const std::string& path, const std::string& drive = "main") {
    return ld_->op("GET", "stat", {{"path", path}}, {}, drive);
  }
  // An answer without an errno field gives an empty string, so a comparison with an expected name
  // fails with a readable message instead of throwing.
  static std::string errnoOf(const HttpAnswer& a) { return a.json().value("errno", std::string()); }

  static LocalDrive* ld_;
};
LocalDrive* DriveTest::ld_ = nullptr;

// Each key has exactly one accepted place: lvpt_ keys in the Authorization header, the others in
// x-key. A valid key in the wrong header is refused just like an unknown one.
TEST_F(DriveTest, KeysTravelInTheirOwnHeader) {
  struct Case {
    std::map<std::string, std::string> headers;
    long status;
  };
  const Case cases[] = {
      {{}, 401},
      {{{"x-key", "wrong"}}, 401},
      {{{"x-key", "plain-key"}}, 200},
      {{{"Authorization", "Bearer plain-key"}}, 401},
      {{{"Authorization", "Bearer lvpt_personal1"}}, 200},
      {{{"x-key", "lvpt_personal1"}}, 401},
      {{{"Authorization", "Bearer lvpt_other"}}, 401},
  };
  for (const auto& c : cases) {
    // The last argument, false, keeps the fixture from adding its own key. Without it the first
    // case, which has no headers at all, could not get its 401.
    HttpAnswer a = ld_->request("GET", "/d/main/stat?path=%2F", {}, c.headers, false);
    EXPECT_EQ(a.status, c.status) << (c.headers.empty() ? "" : c.headers.begin()->second);
  }
  EXPECT_EQ(ld_->request("GET", "/api/me", {}, {}, false).status, 401);
}

// A malformed path has to be told apart from one that is merely absent: the first is 400 with
// EINVAL, the second 404. The list covers an empty path, a relative one, empty components, dot
// components and a name that is too long.
TEST_F(DriveTest, MalformedPathsAreEinval) {
  for (std::string p : std::vector<std::string>{"", "a", "/x/", "/x//y", "/./x", "/x/..", "/x/./y",
                        "/" + std::string(256, 'n')}) {
    HttpAnswer a = stat(p);
    EXPECT_EQ(a.status, 400) << p;
    EXPECT_EQ(errnoOf(a), "EINVAL") << p;
  }
  // The boundary of the name length: 255 characters are well formed and simply not found, while
  // 256 in the list above are refused.
  EXPECT_EQ(stat("/" + std::string(255, 'n')).status, 404);
  // These targets are written by hand because op escapes its parameters and could not send a
  // broken escape. In the next one %2F decodes to a slash inside the drive name.
  EXPECT_EQ(ld_->request("GET", "/d/main/stat?path=%ZZ").status, 400);
  EXPECT_EQ(ld_->request("GET", "/d/bad%2Fdrive/stat?path=%2F").status, 400);
  EXPECT_EQ(ld_->request("GET", "/d/main/nosuchop?path=%2F").status, 400);
  // A known operation with the wrong method is 405, whereas an unknown operation name, one line
  // up, is 400.
  EXPECT_EQ(ld_->op("POST", "stat", {{"path", "/"}}).status, 405);
}

// The steps build on each other: the refusals must leave /ns and /ns/file as they were, because
// the attribute, rename and replace checks further down go on with the same entries.
TEST_F(DriveTest, NamespaceOperationsAndTheirRefusals) {
  ASSERT_EQ(mkdir("/ns")["status"], 200);
  EXPECT_EQ(mkdir("/ns")["errno"], "EEXIST");
  EXPECT_EQ(mkdir("/ns-missing/sub")["errno"], "ENOENT");
  ASSERT_EQ(commit("/ns/file", "abc")["status"], 200);
  EXPECT_EQ(commit("/ns/file/below", "x")["errno"], "ENOTDIR");
  EXPECT_EQ(commit("/ns", "x")["errno"], "EISDIR");

  struct Case {
    std::string op;
    std::map<std::string, std::string> q;
    long status;
    std::string err;
  };
  // Each row is sent to the same small tree. The status groups the errors: 400 for a request that
  // can never be right, such as moving /ns below itself or a symlink without a target, 404 for a
  // missing entry or parent, and 409 for one of the wrong kind or state.
  const Case cases[] = {
      {"rm", {{"path", "/ns"}}, 409, "EISDIR"},
      {"rmdir", {{"path", "/ns/file"}}, 409, "ENOTDIR"},
      {"rmdir", {{"path", "/ns"}}, 409, "ENOTEMPTY"},
      {"rmdir", {{"path", "/"}}, 400, "EINVAL"},
      {"rm", {{"path", "/ns/none"}}, 404, "ENOENT"},
      {"mv", {{"path", "/ns/none"}, {"to", "/ns/x"}}, 404, "ENOENT"},
      {"mv", {{"path", "/ns"}, {"to", "/ns/inside"}}, 400, "EINVAL"},
      {"mv", {{"path", "/ns/file"}, {"to", "/nowhere/file"}}, 404, "ENOENT"},
      {"symlink", {{"path", "/ns/file"}, {"target", "x"}}, 409, "EEXIST"},
      {"symlink", {{"path", "/ns/l2"}}, 400, "EINVAL"},
      {"mknod", {{"path", "/ns/n"}, {"kind", "q"}}, 400, "EINVAL"},
      {"attr", {{"path", "/ns/file"}, {"mode", "10000"}}, 400, "EINVAL"},
      {"attr", {{"path", "/ns/none"}, {"mode", "644"}}, 404, "ENOENT"},
      {"attr", {{"path", "/ns/file"}, {"mtime", "soon"}}, 400, "EINVAL"},
  };
  for (const auto& c : cases) {
    HttpAnswer a = ld_->op("POST", c.op, c.q);
    EXPECT_EQ(a.status, c.status) << c.op << " " << c.q.begin()->second;
    EXPECT_EQ(errnoOf(a), c.err) << c.op << " " << c.q.begin()->second;
  }

  HttpAnswer l = ld_->op("POST", "symlink", {{"path", "/ns/link"}, {"target", "../t"}, {"mtime", "5"}});
  ASSERT_EQ(l.status, 200);
  EXPECT_EQ(l.json()["kind"], "l");
  // A symlink's target comes back in the data field in base64, like inline file content: "../t" is
  // "Li4vdA==".
  EXPECT_EQ(l.json()["data"], base64Encode("../t"));
  EXPECT_EQ(l.json()["own"], true);
  HttpAnswer n = ld_->op("POST", "mknod", {{"path", "/ns/dev"}, {"kind", "c"}, {"mode", "384"}, {"rdev", "1234"}});
  ASSERT_EQ(n.status, 200);
  // For a device node the size field carries the device number, so rdev 1234 is read back as size
  // 1234. The mode is sent in decimal: 384 is 0600.
  EXPECT_EQ(n.json()["size"], 1234);
  EXPECT_EQ(n.json()["mode"], 384);

  // Taken before the attribute change and the renames: its version must survive the first, and its
  // id must still be found at /ns2/file after the second.
  json before = stat("/ns/file").json();
  HttpAnswer at = ld_->op("POST", "attr", {{"path", "/ns/file"}, {"mode", "384"}, {"mtime", "77"}, {"atime", "88"}, {"ctime", "99"}});
  ASSERT_EQ(at.status, 200);
  EXPECT_EQ(at.json()["mode"], 384);
  EXPECT_EQ(at.json()["mtime"], 77);
  EXPECT_EQ(at.json()["atime"], 88);
  EXPECT_EQ(at.json()["ctime"], 99);
  EXPECT_EQ(at.json()["version"], before["version"]) << "attributes keep the version";

  // A directory rename carries its subtree; the version and id stay.
  ASSERT_EQ(mkdir("/ns/sub")["status"], 200);
  ASSERT_EQ(commit("/ns/sub/deep", "d")["status"], 200);
  HttpAnswer mv = ld_->op("POST", "mv", {{"path", "/ns"}, {"to", "/ns2"}, {"ctime", "123"}});
  ASSERT_EQ(mv.status, 200);
  EXPECT_EQ(mv.json()["path"], "/ns2");
  EXPECT_EQ(mv.json()["ctime"], 123);
  // The child was not named in the request, so its disappearance here and its presence under /ns2
  // show that the rename carried the whole subtree.
  EXPECT_EQ(stat("/ns/sub/deep").status, 404);
  HttpAnswer deep = stat("/ns2/sub/deep");
  ASSERT_EQ(deep.status, 200);
  EXPECT_EQ(stat("/ns2/file").json()["id"], before["id"]);

  // A file renamed over a file replaces it; a directory over a non-empty one is refused.
  ASSERT_EQ(commit("/ns2/other", "zz")["status"], 200);
  EXPECT_EQ(ld_->op("POST", "mv", {{"path", "/ns2/other"}, {"to", "/ns2/file"}}).status, 200);
  // The replaced file held the three bytes of "abc" and the renamed one the two of "zz", so size 2
  // shows whose content won.
  EXPECT_EQ(stat("/ns2/file").json()["size"], 2);
  ASSERT_EQ(mkdir("/ns3")["status"], 200);
  EXPECT_EQ(errnoOf(ld_->op("POST", "mv", {{"path", "/ns3"}, {"to", "/ns2"}})), "ENOTEMPTY");
  EXPECT_EQ(errnoOf(ld_->op("POST", "mv", {{"path", "/ns3"}, {"to", "/ns2/file"}})), "ENOTDIR");
  EXPECT_EQ(errnoOf(ld_->op("POST", "mv", {{"path", "/ns2/file"}, {"to", "/ns3"}})), "EISDIR");

  // The order matters: rmdir refuses a directory that still has entries, so the file has to go
  // first.
  EXPECT_EQ(ld_->op("POST", "rm", {{"path", "/ns2/sub/deep"}}).status, 200);
  EXPECT_EQ(ld_->op("POST", "rmdir", {{"path", "/ns2/sub"}}).status, 200);
  EXPECT_EQ(stat("/ns2/sub").status, 404);
}

// Fills a directory with 25 small files and a larger one, then follows the cursor through pages of
// ten and checks that every entry comes exactly once and in order.
TEST_F(DriveTest, ListPagesAndInlineData) {
  ASSERT_EQ(mkdir("/pages")["status"], 200);
  json items = json::array();
  std::string data;
  for (int i = 0; i < 25; i++) {
    std::string c = "content " + std::to_string(i);
    char name[32];
    // Two digits make the sorted order equal the order of creation. Without the padding, f10 would
    // sort before f2 and the content check by position below would fail.
    snprintf(name, sizeof name, "/pages/f%02d", i);
    items.push_back({{"op", "commit"}, {"path", name}, {"mtime", 1}, {"f", {{"len", c.size()}}}});
    // The batch carries one data block. The pieces are appended in the order of the items, since
    // each item takes the next len bytes of it.
    data += c;
  }
  std::string big(5000, 'b');
  items.push_back({{"op", "commit"}, {"path", "/pages/zbig"}, {"mtime", 1}, {"f", {{"len", big.size()}}}});
  data += big;
  json res = batch(items, data);
  ASSERT_EQ(res.size(), 26u);

  std::vector<std::string> names;
  std::string cursor;
  int pages = 0;
  do {
    std::map<std::string, std::string> q = {{"path", "/pages"}, {"data", "1"}, {"limit", "10"}};
    // The first request must go without a cursor; after that the value of the last page's next is
    // passed on unchanged, and an empty one ends the loop.
    if (!cursor.empty()) q["cursor"] = cursor;
    HttpAnswer a = ld_->op("GET", "list", q);
    ASSERT_EQ(a.status, 200);
    json j = a.json();
    for (const auto& e : j["entries"]) {
      names.push_back(e["path"]);
      if (e["path"] == "/pages/zbig") {
        EXPECT_FALSE(e.contains("data")) << "large inline content stays out of listings";
      } else {
        // The name was pushed just above, so names.size() - 1 is this entry's index and also the
        // number in its content.
        EXPECT_EQ(e["data"], base64Encode("content " + std::to_string(names.size() - 1)));
      }
    }
    cursor = j["next"];
    pages++;
  } while (!cursor.empty());
  // 26 entries at ten a page come as 10, 10 and 6.
  EXPECT_EQ(pages, 3);
  ASSERT_EQ(names.size(), 26u);
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));

  // Inline content is sent in a listing just when data=1 asks for it.
  json nodata = ld_->op("GET", "list", {{"path", "/pages"}, {"limit", "1"}}).json();
  EXPECT_FALSE(nodata["entries"][0].contains("data"));
  EXPECT_EQ(errnoOf(ld_->op("GET", "list", {{"path", "/pages/f00"}})), "ENOTDIR");
  EXPECT_EQ(ld_->op("GET", "list", {{"path", "/nope"}}).status, 404);
  EXPECT_EQ(ld_->op("GET", "list", {{"path", "/pages"}, {"limit", "x"}}).status, 400);
}

// Walks a whole subtree in pages. The position between pages is a JSON value, handed back as text
// in the after parameter, and the entries come parent by parent rather than depth first.
TEST_F(DriveTest, TreePagesGroupedByParent) {
  ASSERT_EQ(mkdir("/t")["status"], 200);
  for (std::string d : std::vector<std::string>{"/t/a", "/t/a/b", "/t/a-c", "/t/empty"}) ASSERT_EQ(mkdir(d)["status"], 200);
  for (std::string f : std::vector<std::string>{"/t/a/f1", "/t/a/b/f2", "/t/a-c/f3", "/t/f4"}) ASSERT_EQ(commit(f, f)["status"], 200);
  ASSERT_EQ(mkdir("/tx")["status"], 200);  // outside the root, sorts right after it

  std::vector<std::pair<std::string, std::string>> got;
  json after;
  int pages = 0;
  for (;;) {
    std::map<std::string, std::string> q = {{"path", "/t"}, {"limit", "3"}};
    if (!after.is_null()) q["after"] = after.dump();
    HttpAnswer a = ld_->op("GET", "tree", q);
    ASSERT_EQ(a.status, 200) << a.body;
    json j = a.json();
    for (const auto& e : j["entries"]) got.emplace_back(e["parent"], e["path"]);
    pages++;
    // For a JSON value, empty() is true for null and for an empty array or object, but false for a
    // string, even an empty one. The end mark must thus be one of the first three, unlike the
    // empty string that ends a listing.
    if (j["next"].empty()) break;
    after = j["next"];
  }
  // Sorted by parent first, then by path. The parent /t/a-c comes before /t/a/b because "-" sorts
  // before "/". The eight entries fill pages of 3, 3 and 2.
  std::vector<std::pair<std::string, std::string>> want = {
      {"/t", "/t/a"},       {"/t", "/t/a-c"}, {"/t", "/t/empty"}, {"/t", "/t/f4"},
      {"/t/a", "/t/a/b"},   {"/t/a", "/t/a/f1"}, {"/t/a-c", "/t/a-c/f3"}, {"/t/a/b", "/t/a/b/f2"}};
  EXPECT_EQ(got, want);
  EXPECT_EQ(pages, 3);

  json j = ld_->op("GET", "tree", {{"path", "/t"}}).json();
  for (const auto& e : j["entries"]) {
    // A tree answer includes small inline content without a data parameter, which a listing
    // requires.
    if (e["path"] == "/t/f4") EXPECT_EQ(e["data"], base64Encode("/t/f4"));
  }
  // Broken JSON, an array of numbers, an array with one element and a bare number: a position that
  // does not have the expected shape must be refused and not taken as the start.
  for (std::string bad : std::vector<std::string>{"{", "[1,2]", "[\"a\"]", "7"}) {
    EXPECT_EQ(ld_->op("GET", "tree", {{"path", "/t"}, {"after", bad}}).status, 400) << bad;
  }
  EXPECT_EQ(errnoOf(ld_->op("GET", "tree", {{"path", "/t/f4"}})), "ENOTDIR");
}

TEST_F(DriveTest, ReadAndReadMany) {
  ASSERT_EQ(mkdir("/rd")["status"], 200);
  ASSERT_EQ(commit("/rd/a", "alpha")["status"], 200);
  ASSERT_EQ(ld_->op("POST", "symlink", {{"path", "/rd/l"}, {"target", "/rd/a"}}).status, 200);
  HttpAnswer r = ld_->op("GET", "read", {{"path", "/rd/a"}, {"inlineOnly", "1"}});
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "alpha");
  // The body is the file's bare content, so its metadata travels as JSON in the x-meta header.
  json meta = json::parse(r.header("x-meta"));
  EXPECT_EQ(meta["hash"], sha256Hex("alpha"));
  EXPECT_EQ(meta["inline"], true);
  // Reading a symlink gives its target text and does not follow it; following would have returned
  // "alpha".
  EXPECT_EQ(ld_->op("GET", "read", {{"path", "/rd/l"}}).body, "/rd/a");
  EXPECT_EQ(errnoOf(ld_->op("GET", "read", {{"path", "/rd"}})), "EISDIR");
  EXPECT_EQ(ld_->op("GET", "read", {{"path", "/rd/none"}}).status, 404);

  HttpAnswer m = ld_->op("POST", "readmany", {}, json{{"paths", {"/rd/a", "/rd/l", "/rd", "/rd/none"}}}.dump());
  ASSERT_EQ(m.status, 200);
  json files = m.json()["files"];
  // Four paths are asked for and one comes back: the symlink, the directory and the missing path
  // are left out without failing the request. Callers must match results by path, not by position.
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0]["path"], "/rd/a");
  EXPECT_EQ(files[0]["hash"], sha256Hex("alpha"));
  EXPECT_EQ(files[0]["data"], base64Encode("alpha"));
  for (std::string bad : std::vector<std::string>{"{", "[]", "{\"paths\": \"x\"}", "{\"paths\": [\"rel\"]}", "{\"paths\": [1]}"}) {
    EXPECT_EQ(ld_->op("POST", "readmany", {}, bad).status, 400) << bad;
  }
  EXPECT_EQ(ld_->op("POST", "readmany", {}, std::string(1100000, ' ')).status, 400) << "over the body limit";
}

TEST_F(DriveTest, ChunksAreStoredOnceAndServedWholeOrInRanges) {
  std::string piece(300000, '\0');
  // The pattern repeats every 7 bytes, so a range cut at a wrong offset shows. Offset 100 has to
  // start with "c", as 100 % 7 is 2; a constant fill would hide the shift.
  for (size_t i = 0; i < piece.size(); i++) piece[i] = static_cast<char>('a' + i % 7);
  // A chunk key is the drive's name, "/c/" and the SHA-256 of the bytes, so the client can work it
  // out before sending anything.
  std::string key = "main/c/" + sha256Hex(piece);
  HttpAnswer put = ld_->op("PUT", "chunk", {}, piece);
  ASSERT_EQ(put.status, 200);
  EXPECT_EQ(put.json()["key"], key);
  EXPECT_EQ(put.json()["stored"], true);
  // The same bytes a second time are accepted, but stored is false: the key names the content, so
  // the copy already there serves both.
  EXPECT_EQ(ld_->op("PUT", "chunk", {}, piece).json()["stored"], false);
  EXPECT_EQ(ld_->op("PUT", "chunk", {{"k", "main/c/" + sha256Hex("other")}}, piece).status, 400)
      << "a key that does not match the bytes";
  // Chunks are written while hashed: neither the repeat nor the refusal leaves a file behind.
  size_t files = 0;
  // This counts the files of the whole service, which the suite shares. It comes out as 1 as long
  // as no test that ran earlier in this process has stored a chunk, so tests that do belong after
  // this one.
  for (const auto& e : std::filesystem::recursive_directory_iterator(ld_->dataDir() + "/chunks")) {
    files += e.is_regular_file();
  }
  EXPECT_EQ(files, 1u);

  // Compared inside EXPECT_TRUE so that a mismatch does not print two strings of 300000 bytes.
  EXPECT_TRUE(ld_->op("GET", "chunk", {{"k", key}}).body == piece);
  HttpAnswer range = ld_->op("GET", "chunk", {{"k", key}, {"off", "100"}, {"len", "50"}});
  EXPECT_EQ(range.body, piece.substr(100, 50));
  // A range that runs over the end is cut there: from 299990 only 10 of the 50 bytes exist. One
  // that starts past the end, as in the next check, is refused.
  EXPECT_EQ(ld_->op("GET", "chunk", {{"k", key}, {"off", "299990"}, {"len", "50"}}).body, piece.substr(299990));
  EXPECT_EQ(ld_->op("GET", "chunk", {{"k", key}, {"off", "400000"}, {"len", "1"}}).status, 400);
  HttpAnswer gz = ld_->op("GET", "chunk", {{"k", key}, {"gz", "1"}}, {}, "main", {{"Accept-Encoding", "gzip"}});
  EXPECT_EQ(gz.header("content-encoding"), "gzip");
  std::string inflated;
  ASSERT_TRUE(localdrive::gunzip(gz.body, piece.size(), &inflated));
  EXPECT_TRUE(inflated == piece);

  EXPECT_EQ(ld_->op("GET", "chunk", {{"k", "main/c/" + sha256Hex("absent")}}).status, 404);
  EXPECT_EQ(ld_->op("GET", "chunk", {{"k", "team/c/" + sha256Hex(piece)}}).status, 404) << "another drive's key";
  EXPECT_EQ(ld_->op("GET", "chunk", {{"k", "main/c/xyz"}}).status, 400);
  EXPECT_EQ(ld_->op("GET", "chunk", {}).status, 400);
}

// A large save names its chunks instead of sending them. The service answers with the keys it
// lacks, the client uploads those and repeats the same commit. The fill bytes must differ from
// those other tests store in this drive, or nothing would be missing.
TEST_F(DriveTest, ChunkedSaveAsksForMissingPieces) {
  std::string p1(200000, 'x'), p2(100000, 'y'), p3(50, 'z');
  std::string k1 = "main/c/" + sha256Hex(p1), k2 = "main/c/" + sha256Hex(p2), k3 = "main/c/" + sha256Hex(p3);
  ASSERT_EQ(ld_->op("PUT", "chunk", {}, p1).status, 200);
  // The second piece is listed twice, so the size is 200000 + 100000 + 50 + 100000 = 400050,
  // although just three different chunks exist.
  json item = {{"op", "commit"}, {"path", "/chunked"}, {"mtime", 9}, {"ifVersion", 0},
               {"f", {{"size", p1.size() + p2.size() + p3.size() + p2.size()},
                      {"chunks", json::array({json::array({k1, p1.size()}), json::array({k2, p2.size()}), json::array({k3, p3.size()}), json::array({k2, p2.size()})})}}}};
  json r = batch(json::array({item}))[0];
  EXPECT_EQ(r["status"], 409);
  EXPECT_EQ(r["errno"], "EMISSING");
  // Each missing key is reported once, in the order of its first use: k2 appears twice in the file
  // but once here, and k1 was uploaded before.
  EXPECT_EQ(r["missing"], json::array({k2, k3}));
  EXPECT_EQ(stat("/chunked").status, 404);

  ASSERT_EQ(ld_->op("PUT", "chunk", {}, p2).status, 200);
  ASSERT_EQ(ld_->op("PUT", "chunk", {}, p3).status, 200);
  // The identical item is sent again. Its ifVersion 0, which requires that the path does not
  // exist, still holds because the refused attempt created no entry.
  r = batch(json::array({item}))[0];
  ASSERT_EQ(r["status"], 200) << r.dump();
  std::string whole = p1 + p2 + p3 + p2;
  EXPECT_EQ(r["inline"], false);
  EXPECT_EQ(r["size"], whole.size());
  // The client sent no hash for the file, so this one was computed by the service over the pieces
  // in list order, with the repeated one counted twice.
  EXPECT_EQ(r["hash"], sha256Hex(whole));
  EXPECT_EQ(r["chunks"].size(), 4u);
  EXPECT_EQ(r["chunks"][1], json::array({k2, p2.size()}));
  EXPECT_TRUE(ld_->op("GET", "read", {{"path", "/chunked"}}).body == whole);
  // With inlineOnly a chunked file still answers 200 but with an empty body. The metadata header
  // is then what tells it from an empty file.
  HttpAnswer only = ld_->op("GET", "read", {{"path", "/chunked"}, {"inlineOnly", "1"}});
  EXPECT_EQ(only.status, 200);
  EXPECT_EQ(only.body, "");
  EXPECT_EQ(json::parse(only.header("x-meta"))["hash"], sha256Hex(whole));

  struct Bad {
    json f;
  };
  // Chunk lists that can never become valid are EINVAL, not EMISSING, so a client does not start
  // uploading for them. Besides the two noted in the rows: a key that is no hash, a key of another
  // drive, a pair without its size, and no list at all.
  const Bad bad[] = {
      {{{"size", 5}, {"chunks", json::array({json::array({k1, p1.size()})})}}},             // sizes disagree
      {{{"size", p1.size()}, {"chunks", json::array({json::array({k1, 7})})}}},             // not the stored piece's size
      {{{"size", 1}, {"chunks", json::array({json::array({"main/c/nothex", 1})})}}},
      {{{"size", 1}, {"chunks", json::array({json::array({"team/c/" + sha256Hex(p1), 1})})}}},
      {{{"size", 1}, {"chunks", json::array({json::array({k1})})}}},
      {{{"size", 1}}},
  };
  for (const auto& b : bad) {
    json it = {{"op", "commit"}, {"path", "/chunked-bad"}, {"mtime", 1}, {"f", b.f}};
    json res = batch(json::array({it}))[0];
    EXPECT_EQ(res["status"], 400) << b.f.dump();
    EXPECT_EQ(res["errno"], "EINVAL") << b.f.dump();
  }
}

TEST_F(DriveTest, VersionsConflictsMergesAndReplaces) {
  // ifVersion 0 means that the path must not exist yet, which is why repeating it below gives
  // EEXIST. Any other number names the version the edit was based on.
  json v1 = commit("/ver", "line1\n", {{"ifVersion", 0}});
  ASSERT_EQ(v1["status"], 200);
  int64_t base = v1["version"];
  EXPECT_EQ(commit("/ver", "again", {{"ifVersion", 0}})["errno"], "EEXIST");

  json v2 = commit("/ver", "line1\nline2\n", {{"ifVersion", base}});
  ASSERT_EQ(v2["status"], 200);
  EXPECT_GT(v2["version"].get<int64_t>(), base);
  EXPECT_FALSE(v2.contains("merged"));

  // Stale base, no merge: a conflict, nothing changes.
  json c = commit("/ver", "mine\n", {{"ifVersion", base}});
  EXPECT_EQ(c["status"], 409);
  EXPECT_EQ(c["errno"], "ECONFLICT");
  // Stale base but the same content as the drive has: nothing to lose, saved.
  EXPECT_EQ(commit("/ver", "line1\nline2\n", {{"ifVersion", base}})["status"], 200);
  // Read again after the save of identical content, so that the checks on the merge compare with
  // the version that is current at that point.
  int64_t cur = stat("/ver").json()["version"];

  // Both sides appended to the base: merged.
  json m = commit("/ver", "line1\nline3\n", {{"ifVersion", base}, {"merge", true}});
  ASSERT_EQ(m["status"], 200) << m.dump();
  EXPECT_EQ(m["merged"], true);
  // A merged save answers with two versions, one for what the caller sent and a later one for the
  // merged result. A client that takes saved for the current version would be out of date at once.
  EXPECT_GT(m["saved"].get<int64_t>(), cur);
  EXPECT_GT(m["version"].get<int64_t>(), m["saved"].get<int64_t>());
  EXPECT_EQ(ld_->op("GET", "read", {{"path", "/ver"}}).body, "line1\nline2\nline3\n");
  EXPECT_EQ(m["hash"], sha256Hex("line1\nline2\nline3\n"));

  // Edits that cannot be merged: a conflict even with merge, or a replace when asked.
  EXPECT_EQ(commit("/ver", "rewritten", {{"ifVersion", base}, {"merge", true}})["errno"], "ECONFLICT");
  int64_t before = stat("/ver").json()["version"];
  // With both flags the merge is given up and the save goes through. The number in overwrote is
  // the version that was current just before, so the caller can tell what was replaced.
  json rep = commit("/ver", "rewritten", {{"ifVersion", base}, {"merge", true}, {"replace", true}});
  ASSERT_EQ(rep["status"], 200);
  EXPECT_EQ(rep["overwrote"], before);
  EXPECT_EQ(ld_->op("GET", "read", {{"path", "/ver"}}).body, "rewritten");

  // A new file saved with replace over an unknown entry reports what it overwrote.
  json fresh = commit("/ver", "brand new", {{"ifVersion", 0}, {"replace", true}});
  EXPECT_EQ(fresh["status"], 200);
  EXPECT_NE(fresh.value("overwrote", 0), 0);

  // Without ifVersion a save is unconditional.
  EXPECT_EQ(commit("/ver", "plain")["status"], 200);
  EXPECT_FALSE(commit("/ver", "plain2").contains("overwrote"));

  // "write" creates an empty file only where none exists.
  HttpAnswer w = ld_->op("PUT", "write", {{"path", "/lockfile"}, {"ifVersion", "0"}, {"mode", "420"}});
  ASSERT_EQ(w.status, 200);
  EXPECT_EQ(w.json()["size"], 0);
  EXPECT_EQ(w.json()["hash"], sha256Hex(""));
  HttpAnswer w2 = ld_->op("PUT", "write", {{"path", "/lockfile"}, {"ifVersion", "0"}});
  EXPECT_EQ(w2.status, 409);
  EXPECT_EQ(errnoOf(w2), "EEXIST");
}

// A forced answer is armed for one path and used up by the next save there, so each forced save is
// followed by a plain one that must not show the field. An unknown kind of answer is refused when
// it is armed.
TEST_F(DriveTest, ForcedAnswersApplyToTheNextSaveOnly) {
  ASSERT_EQ(commit("/forced", "one")["status"], 200);
  ASSERT_TRUE(ld_->forceAnswer("main", "/forced", "merged").ok());
  json m = commit("/forced", "two");
  EXPECT_EQ(m["merged"], true);
  EXPECT_GT(m["saved"].get<int64_t>(), 0);
  EXPECT_FALSE(commit("/forced", "three").contains("merged"));
  ASSERT_TRUE(ld_->forceAnswer("main", "/forced", "overwrote").ok());
  EXPECT_NE(commit("/forced", "four").value("overwrote", 0), 0);
  EXPECT_FALSE(commit("/forced", "five").contains("overwrote"));
  EXPECT_FALSE(ld_->forceAnswer("main", "/forced", "sideways").ok());
}

TEST_F(DriveTest, MalformedBatchesApplyNothing) {
  std::string good = LocalDrive::batchBody(
      json::array({{{"op", "mkdir"}, {"path", "/bm"}}, {{"op", "commit"}, {"path", "/bm/f"}, {"mtime", 1}, {"f", {{"len", 3}}}}}),
      "abc");
  std::string hdr = json{{"items", json::array({{{"op", "mkdir"}, {"path", "/bm"}}})}}.dump();
  // Writes the length as four bytes, highest first, so 1000 becomes 00 00 03 E8. The length is
  // passed separately from the content to allow bodies that announce more than they hold.
  auto frame = [](uint32_t len, const std::string& rest) {
    std::string s;
    s += static_cast<char>(len >> 24);
    s += static_cast<char>(len >> 16);
    s += static_cast<char>(len >> 8);
    s += static_cast<char>(len);
    return s + rest;
  };
  // The first two are too short to hold the four length bytes. Further down, an item that is not
  // an object or a negative len condemns the whole batch, even where a valid mkdir stands before
  // it.
  const std::string bodies[] = {
      "",
      "ab",
      frame(1000, hdr),
      frame(5, "{bad}"),
      frame(2, "[]"),
      frame(12, "{\"items\":1}"),
      good.substr(0, good.size() - 1),  // data shorter than announced
      good + "x",                        // trailing bytes
      LocalDrive::batchBody(json::array({{{"op", "mkdir"}, {"path", "/bm"}}, 7})),
      LocalDrive::batchBody(json::array({{{"op", "commit"}, {"path", "/bm2"}, {"f", {{"len", -1}}}}})),
  };
  for (const auto& b : bodies) {
    HttpAnswer a = ld_->op("POST", "batch", {}, b);
    EXPECT_EQ(a.status, 400) << a.body;
    EXPECT_EQ(errnoOf(a), "EINVAL");
  }
  EXPECT_EQ(stat("/bm").status, 404) << "nothing of a refused batch was applied";

  // Bad items fail alone; their neighbours still apply.
  json r = batch(json::array({{{"op", "mkdir"}, {"path", "/bm"}},
                              {{"op", "mkdir"}, {"path", "relative"}},
                              {{"op", "frobnicate"}, {"path", "/bm/x"}},
                              {{"op", "commit"}, {"path", "/bm/f"}, {"mode", 99999}, {"f", {{"len", 0}}}},
                              {{"op", "commit"}, {"path", "/bm/g"}, {"mtime", 1}, {"f", {{"len", 2}}}}}),
                 "hi");
  // Every item keeps its place in the results, failed ones too. The refused commit announces
  // length 0, so the two data bytes belong to the last item and its content is "hi".
  ASSERT_EQ(r.size(), 5u);
  EXPECT_EQ(r[0]["status"], 200);
  for (int i : {1, 2, 3}) EXPECT_EQ(r[i]["errno"], "EINVAL") << i;
  EXPECT_EQ(r[4]["status"], 200);
  EXPECT_EQ(ld_->op("GET", "read", {{"path", "/bm/g"}}).body, "hi");
}

TEST_F(DriveTest, RandomBatchBodiesNeverBreakTheService) {
  // The fixed seed gives the same bodies on every run, so a failure can be repeated.
  std::mt19937 rng(42);
  std::string seed = LocalDrive::batchBody(
      json::array({{{"op", "commit"}, {"path", "/fz/a"}, {"mtime", 1}, {"f", {{"len", 3}}}}}), "abc");
  for (int i = 0; i < 150; i++) {
    std::string b = seed;
    int flips = 1 + static_cast<int>(rng() % 4);
    // Changes one to four bytes at random places, which may hit the length, the JSON or the
    // content. Every fifth body is also cut to a random shorter length, possibly to nothing.
    for (int k = 0; k < flips; k++) b[rng() % b.size()] = static_cast<char>(rng());
    if (i % 5 == 0) b.resize(rng() % b.size());
    HttpAnswer a = ld_->op("POST", "batch", {}, b);
    // 200 is allowed too, because a changed byte may leave a well-formed batch. Anything else,
    // such as a 500 or a lost connection, is a failure.
    ASSERT_TRUE(a.status == 200 || a.status == 400) << a.status << " " << a.body;
  }
  EXPECT_EQ(stat("/").status, 200);
}

TEST_F(DriveTest, GzipBodies) {
  std::string body = LocalDrive::batchBody(
      json::array({{{"op", "commit"}, {"path", "/gz"}, {"mtime", 1}, {"f", {{"len", 4000}}}}}),
      std::string(4000, 'g'));
  // The x-gz header marks the body as compressed. The two requests after it send a plain body and
  // a cut-off stream under the same header, and both must be 400 rather than be taken as they are.
  HttpAnswer a = ld_->op("POST", "batch", {}, localdrive::gzipFast(body), "main", {{"x-gz", "1"}});
  ASSERT_EQ(a.status, 200);
  EXPECT_EQ(a.json()["results"][0]["size"], 4000);
  EXPECT_EQ(ld_->op("POST", "batch", {}, body, "main", {{"x-gz", "1"}}).status, 400);
  EXPECT_EQ(ld_->op("POST", "batch", {}, localdrive::gzipFast(body).substr(0, 20), "main", {{"x-gz", "1"}}).status, 400);
}

TEST_F(DriveTest, KeyOwnDriveAndOwnership) {
  // The drive comes from the "=team" part of the key's entry in the fixture's options.
  HttpAnswer me = ld_->request("GET", "/api/me", {}, {{"x-key", "other-key"}}, false);
  EXPECT_EQ(me.json()["drive"], "team");
  HttpAnswer mk = ld_->request("POST", "/d/-/symlink?path=%2Fmine&target=x", {}, {{"x-key", "other-key"}}, false);
  ASSERT_EQ(mk.status, 200);
  EXPECT_EQ(mk.json()["own"], true);
  EXPECT_EQ(stat("/mine", "team").status, 200) << "\"-\" is the key's own drive";
  EXPECT_FALSE(stat("/mine", "team").json().contains("own")) << "made with another key";
  EXPECT_EQ(stat("/mine").status, 404);
  std::string piece = "team piece";
  HttpAnswer put = ld_->request("PUT", "/d/-/chunk?", piece, {{"x-key", "other-key"}}, false);
  // The answer spells out the drive's real name even though the request said "-". The read below
  // shows that "-" is also accepted inside a chunk key.
  EXPECT_EQ(put.json()["key"], "team/c/" + sha256Hex(piece));
  EXPECT_EQ(ld_->request("GET", "/d/-/chunk?k=-%2Fc%2F" + sha256Hex(piece), {}, {{"x-key", "other-key"}}, false).body, piece);
}

// The limit is 100 bytes. A first save of 60 fits, a second would make 120 and is refused, and so
// is a chunk of 50, as 110 is still too much. Once the file is removed the same 50 bytes are
// accepted.
TEST_F(DriveTest, UsageAndQuota) {
  ASSERT_TRUE(ld_->setQuota("quota", 100).ok());
  auto size = [] {
    return ld_->request("GET", "/api/size?drive=quota").json();
  };
  EXPECT_EQ(size()["storageLimit"], 100);
  EXPECT_EQ(size()["storageBytes"], 0);
  ASSERT_EQ(batch(json::array({{{"op", "commit"}, {"path", "/a"}, {"mtime", 1}, {"f", {{"len", 60}}}}}), std::string(60, 'a'), "quota")[0]["status"], 200);
  EXPECT_EQ(size()["storageBytes"], 60);
  json over = batch(json::array({{{"op", "commit"}, {"path", "/b"}, {"mtime", 1}, {"f", {{"len", 60}}}}}), std::string(60, 'b'), "quota")[0];
  EXPECT_EQ(over["status"], 429);
  EXPECT_EQ(over["errno"], "EQUOTA");
  // Both sizes must get the same refusal, although the larger body takes another way through the
  // service.
  for (size_t n : {size_t(50), size_t(200000)}) {  // read by the parser, and past it
    HttpAnswer chunk = ld_->op("PUT", "chunk", {}, std::string(n, 'c'), "quota");
    EXPECT_EQ(chunk.status, 429) << n;
    EXPECT_EQ(errnoOf(chunk), "EQUOTA") << n;
  }
  EXPECT_EQ(ld_->op("POST", "rm", {{"path", "/a"}}, {}, "quota").status, 200);
  EXPECT_EQ(size()["storageBytes"], 0);
  EXPECT_EQ(ld_->op("PUT", "chunk", {}, std::string(50, 'c'), "quota").status, 200);
}

TEST_F(DriveTest, EncryptedDriveSettingsAndEpochs) {
  EXPECT_EQ(ld_->request("GET", "/api/e2ee?fp=&drive=secret").json()["enabled"], false);
  json env = {{"v", 1}, {"alg", "X-Wing(ML-KEM-768,X25519)+AES-256-GCM"}, {"ct", "Y3Q"}, {"n", "bg"}, {"w", "dw"}};
  // The settings hold one envelope per fingerprint. A client gets the one its fp parameter names,
  // and null when there is none for it, as the fp2 request shows.
  ASSERT_TRUE(ld_->setE2ee("secret", {{"enabled", true}, {"epoch", 3}, {"server_holds", false},
                                      {"envelopes", {{"fp1", env}}}}).ok());
  json a = ld_->request("GET", "/api/e2ee?fp=fp1&drive=secret").json();
  EXPECT_EQ(a["enabled"], true);
  EXPECT_EQ(a["epoch"], 3);
  EXPECT_EQ(a["envelope"], env);
  EXPECT_EQ(a["server"]["holds"], false);
  EXPECT_TRUE(ld_->request("GET", "/api/e2ee?fp=fp2&drive=secret").json()["envelope"].is_null());

  // x-e2ee carries the number of the drive key the client uses. The drive is at 3, so 2 is refused
  // even for a read, with an errno of its own that tells the client its key is outdated.
  HttpAnswer old = ld_->op("GET", "stat", {{"path", "/"}}, {}, "secret", {{"x-e2ee", "2"}});
  EXPECT_EQ(old.status, 409);
  EXPECT_EQ(errnoOf(old), "EE2EEKEY");
  EXPECT_EQ(ld_->op("GET", "stat", {{"path", "/"}}, {}, "secret", {{"x-e2ee", "3"}}).status, 200);
  // A client that sends no key number has no drive key: it may look, never write.
  EXPECT_EQ(ld_->op("GET", "list", {{"path", "/"}}, {}, "secret").status, 200);
  for (auto [method, opWord] : {std::pair{"POST", "batch"}, {"PUT", "chunk"}, {"PUT", "write"}, {"POST", "mv"},
                                {"POST", "symlink"}, {"POST", "rm"}, {"POST", "attr"}}) {
    // The parameters to and target go along with every operation, so that mv and symlink are
    // complete requests and the 403 comes from the missing key number.
    HttpAnswer w = ld_->op(method, opWord, {{"path", "/clear-name"}, {"to", "/b"}, {"target", "t"}}, {}, "secret");
    EXPECT_EQ(w.status, 403) << opWord;
    EXPECT_EQ(errnoOf(w), "EACCES") << opWord;
  }

  // Sealed pieces are kept under the key the client names; names may be long encrypted text.
  std::string encName = "/" + std::string(362, 'Q');
  // This is the hash of "any", not of the bytes sent. On an encrypted drive the service does not
  // compare the two, which is also why a key must be named.
  std::string k = "secret/c/" + sha256Hex("any");
  HttpAnswer put = ld_->op("PUT", "chunk", {{"k", k}}, "sealed bytes", "secret", {{"x-e2ee", "3"}});
  ASSERT_EQ(put.status, 200);
  EXPECT_EQ(put.json()["key"], k);
  EXPECT_EQ(ld_->op("PUT", "chunk", {}, "sealed bytes", "secret", {{"x-e2ee", "3"}}).status, 400) << "no key named";
  json item = {{"op", "commit"}, {"path", encName}, {"mtime", 1}, {"f", {{"len", 5}, {"hash", "ab12"}}}};
  json r = batch(json::array({item}), "seal!", "secret", {{"x-e2ee", "3"}})[0];
  ASSERT_EQ(r["status"], 200) << r.dump();
  EXPECT_EQ(r["hash"], "ab12") << "the client's encrypted hash is stored as given";
  EXPECT_EQ(r["path"], encName);
}

// The switch of a re-key moves every entry as staged and stores the new settings in one
// transaction, or changes nothing while any entry is not staged as it now stands.
TEST_F(DriveTest, AReKeySwitchIsAllOrNothing) {
  const std::map<std::string, std::string> k1 = {{"x-e2ee", "1"}};
  ASSERT_TRUE(ld_->setE2ee("moves", {{"enabled", true}, {"epoch", 1}}).ok());
  // The names are hashes of labels, unrelated to the sealed bytes stored under them. Both sealed
  // texts are 11 bytes long, the size the chunk lists give.
  const std::string oldPiece = sha256Hex("old piece"), newPiece = sha256Hex("new piece");
  ASSERT_EQ(ld_->op("PUT", "chunk", {{"k", "moves/c/" + oldPiece}}, "old-sealed!", "moves", k1).status, 200);
  json made = batch(json::array({{{"op", "mkdir"}, {"path", "/D"}},
                                 {{"op", "commit"}, {"path", "/D/f"}, {"f", {{"len", 5}, {"hash", "h1"}}}},
                                 {{"op", "commit"}, {"path", "/D/c"},
                                  {"f", {{"size", 11}, {"chunks", json::array({json::array({"moves/c/" + oldPiece, 11})})}}}}}),
                    "old-f", "moves", k1);
  for (const auto& r : made) ASSERT_EQ(r["status"], 200) << made.dump();
  // Reads the entries as they stand now, indexed by their last name. That works because D, f and c
  // are all different; two entries of the same name would overwrite each other in the map.
  auto entries = [&] {
    std::map<std::string, json> byName;
    // Copied into a variable first: looping directly over a part of the temporary JSON document
    // would leave the loop with a reference into a destroyed object.
    const json all = ld_->request("GET", "/_admin/e2ee/moves/entries").json()["entries"];
    for (const auto& e : all) byName[e["name"]] = e;
    return byName;
  };
  auto before = entries();
  ASSERT_EQ(before.size(), 3u);
  // The new chunk has to be there before an entry that lists it can be switched over.
  ASSERT_EQ(ld_->request("PUT", "/_admin/e2ee/moves/chunk?h=" + newPiece, "new-sealed!").status, 200);
  // Builds the staged form of one entry. Its id, version and parent are read at the time of the
  // call, so calling it again after a save picks up the new version.
  auto move = [&](const std::string& name, const std::string& toParent, const std::string& toName) {
    json e = entries()[name];
    json m = {{"id", e["id"]}, {"version", e["version"]}, {"parent", e["parent"]}, {"name", name},
              {"to_parent", toParent}, {"to_name", toName}};
    if (name == "f") m.update({{"data", "bmV3LWY="}, {"hash", "h2"}});  // "new-f"
    // Staged chunk lists give the bare hash without the drive prefix; the stat after the switch
    // shows it as moves/c/ plus the hash.
    if (name == "c") m["chunks"] = json::array({json::array({newPiece, 11})});
    return m;
  };
  auto stage = [&](const json& items) {
    return ld_->request("POST", "/_admin/e2ee/moves/stage", json{{"items", items}}.dump()).status;
  };
  const json settings = {{"enabled", true}, {"epoch", 2}};
  auto commit = [&] { return ld_->request("POST", "/_admin/e2ee/moves/commit", json{{"settings", settings}}.dump()); };

  // The target parent is /E although no such directory exists yet: targets are named as they will
  // be after the switch.
  ASSERT_EQ(stage(json::array({move("D", "/", "E"), move("f", "/E", "g")})), 200);
  HttpAnswer partial = commit();
  EXPECT_EQ(partial.status, 409);
  EXPECT_EQ(partial.json()["stale"], json::array({before["c"]["id"]})) << "c is not staged";
  ASSERT_EQ(stage(json::array({move("c", "/E", "d")})), 200);
  // A save after f was staged: its staged move is out of date.
  ASSERT_EQ(batch(json::array({{{"op", "commit"}, {"path", "/D/f"}, {"f", {{"len", 5}, {"hash", "h3"}}}}}), "old-F",
                  "moves", k1)[0]["status"], 200);
  HttpAnswer changed = commit();
  EXPECT_EQ(changed.status, 409);
  // Only f is listed. The save raised its version, but saving a child does not outdate the staged
  // move of its directory D.
  EXPECT_EQ(changed.json()["stale"], json::array({before["f"]["id"]}));
  EXPECT_EQ(ld_->op("GET", "stat", {{"path", "/D/f"}}, {}, "moves", k1).status, 200) << "nothing moved";
  EXPECT_EQ(ld_->request("GET", "/api/e2ee?fp=&drive=moves").json()["epoch"], 1);

  // Staging f again replaces its outdated move. D and c are not staged again, so their moves
  // outlived the two refused commits.
  ASSERT_EQ(stage(json::array({move("f", "/E", "g")})), 200);
  ASSERT_EQ(commit().status, 200);
  const std::map<std::string, std::string> k2 = {{"x-e2ee", "2"}};
  EXPECT_EQ(ld_->request("GET", "/api/e2ee?fp=&drive=moves").json()["epoch"], 2);
  EXPECT_EQ(ld_->op("GET", "stat", {{"path", "/E"}}, {}, "moves", k1).status, 409) << "the old number is refused";
  EXPECT_EQ(ld_->op("GET", "stat", {{"path", "/D"}}, {}, "moves", k2).status, 404);
  HttpAnswer g = ld_->op("GET", "read", {{"path", "/E/g"}}, {}, "moves", k2);
  EXPECT_EQ(g.status, 200);
  EXPECT_EQ(g.body, "new-f");
  HttpAnswer d = ld_->op("GET", "stat", {{"path", "/E/d"}}, {}, "moves", k2);
  ASSERT_EQ(d.status, 200);
  EXPECT_EQ(d.json()["chunks"], json::array({json::array({"moves/c/" + newPiece, 11})}));
  EXPECT_EQ(ld_->request("GET", "/_admin/e2ee/moves/chunk?probe=1&h=" + oldPiece).status, 404)
      << "the old piece went with the last entry listing it";
  EXPECT_EQ(ld_->request("GET", "/_admin/e2ee/moves/chunk?h=" + newPiece).body, "new-sealed!");
}

// Each fault is armed for one operation and shows a different effect: an error for a set number of
// requests, a delay before a normal answer, a shortened result list, and an error that stays until
// it is cleared.
TEST_F(DriveTest, InjectedFaults) {
  Fault f;
  f.op = "stat";
  f.status = 503;
  f.errnoName = "EBUSY";
  f.count = 2;
  // The wait time in the JSON body and the one in the Retry-After header are set separately. They
  // differ here so that each check shows which one it read.
  f.retryAfter = 1.5;
  f.retryAfterHeader = "2.5";
  ASSERT_TRUE(ld_->setFault(f).ok());
  for (int i = 0; i < 2; i++) {
    HttpAnswer a = stat("/");
    EXPECT_EQ(a.status, 503);
    EXPECT_EQ(a.json()["errno"], "EBUSY");
    EXPECT_EQ(a.json()["retry_after"], 1.5);
    EXPECT_EQ(a.header("retry-after"), "2.5");
  }
  // The count of 2 is used up, so the third request is answered normally.
  EXPECT_EQ(stat("/").status, 200);

  Fault d;
  d.op = "list";
  d.delayMs = 200;
  ASSERT_TRUE(ld_->setFault(d).ok());
  EXPECT_EQ(ld_->op("GET", "list", {{"path", "/"}}).status, 200) << "delayed, then answered";

  Fault s;
  s.op = "batch";
  s.resultsShort = true;
  ASSERT_TRUE(ld_->setFault(s).ok());
  json r = batch(json::array({{{"op", "mkdir"}, {"path", "/short1"}}, {{"op", "mkdir"}, {"path", "/short2"}}}));
  // The client sees one result for two items, yet both directories exist. It must not conclude
  // that an item without a result was not applied.
  EXPECT_EQ(r.size(), 1u);
  EXPECT_EQ(stat("/short2").status, 200) << "every item was applied";

  Fault forever;
  forever.op = "me";
  forever.status = 500;
  // A count of -1 does not run out; it takes clearFaults to end it.
  forever.count = -1;
  ASSERT_TRUE(ld_->setFault(forever).ok());
  for (int i = 0; i < 3; i++) EXPECT_EQ(ld_->request("GET", "/api/me").status, 500);
  ASSERT_TRUE(ld_->clearFaults().ok());
  EXPECT_EQ(ld_->request("GET", "/api/me").status, 200);
}

TEST_F(DriveTest, RequestCountsAndRedactedHeaders) {
  // The service has counted the requests of the tests that ran before, so the counters must start
  // from zero here.
  ASSERT_TRUE(ld_->resetRequests().ok());
  stat("/");
  stat("/");
  ld_->op("GET", "list", {{"path", "/"}}, {}, "main", {{"x-client", "abcdef0123456789"}});
  EXPECT_EQ(ld_->requestCount("stat"), 2);
  EXPECT_EQ(ld_->requestCount("list"), 1);
  json j = *ld_->requests();
  // Still the listing, though the two counts above were asked for in between: questions about the
  // request log are not entered in it.
  EXPECT_EQ(j["last"]["op"], "list");
  EXPECT_EQ(j["last"]["headers"]["x-client"], "abcdef0123456789");
  // Header names are kept in lower case. The value of x-key is hidden entirely, while for a bearer
  // token the word Bearer stays, so a test can still tell which kind was sent.
  EXPECT_EQ(j["last"]["headers"]["x-key"], "[redacted]");
  EXPECT_EQ(j["lastByOp"]["stat"]["target"], "/d/main/stat?path=%2F");
  ld_->request("GET", "/api/me", {}, {{"Authorization", "Bearer lvpt_personal1"}}, false);
  EXPECT_EQ((*ld_->requests())["last"]["headers"]["authorization"], "Bearer [redacted]");
  ASSERT_TRUE(ld_->resetRequests().ok());
  EXPECT_EQ(ld_->requestCount("stat"), 0);
}

TEST(DriveRestart, KeepsEverythingAcrossRestartsAndCrashes) {
  // A service of its own, because stopping and killing the shared one would disturb the other
  // tests.
  LocalDrive ld;
  ASSERT_TRUE(ld.start().ok());
  std::string piece(70000, 'p');
  ASSERT_EQ(ld.op("PUT", "chunk", {}, piece).status, 200);
  std::string key = "main/c/" + sha256Hex(piece);
  std::string body = LocalDrive::batchBody(
      json::array({{{"op", "mkdir"}, {"path", "/keep"}},
                   {{"op", "commit"}, {"path", "/keep/small"}, {"mtime", 5}, {"f", {{"len", 4}}}},
                   {{"op", "commit"}, {"path", "/keep/big"}, {"mtime", 6},
                    {"f", {{"size", piece.size()}, {"chunks", json::array({json::array({key, piece.size()})})}}}}}),
      "tiny");
  ASSERT_EQ(ld.op("POST", "batch", {}, body).status, 200);
  json before = ld.op("GET", "stat", {{"path", "/keep/big"}}).json();
  int port = ld.port();

  ASSERT_TRUE(ld.restart().ok());
  EXPECT_EQ(ld.port(), port) << "a restart keeps the address";
  EXPECT_EQ(ld.op("GET", "read", {{"path", "/keep/small"}}).body, "tiny");
  EXPECT_TRUE(ld.op("GET", "read", {{"path", "/keep/big"}}).body == piece);
  // Compares the complete metadata, so the id, version and times must all come back unchanged, not
  // just the content.
  EXPECT_EQ(ld.op("GET", "stat", {{"path", "/keep/big"}}).json(), before);
  EXPECT_EQ(ld.op("PUT", "chunk", {}, piece).json()["stored"], false);

  // Versions keep rising after a restart.
  json again = ld.op("POST", "batch", {}, LocalDrive::batchBody(json::array({{{"op", "commit"}, {"path", "/keep/small"}, {"mtime", 7}, {"f", {{"len", 0}}}}}))).json()["results"][0];
  // The new version of the small file is compared with that of the big one, as versions rise
  // across the drive and not per entry.
  EXPECT_GT(again["version"].get<int64_t>(), before["version"].get<int64_t>());

  // Unlike the restart above, this gives the service no chance to finish anything. The empty save
  // was answered already, so it must be on disk: size 0, not the 4 bytes of "tiny".
  ld.kill();
  ASSERT_TRUE(ld.start().ok());
  EXPECT_EQ(ld.op("GET", "stat", {{"path", "/keep/small"}}).json()["size"], 0);
}

// A service that something else ended (a signal sent by a stale process number, a crash) leaves a
// test with nothing but refused connections; stopping it then says how it ended. One the test
// stops itself says nothing of the kind.
TEST(LocalDriveEnd, AServiceEndedElsewhereIsReportedAtItsStop) {
  struct tc {
    int signal;  // 0: the test's own stop
    std::string said;
  };
  // The service handles SIGTERM by leaving in an orderly way, hence exit status 0, while SIGKILL
  // cannot be handled and is reported as a signal. The row with 0 sends nothing.
  for (const tc& c : {tc{SIGKILL, "had been killed by signal 9"},
                      tc{SIGTERM, "had ended, exit status 0"}, tc{0, ""}}) {
    SCOPED_TRACE(c.signal);
    LocalDrive ld;
    ASSERT_FALSE(ld.start());
    if (c.signal) {
      ASSERT_EQ(::kill(ld.pid(), c.signal), 0);
      siginfo_t si{};
      // Waits until the process has really ended, but WNOWAIT leaves its status uncollected. A
      // plain wait would take the status away, and stop could no longer tell how the service
      // ended.
      ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(ld.pid()), &si, WEXITED | WNOWAIT), 0);
    }
    ::testing::internal::CaptureStderr();
    // Only the output of stop is captured, so messages from the start cannot satisfy or spoil the
    // checks.
    ld.stop();
    const std::string err = ::testing::internal::GetCapturedStderr();
    if (c.said.empty()) {
      EXPECT_EQ(err.find("localdrive: the service"), std::string::npos) << err;
    } else {
      EXPECT_THAT(err, ::testing::HasSubstr(c.said));
    }
  }
}

}  // namespace
}  // namespace lv::testing
