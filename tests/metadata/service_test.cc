// The directory cache and the change feed against the local drive service: caching while the
// feed is live, loads racing local changes and feed loss, the offline fallback with the service
// stopped, the journal's directories, the walk detector, reconnects and the heartbeat.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <future>
#include <nlohmann/json.hpp>

#include "base/log.h"
#include "drive/api.h"
#include "metadata/fs.h"
#include "tests/metadata/fakes.h"
#include "tests/testing/localdrive_fixture.h"

namespace lv {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::entry;
using testing::eventually;
using testing::Fault;
using testing::LocalDrive;

// Handed to the API in mount(), so feed events caused by the test's own requests carry it and can
// be told from changes made through mkdir() and save().
constexpr const char* kCid = "a1b2c3d4e5f60718";

class Service : public ::testing::Test {
 protected:
  // start() returns something that is true on failure, hence ASSERT_FALSE; the same holds for
  // setFault() and feed() below.
  void SetUp() override {
    svc = std::make_unique<LocalDrive>();
    ASSERT_FALSE(svc->start()) << "local drive service";
  }
  // The check for null matters: a test may already have reset the FS itself, or may have ended
  // before mount().
  void TearDown() override {
    if (fs) fs->stop();
    fs.reset();
  }

  // The FS with its feed connected.
  void mount(fsTimings t = timings()) {
    api = std::make_unique<API>(svc->baseUrl(), svc->key(), "main", kCid,
                                std::make_unique<HttpClient>(HttpOptions::normal()), &cnt);
    fs = std::make_unique<FS>(api.get(), &cnt, fsOptions{200000, t, {}});
    // Both are set before startWatch(), so the feed never runs without them. A test that wants a
    // journal must therefore set the member before it calls mount().
    fs->j = journal;
    fs->ra = &ra;
    fs->startWatch();
    // Caching depends on a live feed; without this wait the first listing of a test could take the
    // path for a feed that is down, and the request counts would vary.
    ASSERT_TRUE(eventually([&] { return fs->live.load(); })) << "feed never connected";
  }
  // Reconnects come within milliseconds to keep the tests quick, while the silence limit is 250
  // heartbeats long, so that a slow machine does not lose its feed by accident.
  static fsTimings timings() {
    fsTimings t;
    t.reconnectUnit = 1ms;
    t.reconnectMax = 20ms;
    t.heartbeat = 20ms;
    t.silence = 5s;
    return t;
  }

  // Changes made by another client of the drive.
  void mkdir(const std::string& path) {
    // Mode 493 is octal 0755.
    auto a = svc->op("POST", "batch", {},
                     LocalDrive::batchBody(json::array({{{"op", "mkdir"}, {"path", path}, {"mode", 493}}})));
    ASSERT_EQ(a.status, 200) << a.body;
    // The status of the whole batch says nothing about its one item, so that is checked as well;
    // the default of 0 makes a missing status fail.
    ASSERT_EQ(a.json()["results"][0].value("status", 0), 200) << a.body;
  }
  void save(const std::string& path, const std::string& data) {
    // The item only announces the length; the bytes themselves travel as the second argument of
    // batchBody().
    json item = {{"op", "commit"}, {"path", path}, {"mtime", 1000}, {"ifVersion", 0},
                 {"f", {{"len", data.size()}}}};
    auto a = svc->op("POST", "batch", {}, LocalDrive::batchBody(json::array({item}), data));
    ASSERT_EQ(a.status, 200) << a.body;
    ASSERT_EQ(a.json()["results"][0].value("status", 0), 200) << a.body;
  }
  // Counted by the service, not by the client. Tests compare with a count taken earlier, since
  // setting up may already have sent requests.
  int64_t requests(const std::string& op) { return svc->requestCount(op); }
  // A directory can have a record in dirs while its load is still running, so the presence of the
  // record alone does not mean that a listing is cached.
  bool cached(const std::string& dir) {
    std::lock_guard lk(fs->mu);
    auto it = fs->dirs.find(dir);
    return it != fs->dirs.end() && it->second->entries && !it->second->loading;
  }
  // Lets a test wait until a load is really under way before it interferes with it.
  bool loading(const std::string& dir) {
    std::lock_guard lk(fs->mu);
    auto it = fs->dirs.find(dir);
    return it != fs->dirs.end() && it->second->loading;
  }
  // A counter that does not appear in the snapshot reads as 0.
  int64_t hits(const char* name) { return cnt.snapshot(false)["hit"].value(name, int64_t{0}); }
  int64_t misc(const char* name) { return cnt.snapshot(false)["misc"].value(name, int64_t{0}); }

