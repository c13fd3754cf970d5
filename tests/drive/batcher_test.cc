// The Batcher against the local drive service: batch sizes, per-item results, lanes held during
// an urgent upload, bump, drainDirs, waitAbove, drain and the order of callbacks.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "base/format.h"
#include "drive/api.h"
#include "drive/api_err.h"
#include "drive/batcher.h"
#include "tests/testing/localdrive_fixture.h"

namespace lv {
namespace {

using testing::Fault;
using testing::LocalDrive;
using std::chrono::milliseconds;

// Runs a real Batcher and API against a local service and judges them by the requests the service
// has counted and by the answers in each item's done slot. Many tests set api->urgent to hold
// normal items, add them, clear it and kick, so that what shares a batch does not depend on
// timing. Faults set on the service delay or fail batch requests, which gives a test time to look
// at work still under way. The service must be started before the API is built, because its
// address and key are read from it.
class BatcherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(svc.start());
    api = std::make_unique<API>(svc.baseUrl(), svc.key(), "main", "cid",
                                std::make_unique<HttpClient>(HttpOptions::normal()), &cnt);
    // Ownership passes to api on the next line; the raw pointer stays behind only so that tests
    // can read connectionsOpened().
    bulk = new HttpClient(HttpOptions::bulk());
    api->setBulk(std::unique_ptr<HttpClient>(bulk));
    b = std::make_unique<Batcher>(api.get(), &cnt);
  }
  // The Batcher was built on raw pointers to api and cnt, so it is destroyed while both still
  // exist.
  void TearDown() override { b.reset(); }

  // Builds an item without queueing it. The done slot has to be created here, since the tests wait
  // on it. JSON has no octal numbers, so mode 0755 is written as 493.
  static bItemPtr mkdir(const std::string& path, bool pri = false) {
    auto it = std::make_shared<bItem>();
    it->hdr = {{"op", "mkdir"}, {"path", path}, {"mode", 493}};
    it->pri = pri;
    it->done = std::make_shared<oneSlot<bRes>>();
    return it;
  }
  // The length in the header and the size of the data come from the same argument, so the two
  // always agree.
  static bItemPtr commit(const std::string& path, size_t bytes) {
    auto it = std::make_shared<bItem>();
    it->hdr = {{"op", "commit"}, {"path", path}, {"mtime", 1700000000000}, {"ifVersion", 0},
               {"f", {{"len", bytes}}}};
    it->data.assign(bytes, 'c');
    it->done = std::make_shared<oneSlot<bRes>>();
    return it;
  }
  // Polls until the service has counted n requests of this kind. The count runs from the start of
  // the test, so n must include earlier batches; there is no timeout, so a request that never
  // comes hangs the test.
  void waitRequests(const std::string& op, int64_t n) {
    while (svc.requestCount(op) < n) std::this_thread::sleep_for(milliseconds(5));
  }

  LocalDrive svc;
  Counters cnt;
  std::unique_ptr<API> api;
  HttpClient* bulk = nullptr;  // owned by api
  std::unique_ptr<Batcher> b;
};

TEST_F(BatcherTest, QueuedItemsGoOutInBatchesOf500) {
  api->urgent = 1;  // holds the normal queue until all are in
  std::vector<bItemPtr> items;
  for (int i = 0; i < 1200; i++) {
    items.push_back(mkdir(strf("/n%04d", i)));
    b->add(items.back());
  }
  EXPECT_EQ(svc.requestCount("batch"), 0);
  api->urgent = 0;
  // Kicked only after urgent is cleared, so that the queue is looked at again with the hold
  // lifted. The 1200 items then leave as 500 + 500 + 200, which makes three requests.
  b->kick();
  b->drainDirs();
  EXPECT_EQ(svc.requestCount("batch"), 3);
  EXPECT_EQ(cnt.snapshot(false)["misc"]["batchItems"], 1200);
  for (auto& it : items) {
    // Every item is a mkdir, so drainDirs must have seen them all answered. Asserting ready()
    // first makes a missing answer fail here instead of blocking in wait().
    ASSERT_TRUE(it->done->ready());
    bRes r = it->done->wait();
    ASSERT_FALSE(r.err) << r.err.text();
    EXPECT_EQ(r.m->Path, it->hdr["path"]);
    EXPECT_TRUE(r.m->isDir());
  }
}

