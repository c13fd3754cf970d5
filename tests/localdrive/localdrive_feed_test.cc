// The change feed over a real WebSocket: events for every change with the client id, arrays
// with batch=1, ping and pong, and the admin switches drop, silence, refuse and resume.
#include <gtest/gtest.h>

#include "tests/testing/localdrive_fixture.h"
#include "tests/testing/ws_client.h"

namespace lv::testing {
namespace {

using json = nlohmann::json;

// Runs WebSocket clients against one local service that the whole suite shares, so files, drives
// and the feed mode carry over from test to test. A test dials first, then makes changes over
// HTTP, and reads what the feed sent in the order of those changes. SetUp resumes the feed before
// each test, since a test that stopped at a failed assertion could leave it silenced or refusing.
class FeedTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ld_ = new LocalDrive();
    ASSERT_TRUE(ld_->start().ok());
  }
  static void TearDownTestSuite() {
    delete ld_;
    ld_ = nullptr;
  }
  void SetUp() override { ASSERT_TRUE(ld_->feed("resume").ok()); }

  static Error dial(WsClient& ws, const std::string& drive = "main", bool batch = true,
                    std::map<std::string, std::string> extra = {}) {
    std::map<std::string, std::string> h = {{"x-key", ld_->key()}, {"x-client", "feedclient"}};
    // insert keeps entries that exist, so extra can add a header such as x-e2ee but cannot replace
    // x-key or x-client.
    h.insert(extra.begin(), extra.end());
    return ws.connect(ld_->wsUrl() + "/d/" + drive + "/watch" + (batch ? "?batch=1" : ""), h);
  }
  // Events until `n` are collected (arrays flattened).
  static std::vector<json> events(WsClient& ws, size_t n) {
    std::vector<json> out;
    // The wait applies to each message, and a timeout or close ends the loop early, so callers
    // check the size. An array is taken whole: the result can exceed n, which exposes surplus
    // events in the last message.
    while (out.size() < n) {
      auto m = ws.recv(5000);
      if (!m) break;
      // Without exceptions, unparsable text becomes a discarded value and still counts as one
      // event.
      json j = json::parse(*m, nullptr, false);
      if (j.is_array()) {
        for (auto& e : j) out.push_back(e);
      } else {
        out.push_back(j);
      }
    }
    return out;
  }
  static HttpAnswer change(const std::string& op, std::map<std::string, std::string> q,
                           const std::string& client = "writer-1") {
    return ld_->op("POST", op, q, {}, "main", {{"x-client", client}});
  }
  static LocalDrive* ld_;
};
LocalDrive* FeedTest::ld_ = nullptr;

TEST_F(FeedTest, EveryChangeIsAnnouncedWithItsClient) {
  WsClient ws;
  ASSERT_TRUE(dial(ws).ok());
  std::string body = LocalDrive::batchBody(
      json::array({{{"op", "mkdir"}, {"path", "/fd"}},
                   {{"op", "commit"}, {"path", "/fd/a"}, {"mtime", 1}, {"f", {{"len", 1}}}}}),
      "a");
  ASSERT_EQ(ld_->op("POST", "batch", {}, body, "main", {{"x-client", "batcher"}}).status, 200);
  // The mode is decimal: 384 is 0600 in octal (6 * 64).
  ASSERT_EQ(change("attr", {{"path", "/fd/a"}, {"mode", "384"}}).status, 200);
  ASSERT_EQ(change("mv", {{"path", "/fd"}, {"to", "/fd2"}}).status, 200);
  ASSERT_EQ(change("symlink", {{"path", "/fd2/l"}, {"target", "a"}}).status, 200);
  ASSERT_EQ(change("rm", {{"path", "/fd2/l"}}).status, 200);
  ASSERT_EQ(change("mknod", {{"path", "/fd2/p"}, {"kind", "p"}}).status, 200);
  ASSERT_EQ(ld_->op("PUT", "write", {{"path", "/fd2/w"}, {"ifVersion", "0"}}).status, 200);

  // Two events from the batch items and one from each of the six requests after it.
  std::vector<json> ev = events(ws, 8);
  ASSERT_EQ(ev.size(), 8u);
  EXPECT_EQ(ev[0], (json{{"type", "mkdir"}, {"path", "/fd"}, {"c", "batcher"}, {"dir", true}}));
  EXPECT_EQ(ev[1], (json{{"type", "write"}, {"path", "/fd/a"}, {"c", "batcher"}}));
  EXPECT_EQ(ev[2]["type"], "attr");
  EXPECT_EQ(ev[2]["c"], "writer-1");
  // Moving a directory gives one event for the directory and none for /fd/a inside it, as the
  // symlink event comes next.
  EXPECT_EQ(ev[3], (json{{"type", "rename"}, {"path", "/fd"}, {"to", "/fd2"}, {"dir", true}, {"c", "writer-1"}}));
  EXPECT_EQ(ev[4]["type"], "symlink");
  EXPECT_EQ(ev[5], (json{{"type", "delete"}, {"path", "/fd2/l"}, {"c", "writer-1"}}));
  EXPECT_EQ(ev[6]["type"], "mknod");
  EXPECT_EQ(ev[7]["type"], "write");
  EXPECT_EQ(ev[7]["c"], "") << "a request without x-client";

  // A refused change announces nothing; another drive's changes do not arrive here.
  ASSERT_EQ(change("rm", {{"path", "/nothing"}}).status, 404);
  ASSERT_EQ(ld_->op("POST", "symlink", {{"path", "/elsewhere"}, {"target", "x"}}, {}, "otherdrive").status, 200);
  ASSERT_EQ(change("rmdir", {{"path", "/fd2"}}).status, 409);
  // This last change acts as a marker: had one of the three requests before it reached this
  // socket, its event would be read first. The rmdir gets 409 because /fd2 still has entries.
  ASSERT_EQ(change("rm", {{"path", "/fd2/w"}}).status, 200);
  ev = events(ws, 1);
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0]["path"], "/fd2/w");
}

