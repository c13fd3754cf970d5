// The change feed against a scripted connection: what each event drops and notifies, and the
// life of the connection (connect, loss, reconnect counter, heartbeat).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/log.h"
#include "drive/api.h"
#include "metadata/fs.h"
#include "tests/metadata/fakes.h"

namespace lv {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::UnorderedElementsAreArray;
using testing::entry;
using testing::eventually;

// The client id that deadAPI() gives the API. An event whose "c" equals it is this client's own
// change; the tests use other values such as "o" for foreign ones.
constexpr const char* kCid = "00112233aabbccdd";

// The trailing slash of the address is deliberate input: the watch address checked in
// ConnectsWithAddressAndHeaders must come out without a doubled slash. The key matters too, since
// its form decides which header carries it.
std::unique_ptr<API> deadAPI(Counters* cnt, std::string key = "test-key") {
  // Nothing listens there; these tests never reach the drive.
  return std::make_unique<API>("http://127.0.0.1:9/", key, "main", kCid,
                               std::make_unique<HttpClient>(HttpOptions::normal()), cnt);
}

// Reconnects and pings take milliseconds, while silence and longConnection are far longer than a
// test should run. So a feed is not closed for silence and its reconnect counter is not reset
// unless a test lowers those two itself.
fsTimings quick() {
  fsTimings t;
  t.walkWindow = 2s;
  t.reconnectUnit = 1ms;
  t.reconnectMax = 5ms;
  t.heartbeat = 5ms;
  t.silence = 10s;
  t.longConnection = 60s;
  return t;
}

// Looks the counter up with find(), so reading one that was never raised gives 0 and adds no
// entry. It locks c.mu itself; don't call it with that lock held.
int64_t misc(Counters& c, const char* name) {
  std::lock_guard lk(c.mu);
  auto it = c.Misc.find(name);
  return it == c.Misc.end() ? 0 : it->second;
}

// Events go straight into handleMessage() on the test's thread, without startWatch() or a
// connection, so the cache can be checked as soon as the call returns. Only notifications need
// waiting for. fs is declared last and so destroyed first, while the tree, API and counters it
// points to still exist.
class FeedEvents : public ::testing::Test {
 protected:
  void SetUp() override {
    api = deadAPI(&cnt);
    fs = std::make_unique<FS>(api.get(), &cnt, fsOptions{200000, quick(), {}});
    fs->nt = &tree;
  }
  // Gives each directory a finished listing with one entry, so a later drop has something to move
  // to lastKnown. A directory that is still loading has to be put into dirs by hand instead.
  void cache(std::initializer_list<const char*> dirs) {
    std::lock_guard lk(fs->mu);
    for (const char* d : dirs) {
      Listing l;
      l["n"] = entry(std::string(d) + "/n");
      fs->installLocked(d, std::move(l));
    }
  }
  // Copies the names out under mu, in whatever order dirs yields them, so callers compare without
  // regard to order. Like lastKnown() below, it takes the lock itself and must be called without
  // it.
  std::vector<std::string> cached() {
    std::lock_guard lk(fs->mu);
    std::vector<std::string> out;
    for (auto& [d, st] : fs->dirs) out.push_back(d);
    return out;
  }
  std::vector<std::string> lastKnown() {
    std::lock_guard lk(fs->mu);
    std::vector<std::string> out;
    for (auto& [d, l] : fs->lastKnown) out.push_back(d);
    return out;
  }