// Items are taken in order while their data stays within 4 MiB: 3 + 2 would be 5 MiB, so the first
// goes alone, and 2 + 1 = 3 MiB go together. That gives two requests.
TEST_F(BatcherTest, DataLimitSplitsBatches) {
  const size_t MiB = 1 << 20;
  api->urgent = 1;
  std::vector<bItemPtr> items = {commit("/three", 3 * MiB), commit("/two", 2 * MiB),
                                 commit("/one", 1 * MiB)};
  for (auto& it : items) b->add(it);
  api->urgent = 0;
  b->kick();
  for (auto& it : items) {
    bRes r = it->done->wait();
    ASSERT_FALSE(r.err) << r.err.text();
    EXPECT_EQ(r.m->Size, static_cast<int64_t>(it->data.size()));
  }
  EXPECT_EQ(svc.requestCount("batch"), 2);
  // Normal batches above 256 KiB travel on the bulk client.
  EXPECT_GE(bulk->connectionsOpened(), 1);
}

TEST_F(BatcherTest, LargePriorityBatchStaysOnTheNormalClient) {
  // 300 KiB is above the 256 KiB at which a normal batch moves to the bulk client, so only the
  // priority can keep it off. Just the header of the built item is used; the data passed beside it
  // has the same length, so the header still fits.
  auto r = b->doItem(commit("/pri", 300 << 10)->hdr, std::string(300 << 10, 'p'));
  ASSERT_TRUE(r) << r.err().text();
  EXPECT_EQ(bulk->connectionsOpened(), 0);
}

// All three items must share one batch for the counts in the message to hold, hence the hold on
// the queue. With one result short, even the two items that might have been answered get the
// error.
TEST_F(BatcherTest, TooFewResultsFailEveryItem) {
  ASSERT_FALSE(svc.setFault({.op = "batch", .resultsShort = true}));
  api->urgent = 1;
  std::vector<bItemPtr> items = {mkdir("/s1"), mkdir("/s2"), mkdir("/s3")};
  for (auto& it : items) b->add(it);
  api->urgent = 0;
  b->kick();
  for (auto& it : items) {
    bRes r = it->done->wait();
    EXPECT_FALSE(r.m);
    EXPECT_EQ(r.err.text(), "batch: 2 results for 3 items");
  }
}

TEST_F(BatcherTest, ItemResultsAndRefusals) {
  ASSERT_TRUE(b->doItem({{"op", "mkdir"}, {"path", "/dup"}, {"mode", 493}}, ""));
  auto again = b->doItem({{"op", "mkdir"}, {"path", "/dup"}, {"mode", 493}}, "");
  ASSERT_FALSE(again);
  const apiErr* e = asApiErr(again.err());
  ASSERT_TRUE(e) << again.err().text();
  EXPECT_EQ(e->errnoName, "EEXIST");

  // Unlike EEXIST above, which is the answer to one item, this fails the whole request. Both must
  // reach the caller as an apiErr.
  ASSERT_FALSE(svc.setFault({.op = "batch", .status = 502}));
  auto failed = b->doItem({{"op", "mkdir"}, {"path", "/x"}, {"mode", 493}}, "");
  ASSERT_FALSE(failed);
  ASSERT_TRUE(asApiErr(failed.err()));
  EXPECT_EQ(asApiErr(failed.err())->status, 502);
}