  LogCapture logs;
  Counters cnt;
  std::unique_ptr<LocalDrive> svc;
  std::unique_ptr<API> api;
  journalView* journal = nullptr;
  testing::fakeReadAhead ra;
  // Declared last so that it is destroyed first: it holds pointers to api, cnt and ra.
  std::unique_ptr<FS> fs;
};

TEST_F(Service, LiveListingIsFetchedOnceAndMissingNamesNeedNoRequest) {
  mkdir("/d");
  save("/d/small", "hello");
  mount();
  const int64_t lists = requests("list"), stats = requests("stat");

  auto a = fs->listing("/d");
  ASSERT_EQ(a.err, 0);
  auto b = fs->listing("/d");
  ASSERT_EQ(b.err, 0);
  // Two listings but one request: the second came from the cache, which the hit counter confirms.
  EXPECT_EQ(requests("list"), lists + 1);
  EXPECT_EQ(hits("list"), 1);
  ASSERT_EQ(b.entries->count("small"), 1u);
  // The listed content went to the content side and left the entry.
  EXPECT_EQ(b.entries->at("small")->Data, "");
  EXPECT_EQ(b.entries->at("small")->Size, 5);
  {
    // The fake's map is shared with the FS, so it is read under its own lock.
    std::lock_guard lk(ra.mu);
    EXPECT_EQ(ra.kept["/d/small"], "hello");
  }

  // A complete listing of /d is cached and the feed is live, so a name that is not in it is known
  // to be missing. The counts below show that no lookup sent a list or stat request.
  EXPECT_EQ(fs->lookup("/d/missing").err, ENOENT);
  auto f = fs->lookup("/d/small");
  ASSERT_EQ(f.err, 0);
  EXPECT_EQ(f.m->Path, "/d/small");
  EXPECT_EQ(fs->lookup("/").m->Kind, "d");
  EXPECT_EQ(requests("list"), lists + 1);
  EXPECT_EQ(requests("stat"), stats);
  EXPECT_EQ(hits("meta"), 2);
}

TEST_F(Service, ForeignChangeDropsTheListingAndOwnChangeKeepsIt) {
  mkdir("/d");
  mount();
  ASSERT_EQ(fs->listing("/d").err, 0);
  ASSERT_TRUE(cached("/d"));

  // Our own save comes back on the feed with our client id: the listing stays.
  const int64_t events = misc("feedEvents");
  // Sent through the API and thus under our own client id, unlike save(). Mode 420 is octal 0644.
  auto own = api->meta("PUT", "write", Query{{"path", {"/d/own"}}, {"ifVersion", {"0"}}, {"mode", {"420"}}});
  ASSERT_TRUE(own.ok()) << own.err().text();
  ASSERT_TRUE(eventually([&] { return misc("feedEvents") > events; }));
  EXPECT_EQ(misc("feedForeign"), 0);
  EXPECT_TRUE(cached("/d"));

  save("/d/theirs", "x");
  ASSERT_TRUE(eventually([&] { return !cached("/d"); }));
  EXPECT_GE(misc("feedForeign"), 1);
  // The dropped listing is not reloaded until someone asks for it; the next call then costs
  // exactly one request and shows the new file.
  const int64_t lists = requests("list");
  auto l = fs->listing("/d");
  ASSERT_EQ(l.err, 0);
  EXPECT_EQ(l.entries->count("theirs"), 1u);
  EXPECT_EQ(requests("list"), lists + 1);
}

TEST_F(Service, SetEntryDuringALoadShowsInThatLoad) {
  mkdir("/d");
  mount();
  // The delay holds the load open long enough for setEntry() to fall inside it.
  ASSERT_FALSE(svc->setFault(Fault{.op = "list", .delayMs = 1500}));
  auto load = std::async(std::launch::async, [&] { return fs->listing("/d"); });
  ASSERT_TRUE(eventually([&] { return loading("/d"); }));
  // The service knows nothing of this entry, so it can only reach the result if the load merges
  // local changes into the answer.
  fs->setEntry("/d/new", entry("/d/new"));
  auto l = load.get();
  ASSERT_EQ(l.err, 0);
  EXPECT_EQ(l.entries->count("new"), 1u);
  ASSERT_TRUE(cached("/d"));
  // The merged entry must be in the cached copy too, not just in what the first caller got.
  EXPECT_EQ(fs->listing("/d").entries->count("new"), 1u);
}

TEST_F(Service, FeedDropDuringALoadIsReturnedButNotCached) {
  mkdir("/d");
  save("/d/f", "1");
  mount();
  ASSERT_FALSE(svc->setFault(Fault{.op = "list", .delayMs = 2000}));
  auto load = std::async(std::launch::async, [&] { return fs->listing("/d"); });
  ASSERT_TRUE(eventually([&] { return loading("/d"); }));
  ASSERT_FALSE(svc->feed("drop"));
  // The loss has to be noticed while the delayed answer is still on its way; otherwise the listing
  // would be complete before the drop and the test would prove nothing.
  ASSERT_TRUE(eventually([&] { return logs.countContaining("metadata cache dropped") >= 1; }));
  auto l = load.get();
  ASSERT_EQ(l.err, 0);
  EXPECT_EQ(l.entries->count("f"), 1u);
  // Changes made while the feed was gone may have been missed, so the answer serves its caller but
  // must not be kept as current.
  EXPECT_FALSE(cached("/d"));

  // With the feed back, a load is cached again.
  ASSERT_TRUE(eventually([&] { return fs->live.load(); }));
  const int64_t lists = requests("list");
  ASSERT_EQ(fs->listing("/d").err, 0);
  EXPECT_EQ(requests("list"), lists + 1);
  EXPECT_TRUE(cached("/d"));
}

TEST_F(Service, OfflineFallbackWithTheServiceStopped) {
  mkdir("/d");
  save("/d/f", "1");
  mount();
  // Fills the cache while the drive can be reached; this listing is what answers for /d later.
  ASSERT_EQ(fs->listing("/d").err, 0);
  svc->stop();
  ASSERT_TRUE(eventually([&] { return !fs->live && fs->offline; }));

  auto l = fs->listing("/d");
  ASSERT_EQ(l.err, 0);
  EXPECT_EQ(l.entries->count("f"), 1u);
  EXPECT_EQ(fs->lookup("/d/f").err, 0);
  // The last known listing of /d settles this name. For /never there is no listing, so the answer
  // is EIO: saying ENOENT would claim that the path does not exist.
  EXPECT_EQ(fs->lookup("/d/nope").err, ENOENT);
  EXPECT_EQ(fs->listing("/never").err, EIO);
  EXPECT_EQ(fs->lookup("/never/x").err, EIO);
  // At least the listing of /d and the two lookups below it.
  EXPECT_GE(hits("offline"), 3);

  // Back online: the old listings no longer stand in.
  ASSERT_FALSE(svc->start());
  ASSERT_TRUE(eventually([&] { return fs->live.load(); }));
  EXPECT_FALSE(fs->offline);
  std::lock_guard lk(fs->mu);
  EXPECT_TRUE(fs->lastKnown.empty());
}

TEST_F(Service, WhileDownEveryListingAndLookupAsksTheDrive) {
  mkdir("/d");
  save("/d/f", "1");
  mount();
  // Refusing comes before dropping, or the client could reconnect in between.
  ASSERT_FALSE(svc->feed("refuse"));
  ASSERT_FALSE(svc->feed("drop"));
  // The second reconnect message means that the first new attempt has failed as well, so its 503
  // is in the log by now.
  ASSERT_TRUE(eventually([&] { return logs.countContaining("reconnect 2") >= 1; }));
  EXPECT_FALSE(fs->live);
  EXPECT_FALSE(fs->offline);  // refused: the drive answered
  EXPECT_THAT(logs.lines(), ::testing::Contains(::testing::HasSubstr("503")));

  const int64_t lists = requests("list"), stats = requests("stat");
  ASSERT_EQ(fs->listing("/d").err, 0);
  ASSERT_EQ(fs->listing("/d").err, 0);
  EXPECT_EQ(fs->lookup("/d/f").err, 0);
  EXPECT_EQ(fs->lookup("/d/nope").err, ENOENT);
  // Nothing is reused while the feed is down: two listings cost two requests, and each of the two
  // lookups costs a stat.
  EXPECT_EQ(requests("list"), lists + 2);
  EXPECT_EQ(requests("stat"), stats + 2);
  EXPECT_FALSE(cached("/d"));
  ASSERT_FALSE(svc->feed("resume"));
  ASSERT_TRUE(eventually([&] { return fs->live.load(); }));
}

TEST_F(Service, ListingsWhileDownJoinTheLastKnownStoreUpToItsLimit) {
  mkdir("/d");
  mkdir("/e");
  mount();
  ASSERT_FALSE(svc->feed("refuse"));
  ASSERT_FALSE(svc->feed("drop"));
  ASSERT_TRUE(eventually([&] { return !fs->live; }));
  {
    std::lock_guard lk(fs->mu);
    // The loop goes by the size of the map, not by i, so listings already stored count and exactly
    // one place stays free.
    for (size_t i = 0; fs->lastKnown.size() < kLastKnownMax - 1; i++) {
      fs->lastKnown["/k" + std::to_string(i)] = std::make_shared<Listing>();
    }
  }
  ASSERT_EQ(fs->listing("/d").err, 0);  // the last place
  ASSERT_EQ(fs->listing("/e").err, 0);  // no room
  {
    std::lock_guard lk(fs->mu);
    EXPECT_EQ(fs->lastKnown.size(), kLastKnownMax);
    EXPECT_EQ(fs->lastKnown.count("/e"), 0u);
  }
  svc->stop();
  // /d got the last place and is still answered with the service gone; /e was listed fine before
  // but not stored, so it fails now.
  EXPECT_EQ(fs->listing("/d").err, 0);
  EXPECT_EQ(fs->listing("/e").err, EIO);
}

TEST_F(Service, JournalOnlyDirectoryListsItsPendingEntries) {
  testing::fakeJournal j;
  // Only the journal knows this directory; it is never created on the drive, so the listing must
  // come from the pending entries alone.
  j.localDirs.insert("/jdir");
  j.add["/jdir"]["p"] = entry("/jdir/p");
  journal = &j;
  mount();
  auto l = fs->listing("/jdir");
  ASSERT_EQ(l.err, 0);
  ASSERT_EQ(l.entries->size(), 1u);
  EXPECT_EQ(l.entries->count("p"), 1u);
  EXPECT_THAT(j.overlays, ::testing::ElementsAre("/jdir@7"));
  // A directory the journal does not know stays missing.
  EXPECT_EQ(fs->listing("/other").err, ENOENT);
}

TEST_F(Service, PendingPathIsAnsweredByTheJournalWhileDown) {
  testing::fakeJournal j;
  // One path the journal reports as gone and one it reports as present; the drive has neither.
  j.pend["/gone"] = entryAns{nullptr, ENOENT, true};
  j.pend["/new"] = entryAns{entry("/new"), 0, true};
  journal = &j;
  mount();
  ASSERT_FALSE(svc->feed("refuse"));
  ASSERT_FALSE(svc->feed("drop"));
  ASSERT_TRUE(eventually([&] { return !fs->live; }));
  const int64_t stats = requests("stat");
  EXPECT_EQ(fs->lookup("/gone").err, ENOENT);
  EXPECT_EQ(fs->lookup("/new").m->Path, "/new");
  // With the feed down a lookup normally asks the drive, so an unchanged count shows that the
  // journal answered first.
  EXPECT_EQ(requests("stat"), stats);
}

TEST_F(Service, WalkOfSixteenDirectoriesStartsOneTreeReadAhead) {
  mkdir("/a");
  mkdir("/a/b");
  for (int i = 0; i < 17; i++) mkdir("/a/b/x" + std::to_string(i));
  mount();
  // Each lookup misses in a different directory, and all sixteen share the parent /a/b, which
  // becomes the root of the read-ahead.
  for (int i = 0; i < 16; i++) fs->lookup("/a/b/x" + std::to_string(i) + "/f");
  ASSERT_TRUE(eventually([&] { return ra.startedRoots().size() == 1; }));
  EXPECT_EQ(ra.startedRoots()[0], "/a/b");
  EXPECT_EQ(misc("walkTrees"), 1);
  // The seventeenth miss starts nothing: the records were emptied and /a/b is covered.
  fs->lookup("/a/b/x16/f");
  // Only once the background tasks have ended is the count final; checking earlier could miss a
  // second start that was still to come.
  fs.reset();  // waits for background tasks
  EXPECT_EQ(ra.startedRoots().size(), 1u);
  EXPECT_EQ(misc("walkTrees"), 1);
}

TEST_F(Service, ReconnectCounterCountsUpAndResetsAfterALongConnection) {
  fsTimings t = timings();
  t.reconnectUnit = 5ms;
  t.longConnection = 300ms;
  mount(t);
  svc->stop();
  // Three failed rounds in a row, so the numbers can be seen to go up by one each time.
  ASSERT_TRUE(eventually([&] { return logs.countContaining("; reconnect 3") >= 1; }));
  auto lines = logs.lines();
  std::vector<std::string> down;
  for (auto& l : lines) {
    // Keeps only lines that begin with this text, since other messages may lie between them.
    if (l.rfind("change feed down (", 0) == 0) down.push_back(l);
  }
  ASSERT_GE(down.size(), 3u);
  EXPECT_THAT(down[0], ::testing::EndsWith("; metadata cache dropped; reconnect 1"));
  EXPECT_THAT(down[1], ::testing::EndsWith("; metadata cache dropped; reconnect 2"));
  EXPECT_THAT(down[2], ::testing::EndsWith("; metadata cache dropped; reconnect 3"));
  EXPECT_TRUE(fs->offline);

  ASSERT_FALSE(svc->start());
  ASSERT_TRUE(eventually([&] { return fs->live.load(); }));
  // 400 ms is above the mark of 300 ms, so this connection counts as long.
  std::this_thread::sleep_for(400ms);  // a connection longer than the long-connection mark
  // Leaves the next drop to write the first line. Had the counter not been reset, that line would
  // carry a number above 3.
  logs.clear();
  ASSERT_FALSE(svc->feed("drop"));
  ASSERT_TRUE(eventually([&] { return logs.countContaining("change feed down") >= 1; }));
  EXPECT_THAT(logs.lines()[0], ::testing::EndsWith("reconnect 1"));
}

TEST_F(Service, HeartbeatClosesASilentFeed) {
  fsTimings t = timings();
  t.heartbeat = 20ms;
  // Longer than seven heartbeats, so a feed that answers is not closed, yet short enough for the
  // test to wait for.
  t.silence = 150ms;
  mount(t);
  ASSERT_FALSE(svc->feed("silence"));
  ASSERT_TRUE(eventually([&] { return logs.count("change feed: no answer for 150ms") >= 1; }));
  // A feed closed for silence goes through the same reconnect as a lost one.
  ASSERT_TRUE(eventually([&] { return logs.countContaining("reconnect 1") >= 1; }));
  ASSERT_FALSE(svc->feed("resume"));
  ASSERT_TRUE(eventually([&] { return fs->live.load(); }));
}

TEST_F(Service, EventsSentByTheServiceAreHandled) {
  mkdir("/x");
  mkdir("/x/s");
  mkdir("/xy");
  mount();
  for (const char* d : {"/", "/x", "/x/s", "/xy"}) ASSERT_EQ(fs->listing(d).err, 0);
  // The client id "o" is not ours, so the event counts as foreign.
  ASSERT_FALSE(svc->sendEvent("main", json::array({{{"type", "subtree"}, {"path", "/x"}, {"c", "o"}}})));
  ASSERT_TRUE(eventually([&] { return !cached("/x/s"); }));
  // The change reaches /x, what lies below it, and its parent "/", whose listing holds the entry
  // for /x. The name /xy merely starts with the same letters and stays cached.
  EXPECT_FALSE(cached("/x"));
  EXPECT_FALSE(cached("/"));
  EXPECT_TRUE(cached("/xy"));
}

}  // namespace
}  // namespace lv