  Counters cnt;
  std::unique_ptr<API> api;
  testing::fakeTree tree{false};
  std::unique_ptr<FS> fs;
};

// A foreign write drops the listing holding the entry and the one above it: for /a/b/c those are
// /a/b and /a, while / and /a/b/c stay. A directory rename, subtree or delete also drops
// everything below the path. In the batch, /q/z costs /q and /, and /y/x/t/u costs /y/x/t and
// /y/x, leaving 7 of 11.
TEST_F(FeedEvents, EachEventDropsWhatItAffects) {
  // /xy is here because it begins with the same letters as /x without lying below it: a prefix
  // test that ignored the slash would drop it. /y/x and /y/x/t lie at and below a rename's target,
  // which must lose its old listings as well.
  const std::initializer_list<const char*> all = {"/",     "/a",   "/a/b", "/a/b/c", "/x",
                                                   "/x/s",  "/xy",  "/y",   "/y/x",   "/y/x/t",
                                                   "/q"};
  struct Case {
    const char* name;
    std::string msg;
    std::vector<std::string> left;
    // Expected rise of both feedForeign and gen, which go up together, once per foreign event.
    int foreign;
  } cases[] = {
      {"own change", std::string(R"({"type":"write","path":"/a/b/c","c":")") + kCid + "\"}",
       {"/", "/a", "/a/b", "/a/b/c", "/x", "/x/s", "/xy", "/y", "/y/x", "/y/x/t", "/q"}, 0},
      {"plain change", R"({"type":"write","path":"/a/b/c","c":"other"})",
       {"/", "/a/b/c", "/x", "/x/s", "/xy", "/y", "/y/x", "/y/x/t", "/q"}, 1},
      {"rename of a directory", R"({"type":"rename","path":"/x","to":"/y/x","dir":true,"c":"o"})",
       {"/a", "/a/b", "/a/b/c", "/xy", "/q"}, 1},
      {"rename of a file", R"({"type":"rename","path":"/a/b/c","to":"/q/c","c":"o"})",
       {"/a/b/c", "/x", "/x/s", "/xy", "/y", "/y/x", "/y/x/t"}, 1},
      {"subtree", R"({"type":"subtree","path":"/x","c":"o"})",
       {"/a", "/a/b", "/a/b/c", "/xy", "/y", "/y/x", "/y/x/t", "/q"}, 1},
      {"delete", R"({"type":"delete","path":"/x","c":"o"})",
       {"/a", "/a/b", "/a/b/c", "/xy", "/y", "/y/x", "/y/x/t", "/q"}, 1},
      {"delete at the root drops everything", R"({"type":"delete","path":"/","c":"o"})", {}, 1},
      {"batch", R"([{"type":"write","path":"/q/z","c":"o"},{"type":"write","path":"/y/x/t/u","c":"o"}])",
       {"/a", "/a/b", "/a/b/c", "/x", "/x/s", "/xy", "/y"}, 2},
      {"empty batch", "[]", {"/", "/a", "/a/b", "/a/b/c", "/x", "/x/s", "/xy", "/y", "/y/x", "/y/x/t", "/q"}, 0},
      {"broken message", "{", {"/", "/a", "/a/b", "/a/b/c", "/x", "/x/s", "/xy", "/y", "/y/x", "/y/x/t", "/q"}, 0},
      {"pong", "pong", {"/", "/a", "/a/b", "/a/b/c", "/x", "/x/s", "/xy", "/y", "/y/x", "/y/x/t", "/q"}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard lk(fs->mu);
      // Both stores start empty in each case; leftovers in lastKnown would upset the sum checked
      // at the end. The counters are not reset, which is why the checks below use differences.
      fs->dirs.clear();
      fs->lastKnown.clear();
    }
    cache(all);
    const int64_t foreign = misc(cnt, "feedForeign");
    uint64_t gen0;
    {
      std::lock_guard lk(fs->mu);
      // Read after cache(), so that only what the message itself does to gen is measured.
      gen0 = fs->gen;
    }
    fs->handleMessage(c.msg);
    EXPECT_THAT(cached(), UnorderedElementsAreArray(c.left));
    EXPECT_EQ(misc(cnt, "feedForeign") - foreign, c.foreign);
    // What was dropped is kept as last known.
    EXPECT_EQ(lastKnown().size() + c.left.size(), all.size());
    // Taken only now because cached() and lastKnown() lock mu themselves.
    std::lock_guard lk(fs->mu);
    // A batch of two foreign events raises gen by 2, not by 1 for the message. Own changes and
    // unreadable messages leave it alone, so loads in progress are not invalidated for nothing.
    EXPECT_EQ(fs->gen - gen0, uint64_t(c.foreign));
  }
}

TEST_F(FeedEvents, OwnEventsCountedButNotForeign) {
  fs->handleMessage(std::string(R"({"type":"write","path":"/a","c":")") + kCid + "\"}");
  EXPECT_EQ(misc(cnt, "feedEvents"), 1);
  EXPECT_EQ(misc(cnt, "feedForeign"), 0);
  fs->handleMessage(R"({"type":"write","path":"/a","c":"x"})");
  EXPECT_EQ(misc(cnt, "feedEvents"), 2);
  EXPECT_EQ(misc(cnt, "feedForeign"), 1);
}

// A directory still loading has no listing to keep, so it leaves dirs without reaching lastKnown.
// The loader shares the state object and learns through stale that its answer predates the change;
// the test holds st for the same reason, as dirs no longer does.
TEST_F(FeedEvents, LoadingListingIsMarkedStale) {
  auto st = std::make_shared<dirState>();
  st->loading = std::make_shared<doneSignal>();
  {
    std::lock_guard lk(fs->mu);
    fs->dirs["/a/b"] = st;
  }
  fs->handleMessage(R"({"type":"write","path":"/a/b/c","c":"o"})");
  std::lock_guard lk(fs->mu);
  EXPECT_TRUE(st->stale);
  EXPECT_EQ(fs->dirs.count("/a/b"), 0u);
  EXPECT_EQ(fs->lastKnown.count("/a/b"), 0u);
}

// The tree is built as parent id, name, own id, so /a/b/c resolves through 1, 2 and 3 to 4.
// Notifications run in the background, hence the waiting before each look at the log.
TEST_F(FeedEvents, NotifiesChangedPaths) {
  tree.add(1, "a", 2);
  tree.add(2, "b", 3);
  tree.add(3, "c", 4);
  tree.add(1, "y", 5);
  fs->handleMessage(R"({"type":"write","path":"/a/b/c","c":"o"})");
  ASSERT_TRUE(eventually([&] { return tree.log().size() == 1; }));
  EXPECT_THAT(tree.log(), ElementsAre("changed 4"));  // no kernel channel: changedAt only

  // The tree has no c under /y, so only the old name resolves and the rename adds a single line.
  fs->handleMessage(R"({"type":"rename","path":"/a/b/c","to":"/y/c","c":"o"})");
  ASSERT_TRUE(eventually([&] { return tree.log().size() == 2; }));
  fs->handleMessage(R"({"type":"write","path":"/nope/c","c":"o"})");  // missing parent: nothing
  fs->notify("/");                                                   // the root: nothing
  fs.reset();  // waits for the notifications
  // Counted only after fs is gone: with no notification left to run, a line wrongly written for
  // /nope/c or the root would show here.
  EXPECT_EQ(tree.log().size(), 2u);
}

// Calls notify() directly, so the log can be read at once and its order checked. The entry is
// named by its parent's id, which is why /a/gone still yields "entry 2 gone" though it has no id
// of its own; the other two calls need the id and are left out.
TEST(Notify, WithKernelChannel) {
  Counters cnt;
  auto api = deadAPI(&cnt);
  testing::fakeTree tree(true);
  tree.add(1, "a", 2);
  tree.add(2, "b", 3);
  FS fs(api.get(), &cnt, fsOptions{200000, quick(), {}});
  fs.nt = &tree;
  fs.notify("/a/b");
  fs.notify("//a//gone");  // empty components skipped; the entry is still forgotten
  EXPECT_THAT(tree.log(), ElementsAre("entry 2 b", "changed 3", "inode 3", "entry 2 gone"));
}

// --- an encrypted drive ---

struct fakeOps : cryptOps {
  // The value expected in the X-E2ee header below.
  int64_t epoch(const driveCrypt&) const override { return 3; }
  Result<TranslatedRequest> request(const driveCrypt&, const std::function<std::string()>&,
                                    std::string_view, std::string_view, const Query&,
                                    std::optional<std::string_view>) const override {
    return Error::msg("unused");
  }
  Error reload(API&, const std::shared_ptr<const driveCrypt>&) const override { return {}; }
};

// Stands in for the path translation. Returning false makes the feed discard the event before
// counting it; returning true hands back a path that is fixed, whatever came in. decEvent() does
// not call rekey(), so the count shows that the feed does so itself.
struct fakeFeedCrypt : feedCrypt {
  void rekey() override { rekeys++; }
  bool decEvent(event& ev) override {
    if (ev.Type == "rekey" || ev.Path == "/undecryptable") return false;
    ev.Path = "/a/b/c";
    return true;
  }
  int rekeys = 0;
};

class EncryptedFeed : public FeedEvents {
 protected:
  void SetUp() override {
    // Must come first: it creates the api that the next lines change.
    FeedEvents::SetUp();
    api->e2ee = &ops;
    // The feed only asks whether a cipher is in use; the state itself stays opaque.
    api->crypt.store(std::shared_ptr<const driveCrypt>(
        reinterpret_cast<const driveCrypt*>(&opaque), [](const driveCrypt*) {}));
  }
  fakeOps ops;
  fakeFeedCrypt fc;
  int opaque = 0;
};

TEST_F(EncryptedFeed, EventsAreTranslatedBeforeTheyDrop) {
  fs->fc = &fc;
  cache({"/", "/a", "/a/b", "/x"});
  fs->handleMessage(R"({"type":"rekey","path":"/","c":""})");
  EXPECT_EQ(fc.rekeys, 1);
  fs->handleMessage(R"({"type":"write","path":"/undecryptable","c":"o"})");
  EXPECT_EQ(misc(cnt, "feedEvents"), 0);
  EXPECT_THAT(cached(), UnorderedElementsAreArray({"/", "/a", "/a/b", "/x"}));
  // The fake turns this path into /a/b/c, so /a/b and /a go while / and /x stay. Had the path been
  // used as received, /a and /a/b would still be cached.
  fs->handleMessage(R"({"type":"write","path":"/Zm9v","c":"o"})");
  EXPECT_EQ(misc(cnt, "feedEvents"), 1);
  EXPECT_THAT(cached(), UnorderedElementsAreArray({"/", "/x"}));
}

// fc stays null here while a cipher is in use. The event's path then can't be matched to any
// cached directory, so dropping everything is the only way not to keep a stale listing.
TEST_F(EncryptedFeed, WithoutATranslatorEveryListingIsDropped) {
  cache({"/", "/a", "/x/y"});
  fs->handleMessage(R"({"type":"write","path":"/Zm9v","c":"o"})");
  EXPECT_TRUE(cached().empty());
}

TEST(EncryptedFeedHeaders, CarryTheKeyEpoch) {
  Counters cnt;
  auto api = deadAPI(&cnt);
  fakeOps ops;
  int opaque = 0;
  api->e2ee = &ops;
  api->crypt.store(std::shared_ptr<const driveCrypt>(reinterpret_cast<const driveCrypt*>(&opaque),
                                                     [](const driveCrypt*) {}));
  testing::fakeDialer dialer;
  auto c = std::make_shared<testing::fakeConn>();
  dialer.script(c);
  // Declared after the dialer, ops and api, so it is destroyed before them while its feed may
  // still be using them.
  FS fs(api.get(), &cnt, fsOptions{200000, quick(), dialer.dialer()});
  fs.startWatch();
  ASSERT_TRUE(eventually([&] { return fs.live.load(); }));
  EXPECT_THAT(dialer.headers(), UnorderedElementsAreArray(headerList{
                                    {"X-Client", kCid}, {"X-E2ee", "3"}, {"X-Key", "test-key"}}));
}

// --- the connection's life ---

class FeedLife : public ::testing::Test {
 protected:
  // Not done in SetUp(), because the dialer must be scripted and the timings chosen before the
  // first dial, which startWatch() sets off.
  void start(fsTimings t = quick(), std::string key = "test-key") {
    api = deadAPI(&cnt, key);
    fs = std::make_unique<FS>(api.get(), &cnt, fsOptions{200000, t, dialer.dialer()});
    fs->startWatch();
  }
  void TearDown() override {
    // Runs after a failed ASSERT too, so the feed ends before the dialer it calls goes away. A
    // test may have called stop() already, so a second call has to be harmless.
    if (fs) fs->stop();
    fs.reset();
  }
  LogCapture logs;
  Counters cnt;
  std::unique_ptr<API> api;
  testing::fakeDialer dialer;
  std::unique_ptr<FS> fs;
};

TEST_F(FeedLife, ConnectsWithAddressAndHeaders) {
  auto c = std::make_shared<testing::fakeConn>();
  dialer.script(c);
  // A key with this prefix goes out as a bearer token in Authorization, whereas "test-key" in the
  // encrypted test goes out as X-Key.
  start(quick(), "lvpt_secret");
  ASSERT_TRUE(eventually([&] { return fs->live.load(); }));
  EXPECT_EQ(dialer.url(), "ws://127.0.0.1:9/d/main/watch?batch=1");
  EXPECT_EQ(dialer.maxMessage(), 1u << 20);
  EXPECT_THAT(dialer.headers(),
              UnorderedElementsAreArray(headerList{{"X-Client", kCid},
                                                   {"Authorization", "Bearer lvpt_secret"}}));
  // The feed is live a moment before it says so.
  EXPECT_TRUE(eventually([&] { return logs.count("change feed connected") == 1; }));
}

TEST_F(FeedLife, ConnectEmptiesLastKnownAndLossMovesEveryListing) {
  auto c = std::make_shared<testing::fakeConn>();
  dialer.script(c);
  start();
  ASSERT_TRUE(eventually([&] { return fs->live.load(); }));
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lk(fs->mu);
    return fs->lastKnown.empty();
  }));
  auto loading = std::make_shared<dirState>();
  loading->loading = std::make_shared<doneSignal>();
  uint64_t gen0;
  {
    std::lock_guard lk(fs->mu);
    // More than the last-known limit: the move at a loss is not limited.
    for (size_t i = 0; i < kLastKnownMax + 5; i++) fs->installLocked("/d" + std::to_string(i), {});
    fs->dirs["/loading"] = loading;
    gen0 = fs->gen;
  }
  c->close();
  // The checks below don't wait, so they rely on this line being logged only after the listings
  // have moved.
  ASSERT_TRUE(eventually([&] { return logs.countContaining("reconnect 1") == 1; }));
  EXPECT_FALSE(fs->live);
  std::lock_guard lk(fs->mu);
  EXPECT_EQ(fs->lastKnown.size(), kLastKnownMax + 5);
  EXPECT_EQ(fs->dirs.size(), 1u);  // the load still running stays, marked stale
  EXPECT_TRUE(loading->stale);
  EXPECT_GT(fs->gen, gen0);
}