TEST_F(BatcherTest, UrgentUploadHoldsOnlyNormalItems) {
  api->urgent = 1;
  auto normal = mkdir("/held");
  b->add(normal);
  // doItem returns while urgent is still 1, which shows that priority items pass the hold. The
  // single request counted below shows that the held item did not travel with it.
  auto pri = b->doItem({{"op", "mkdir"}, {"path", "/waited"}, {"mode", 493}}, "");
  ASSERT_TRUE(pri) << pri.err().text();
  EXPECT_FALSE(normal->done->ready());
  EXPECT_EQ(svc.requestCount("batch"), 1);
  api->urgent = 0;
  b->kick();
  EXPECT_FALSE(normal->done->wait().err);
  EXPECT_EQ(svc.requestCount("batch"), 2);
}

TEST_F(BatcherTest, AfterRunsBeforeDoneInItemOrder) {
  api->urgent = 1;
  std::vector<bItemPtr> items;
  std::vector<int> order;
  std::vector<std::string> wrong;
  for (int i = 0; i < 4; i++) items.push_back(mkdir(strf("/o%d", i)));
  for (int i = 0; i < 4; i++) {
    // The index is captured by value because the callback runs after the loop variable has moved
    // on. For item 2, say, done 1 must be ready and done 2 must not. Findings are collected in
    // plain vectors, which the test reads only after every done slot has answered.
    items[i]->after = [&, i](const MetaPtr& m, const Error& e) {
      order.push_back(i);
      if (!m || e) wrong.push_back(strf("item %d failed", i));
      if (items[i]->done->ready()) wrong.push_back(strf("done %d before its after", i));
      if (i > 0 && !items[i - 1]->done->ready()) wrong.push_back(strf("done %d late", i - 1));
    };
    b->add(items[i]);
  }
  api->urgent = 0;
  b->kick();
  for (auto& it : items) it->done->wait();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3}));
  // The streamed part is evaluated only when the check fails, so front() is not called on an empty
  // vector.
  EXPECT_TRUE(wrong.empty()) << wrong.front();
}

TEST_F(BatcherTest, DrainDirsWaitsForEveryMkdir) {
  b->drainDirs();  // nothing queued: returns at once

  struct Case {
    Fault f;
    bool fails;
  } cases[] = {{{.op = "batch", .count = 2, .delayMs = 300}, false},
               {{.op = "batch", .status = 500, .count = 2, .delayMs = 300}, true}};
  int n = 0;
  for (auto& c : cases) {
    ASSERT_FALSE(svc.setFault(c.f));
    std::atomic<bool> finished{false};
    auto d = mkdir(strf("/drain%d", n++));
    d->after = [&](const MetaPtr&, const Error&) { finished = true; };
    b->add(d);
    // Not a directory: does not hold drainDirs. (Two lanes: either request may meet the fault.)
    b->add(commit(strf("/file%d", n), 10));
    b->drainDirs();
    // Checked right after drainDirs, before waiting on done: the callback must have run by the
    // time drainDirs returns. This holds in the failing case too, as drainDirs waits for an
    // answer, not for success.
    EXPECT_TRUE(finished.load());
    EXPECT_EQ(static_cast<bool>(d->done->wait().err), c.fails);
  }
}

TEST_F(BatcherTest, WaitAboveWaitsOnlyForDirectoriesAbove) {
  b->waitAbove("/a/b");  // nothing queued: returns at once
  ASSERT_FALSE(svc.setFault({.op = "batch", .delayMs = 300}));
  std::atomic<bool> finished{false};
  auto d = mkdir("/a");
  d->after = [&](const MetaPtr&, const Error&) { finished = true; };
  b->add(d);
  // Neither the directory itself, nor a sibling whose name begins with it, is below it.
  for (const char* p : {"/a", "/ab/c", "/b"}) {
    // Each call must return while the mkdir of /a is still delayed, so the whole loop has to fit
    // within the 300 ms. "/ab/c" begins with "/a", but the next character is not a slash.
    b->waitAbove(p);
    EXPECT_FALSE(finished.load()) << p;
  }
  // /a is two levels above this path, so the wait covers every ancestor and not just the direct
  // parent.
  b->waitAbove("/a/b/c");
  EXPECT_TRUE(finished.load());
  EXPECT_FALSE(d->done->wait().err);
}