TEST_F(FeedTest, WithoutBatchEachEventIsOneObject) {
  WsClient ws;
  ASSERT_TRUE(dial(ws, "main", false).ok());
  ASSERT_EQ(change("symlink", {{"path", "/single"}, {"target", "t"}}).status, 200);
  auto m = ws.recv(5000);
  ASSERT_TRUE(m.ok()) << m.err().text();
  EXPECT_EQ((*m)[0], '{');
  WsClient wb;
  ASSERT_TRUE(dial(wb).ok());
  // The batch form wraps even a single change in an array.
  ASSERT_EQ(change("rm", {{"path", "/single"}}).status, 200);
  m = wb.recv(5000);
  ASSERT_TRUE(m.ok());
  EXPECT_EQ((*m)[0], '[');
}

TEST_F(FeedTest, PingPongAndSilence) {
  WsClient ws;
  ASSERT_TRUE(dial(ws).ok());
  ASSERT_TRUE(ws.sendText("ping").ok());
  auto m = ws.recv(5000);
  ASSERT_TRUE(m.ok());
  EXPECT_EQ(*m, "pong");
  ASSERT_TRUE(ld_->feed("silence").ok());
  ASSERT_TRUE(ws.sendText("ping").ok());
  // A passing run waits out this whole limit, so it is short. The result must be "timeout", not
  // "closed": silence keeps the connection open, and the same socket answers again after resume.
  m = ws.recv(500);
  EXPECT_FALSE(m.ok());
  EXPECT_EQ(m.err().text(), "timeout");
  ASSERT_TRUE(ld_->feed("resume").ok());
  ASSERT_TRUE(ws.sendText("ping").ok());
  m = ws.recv(5000);
  ASSERT_TRUE(m.ok());
  EXPECT_EQ(*m, "pong");
}

TEST_F(FeedTest, DropRefuseResume) {
  WsClient a, b;
  ASSERT_TRUE(dial(a).ok());
  ASSERT_TRUE(dial(b, "otherdrive").ok());
  // The switch names no drive and closes the sockets of both.
  ASSERT_TRUE(ld_->feed("drop").ok());
  EXPECT_EQ(a.recv(5000).err().text(), "closed");
  EXPECT_EQ(b.recv(5000).err().text(), "closed");

  ASSERT_TRUE(ld_->feed("refuse").ok());
  WsClient c;
  EXPECT_FALSE(dial(c).ok());
  // Refusal happens in the handshake, so the client sees an HTTP status; the same client object
  // can dial again after resume.
  EXPECT_EQ(c.status(), 503);
  ASSERT_TRUE(ld_->feed("resume").ok());
  ASSERT_TRUE(dial(c).ok());
}

TEST_F(FeedTest, HandshakeChecks) {
  WsClient ws;
  // Connects directly because dial always sends the right key.
  EXPECT_FALSE(ws.connect(ld_->wsUrl() + "/d/main/watch?batch=1", {{"x-key", "wrong"}}).ok());
  EXPECT_EQ(ws.status(), 401);
  // The encoded slash keeps the name in one URL segment, and it decodes to "bad/name".
  EXPECT_FALSE(dial(ws, "bad%2Fname").ok());
  EXPECT_EQ(ws.status(), 400);

  ASSERT_TRUE(ld_->setE2ee("enc", {{"enabled", true}, {"epoch", 4}}).ok());
  // The drive is at epoch 4, so a client that announces 3 gets 409 and one that announces 4
  // connects.
  EXPECT_FALSE(dial(ws, "enc", true, {{"x-e2ee", "3"}}).ok());
  EXPECT_EQ(ws.status(), 409);
  EXPECT_TRUE(dial(ws, "enc", true, {{"x-e2ee", "4"}}).ok());
  // Rekeying after the connection was made must reach the socket that is already open.
  ASSERT_TRUE(ld_->rekey("enc").ok());
  std::vector<json> ev = events(ws, 1);
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0]["type"], "rekey");

  Fault f;
  f.op = "watch";
  f.status = 502;
  ASSERT_TRUE(ld_->setFault(f).ok());
  WsClient w2;
  EXPECT_FALSE(dial(w2).ok());
  EXPECT_EQ(w2.status(), 502);
  // The fault is used up by the first dial, so the second succeeds with no reset.
  EXPECT_TRUE(dial(w2).ok());
}

TEST_F(FeedTest, InjectedEvents) {
  WsClient ws;
  ASSERT_TRUE(dial(ws).ok());
  json e1 = {{"type", "subtree"}, {"path", "/x"}, {"c", "someone"}};
  ASSERT_TRUE(ld_->sendEvent("main", e1).ok());
  // One object and then an array of two make three events once flattened.
  ASSERT_TRUE(ld_->sendEvent("main", json::array({e1, e1})).ok());
  std::vector<json> ev = events(ws, 3);
  ASSERT_EQ(ev.size(), 3u);
  EXPECT_EQ(ev[0], e1);
}

}  // namespace
}  // namespace lv::testing