// Failed dials raise the counter one by one. A connection that outlasts longConnection sets it
// back, so the loss after it counts as 1 again rather than going on from 3 or more.
TEST_F(FeedLife, ReconnectCounterGrowsAndResetsAfterALongConnection) {
  fsTimings t = quick();
  t.longConnection = 50ms;
  start(t);
  // Nothing scripted yet: every dial fails at the network level.
  ASSERT_TRUE(eventually([&] { return logs.countContaining("; reconnect 3") >= 1; }));
  EXPECT_TRUE(fs->offline);
  auto lines = logs.lines();
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines[0],
            "change feed down (connect: Connection refused); metadata cache dropped; reconnect 1");
  EXPECT_THAT(lines[1], ::testing::EndsWith("reconnect 2"));
  EXPECT_THAT(lines[2], ::testing::EndsWith("reconnect 3"));
  EXPECT_EQ(misc(cnt, "watch"), 0);
  {
    std::lock_guard lk(cnt.mu);
    // At least 3, not exactly: the feed keeps dialing while the test looks. These failures count
    // under Net, and Misc stays at 0.
    EXPECT_GE(cnt.Net["watch"], 3);
  }

  auto c = std::make_shared<testing::fakeConn>();
  dialer.script(c);
  ASSERT_TRUE(eventually([&] { return fs->live.load(); }));
  EXPECT_FALSE(fs->offline);
  std::this_thread::sleep_for(80ms);  // longer than the long-connection mark
  // Removes the earlier failures, so that the first line seen is the one for the loss that
  // follows.
  logs.clear();
  c->close();
  ASSERT_TRUE(eventually([&] { return !logs.lines().empty(); }));
  EXPECT_THAT(logs.lines()[0], ::testing::EndsWith("reconnect 1"));
}