TEST_F(BatcherTest, DrainWaitsForEveryItemUpToItsTimeout) {
  EXPECT_EQ(b->drain(std::chrono::seconds(5)).items, 0);  // nothing queued: at once
  ASSERT_FALSE(svc.setFault({.op = "batch", .count = 1, .delayMs = 1500}));
  auto c = commit("/drained", 10);
  b->add(c);
  b->add(mkdir("/drained-dir"));
  bLoad held = b->drain(milliseconds(100));
  // The count is one or two because the items may travel in separate requests, of which only one
  // is delayed, or share the delayed one.
  EXPECT_GE(held.items, 1);
  EXPECT_LE(held.items, 2);
  EXPECT_GE(held.sending, 1);
  // A zero timeout reports the present load without waiting. The delayed request is still out, so
  // the number has not changed.
  EXPECT_EQ(b->drain(std::chrono::nanoseconds(0)).items, held.items);
  bLoad left = b->drain(std::chrono::seconds(30));
  EXPECT_EQ(left.items, 0);
  EXPECT_EQ(left.bytes, 0);
  EXPECT_EQ(left.sending, 0);
  EXPECT_TRUE(c->done->wait().m);
  EXPECT_EQ(b->load().items, 0);
}

// Items queued together are counted as items queued one by one: drain waits for them and
// answers nothing left once they are out.
TEST_F(BatcherTest, DrainCountsItemsQueuedTogether) {
  ASSERT_FALSE(svc.setFault({.op = "batch", .count = 1, .delayMs = 1500}));
  auto c = commit("/together", 10);
  auto d = mkdir("/together-dir");
  b->addAll({c, d});
  bLoad held = b->drain(milliseconds(100));
  // Exact numbers are possible here, unlike in the test above, because both items share the
  // delayed batch. The mkdir has no data, so the 10 bytes are all from the commit.
  EXPECT_EQ(held.items, 2);
  EXPECT_EQ(held.bytes, 10);
  bLoad left = b->drain(std::chrono::seconds(30));
  EXPECT_EQ(left.items, 0);
  EXPECT_EQ(left.bytes, 0);
  EXPECT_TRUE(c->done->wait().m);
  EXPECT_TRUE(d->done->wait().m);
}

TEST_F(BatcherTest, BumpMovesQueuedItemsOnly) {
  // Queued: bump sends it on a priority lane although normal items are held.
  api->urgent = 1;
  auto queued = mkdir("/bumped");
  b->add(queued);
  b->bump(queued);
  // urgent is still 1, so this wait would never end if bump had left the item in the normal queue.
  EXPECT_FALSE(queued->done->wait().err);
  EXPECT_EQ(svc.requestCount("batch"), 1);
  api->urgent = 0;

  // Already sent: nothing changes, the item is sent once and answered once.
  ASSERT_FALSE(svc.setFault({.op = "batch", .delayMs = 300}));
  auto sent = mkdir("/sent");
  std::atomic<int> results{0};
  sent->after = [&](const MetaPtr&, const Error&) { results++; };
  b->add(sent);
  // The bumped item was request 1, so a count of 2 means this one has reached the service. The
  // delay keeps it unanswered while bump is called.
  waitRequests("batch", 2);
  b->bump(sent);
  EXPECT_FALSE(sent->done->wait().err);
  // Had bump queued the item a second time, drainDirs would wait for that copy too, and the counts
  // below would show it.
  b->drainDirs();
  EXPECT_EQ(results.load(), 1);
  EXPECT_EQ(svc.requestCount("batch"), 2);
}

}  // namespace
}  // namespace lv