// With a unit of an hour, a fifth reconnect comes within the test's time only if each delay is cut
// to the 1ms maximum.
TEST_F(FeedLife, DelayIsCappedAtTheMaximum) {
  fsTimings t = quick();
  t.reconnectUnit = 1h;  // the cap decides every delay
  t.reconnectMax = 1ms;
  start(t);
  ASSERT_TRUE(eventually([&] { return logs.countContaining("; reconnect 5") >= 1; }));
}

// A refusal is still an answer, so the server can be reached and offline stays false, unlike after
// the refused connections above. The fallback answers each dial that has no scripted connection.
TEST_F(FeedLife, RefusedHandshakeLeavesOfflineAlone) {
  dialer.fallback(Error::msg("websocket handshake refused: 503 x"));
  start();
  ASSERT_TRUE(eventually([&] { return logs.countContaining("reconnect 1") == 1; }));
  EXPECT_EQ(logs.lines()[0],
            "change feed down (websocket handshake refused: 503 x); metadata cache dropped; "
            "reconnect 1");
  EXPECT_FALSE(fs->offline);
}

// Pings go out every 5ms and the fake connection leaves them unanswered, so after 30ms the
// heartbeat itself closes the connection. The loss then takes the usual path to a reconnect.
TEST_F(FeedLife, HeartbeatClosesASilentFeed) {
  fsTimings t = quick();
  t.silence = 30ms;
  auto c = std::make_shared<testing::fakeConn>();
  dialer.script(c);
  start(t);
  ASSERT_TRUE(eventually([&] { return c->closed(); }));
  EXPECT_GE(c->sent("ping"), 1u);
  ASSERT_TRUE(eventually([&] { return logs.countContaining("reconnect 1") == 1; }));
  EXPECT_EQ(logs.count("change feed: no answer for 30ms"), 1);
}

TEST_F(FeedLife, AnsweredPingsKeepTheFeed) {
  fsTimings t = quick();
  t.silence = 5s;
  auto c = std::make_shared<testing::fakeConn>();
  c->answerPings = true;
  dialer.script(c);
  start(t);
  ASSERT_TRUE(eventually([&] { return c->sent("ping") >= 5; }));
  EXPECT_FALSE(c->closed());
  EXPECT_EQ(logs.countContaining("no answer"), 0);
}

// silence is 10s here, so the prompt end comes from the failed write. The missing "no answer" line
// confirms that the silence check played no part.
TEST_F(FeedLife, FailedPingEndsTheConnection) {
  auto c = std::make_shared<testing::fakeConn>();
  c->failWrites = true;
  dialer.script(c);
  start();
  ASSERT_TRUE(eventually([&] { return logs.countContaining("reconnect 1") == 1; }));
  EXPECT_TRUE(c->closed());
  EXPECT_EQ(logs.countContaining("no answer"), 0);
}

// Unlike in FeedEvents, the message arrives through the connection and is handled in the
// background, so the test waits for the counter before looking at the cache.
TEST_F(FeedLife, EventsFromTheConnectionAreApplied) {
  auto c = std::make_shared<testing::fakeConn>();
  dialer.script(c);
  start();
  ASSERT_TRUE(eventually([&] { return fs->live.load(); }));
  {
    std::lock_guard lk(fs->mu);
    fs->installLocked("/a", {});
  }
  c->push(R"({"type":"write","path":"/a/f","c":"o"})");
  ASSERT_TRUE(eventually([&] { return misc(cnt, "feedForeign") == 1; }));
  std::lock_guard lk(fs->mu);
  EXPECT_EQ(fs->dirs.count("/a"), 0u);
}

// Nothing is scripted, so the first dial fails and the feed settles into an hour's wait. stop()
// has to wake it, and the dial count shows that waking does not lead to another attempt.
TEST_F(FeedLife, StopEndsAFeedWaitingToReconnect) {
  fsTimings t = quick();
  t.reconnectUnit = 1h;
  t.reconnectMax = 1h;
  start(t);
  ASSERT_TRUE(eventually([&] { return logs.countContaining("reconnect 1") == 1; }));
  fs->stop();  // returns although the next dial is an hour away
  EXPECT_EQ(dialer.dials(), 1);
}

}  // namespace
}  // namespace lv
