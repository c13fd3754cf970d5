// The request frame against the local drive service, over plain HTTP and through a TLS + HTTP/2
// nginx front: retries, busy back-off, compression, refusals, key headers, paging, "/api/me".
#include <gtest/gtest.h>

#include <cstdlib>
#include <nlohmann/json.hpp>
#include <future>
#include <thread>

#include "base/log.h"
#include "base/rand.h"
#include "drive/api.h"
#include "drive/api_err.h"
#include "drive/batcher.h"
#include "tests/testing/tls_front.h"
#include "tests/testing/localdrive_fixture.h"

namespace lv {
namespace {

using testing::Fault;
using testing::LocalDrive;
using testing::LocalDriveOptions;
using testing::TlsFront;
using std::chrono::milliseconds;

// Drives the API client against a real local service in which faults can be planted, then compares
// the answer with the requests the service saw, the counters and the log. FrameTest runs its cases
// over plain HTTP and again through a TLS front, TlsTest looks at connection sharing and
// certificate trust, and CryptHookTest plugs a fake translator into the request path. Each test
// starts its own service in SetUp, so request counts begin at zero. FrameTest records the back-off
// waits instead of sleeping, which lets them be compared exactly.
enum class Transport { Plain, Tls };

class FrameTest : public ::testing::TestWithParam<Transport> {
 protected:
  void SetUp() override {
    LocalDriveOptions o;
    // The second entry is a token for the drive "main"; RequestLineAndHeaders shows that it
    // travels in another header than the plain key.
    o.keys = {"test-key", "lvpt_token1=main"};
    o.extraArgs = {"-list-page", "10"};  // small pages make a three-page listing cheap
    svc = std::make_unique<LocalDrive>(o);
    ASSERT_FALSE(svc->start()) << "local drive service";
    base = svc->baseUrl();
    if (GetParam() == Transport::Tls) {
      front = std::make_unique<TlsFront>();
      Error e = front->start(svc->port());
      ASSERT_FALSE(e) << e.text();
      base = front->baseUrl();
      // Set before makeApi builds the clients, so that they accept the front's certificate.
      setenv("SSL_CERT_FILE", front->certFile().c_str(), 1);
    }
    api = makeApi();
  }

  std::unique_ptr<API> makeApi(std::string drive = "main", std::string key = "test-key",
                               HttpOptions opt = HttpOptions::normal()) {
    auto a = std::make_unique<API>(base, key, drive, "00112233aabbccdd",
                                   std::make_unique<HttpClient>(opt), &cnt,
                                   [this](milliseconds d) {
                                     // Stands in for the real sleep: the wait is noted and not
                                     // served, so seconds of back-off cost no time. The lock is
                                     // there because a call may run on another thread than the
                                     // test.
                                     std::lock_guard<std::mutex> g(mu);
                                     sleeps.push_back(d.count());
                                   });
    a->setBulk(std::make_unique<HttpClient>(HttpOptions::bulk()));
    return a;
  }

  // An ASSERT leaves only this helper, not the test that called it; the test runs on with the
  // failure recorded.
  void fault(Fault f) { ASSERT_FALSE(svc->setFault(f)); }
  // A counter missing from the snapshot reads as 0, so a test may ask for one that was never
  // raised.
  int64_t misc(const std::string& n) { return cnt.snapshot(false)["misc"].value(n, int64_t{0}); }
  int64_t net(const std::string& n) { return cnt.snapshot(false)["net"].value(n, int64_t{0}); }
  nlohmann::json lastOf(const std::string& op) {
    auto r = svc->requests();
    EXPECT_TRUE(r);
    return r ? (*r)["lastByOp"][op] : nlohmann::json();
  }
  std::vector<int64_t> slept() {
    std::lock_guard<std::mutex> g(mu);
    return sleeps;
  }
  // An empty file at path.
  void makeFile(const std::string& path) {
    // The first argument chooses between the bulk client and the normal one, here the normal one.
    // Mode 420 is octal 0644.
    Answer a = api->callOn(false, "PUT", "write",
                           {{"path", {path}}, {"ifVersion", {"0"}}, {"mode", {"420"}}}, "");
    ASSERT_FALSE(a.err) << a.err.text() << " " << a.body;
  }

  // Members are destroyed from the last to the first, so the API goes before the counters, the
  // mutex and the list its callback writes to, and before the service it talks to.
  std::unique_ptr<LocalDrive> svc;
  std::unique_ptr<TlsFront> front;
  std::string base;
  Counters cnt;
  std::mutex mu;  // guards sleeps
  std::vector<int64_t> sleeps;
  std::unique_ptr<API> api;
};

TEST_P(FrameTest, GetRetriesServerErrorsAtOnce) {
  LogCapture log;
  // Two tries meet the fault and the third gets the real answer, which makes three requests for
  // one call.
  fault({.op = "stat", .status = 502, .count = 2});
  auto m = api->meta("GET", "stat", {{"path", {"/"}}});
  ASSERT_TRUE(m) << m.err().text();
  EXPECT_EQ(m->Kind, "d");
  EXPECT_EQ(svc->requestCount("stat"), 3);
  EXPECT_EQ(net("stat"), 3);
  EXPECT_TRUE(slept().empty());
  // Each failed try leaves its own line, but the "failed" line belongs to calls that end in an
  // error, and this one does not.
  EXPECT_EQ(log.countContaining("stat /: 502 "), 2);
  EXPECT_EQ(log.countContaining("failed"), 0);
}

TEST_P(FrameTest, ThreeServerErrorsFailWithOneLine) {
  LogCapture log;
  // One fault more than in the test before uses up all three tries, so the last 502 reaches the
  // caller.
  fault({.op = "stat", .status = 502, .count = 3});
  Answer a = api->callOn(false, "GET", "stat", {{"path", {"/"}}});
  const apiErr* e = asApiErr(a.err);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->status, 502);
  // The fault names no error; a server error without a usable name comes out as EIO.
  EXPECT_EQ(e->errnoName, "EIO");
  EXPECT_EQ(log.count("stat / failed: drive: 502 EIO"), 1);
  EXPECT_EQ(log.countContaining("failed"), 1);
  EXPECT_EQ(svc->requestCount("stat"), 3);
  EXPECT_TRUE(slept().empty());
}

TEST_P(FrameTest, BusyAnswersBackOffThenFail) {
  makeFile("/busy");
  // Six busy answers cover the first try and its five retries. The waits double from 200 ms to
  // 3200 ms, 6200 ms in all, and no wait follows the last answer. Busy answers are retried even
  // for a POST, unlike the 502 in PostServerErrorIsNotRetried.
  fault({.op = "rm", .status = 503, .errnoName = "EBUSY", .count = 6});
  Answer a = api->callOn(false, "POST", "rm", {{"path", {"/busy"}}});
  const apiErr* e = asApiErr(a.err);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->status, 503);
  // Once the retries are used up, EBUSY is not passed on; the caller sees a plain I/O error.
  EXPECT_EQ(e->errnoName, "EIO");
  EXPECT_EQ(slept(), (std::vector<int64_t>{200, 400, 800, 1600, 3200}));
  EXPECT_EQ(misc("busyRetries"), 5);
  EXPECT_EQ(svc->requestCount("rm"), 6);

  // Busy twice, then done.
  sleeps.clear();
  fault({.op = "rm", .status = 503, .errnoName = "EBUSY", .count = 2});
  a = api->callOn(false, "POST", "rm", {{"path", {"/busy"}}});
  EXPECT_FALSE(a.err) << a.err.text();
  // The waits start again at 200 ms, so back-off is counted per call and not carried over from the
  // one before.
  EXPECT_EQ(slept(), (std::vector<int64_t>{200, 400}));
}

TEST_P(FrameTest, PostServerErrorIsNotRetried) {
  LogCapture log;
  makeFile("/once");
  // Repeating a POST could apply its change twice, so the first 502 ends the call and the other
  // two planted answers go unused.
  fault({.op = "rm", .status = 502, .count = 3});
  Answer a = api->callOn(false, "POST", "rm", {{"path", {"/once"}}});
  ASSERT_TRUE(asApiErr(a.err));
  EXPECT_EQ(asApiErr(a.err)->status, 502);
  EXPECT_EQ(svc->requestCount("rm"), 1);
  EXPECT_EQ(log.count("rm /once failed: drive: 502 EIO"), 1);
}

TEST_P(FrameTest, AFullDriveKeepsItsNameAndIsNoSpaceLeft) {
  // The drive's name is kept only together with status 507: the third row has the status without a
  // name and the fourth the name with another status, and both become EIO. EQUOTA keeps its name
  // in the error but maps to EDQUOT as an errno.
  struct Case {
    Fault f;
    std::string name;
    int err;
  } cases[] = {
      {{.op = "rm", .status = 507, .errnoName = "ENOSPC"}, "ENOSPC", ENOSPC},
      {{.op = "rm", .status = 507, .errnoName = "EQUOTA"}, "EQUOTA", EDQUOT},
      {{.op = "rm", .status = 507}, "EIO", EIO},
      {{.op = "rm", .status = 502, .errnoName = "ENOSPC"}, "EIO", EIO},
  };
  for (auto& c : cases) {
    fault(c.f);
    // The planted fault answers in place of the drive, so "/full" never has to exist.
    Answer a = api->callOn(false, "POST", "rm", {{"path", {"/full"}}});
    const apiErr* e = asApiErr(a.err);
    ASSERT_TRUE(e) << c.f.status << " " << c.f.errnoName;
    EXPECT_EQ(e->status, c.f.status);
    EXPECT_EQ(e->errnoName, c.name);
    EXPECT_EQ(toErrno(a.err), c.err) << c.f.status << " " << c.f.errnoName;
  }
}

TEST_P(FrameTest, BodiesAreCompressedOnlyWhenItPays) {
  // Random bytes do not shrink under gzip, which makes this the body that is large enough to try
  // but not worth sending compressed.
  auto rb = randBytes(2000);
  struct Case {
    std::string name;
    std::string body;
    bool gz;
  } cases[] = {
      {"1000 zeros", std::string(1000, '\0'), false},
      {"2000 zeros", std::string(2000, '\0'), true},
      {"2000 random", std::string(rb.begin(), rb.end()), false},
  };
  int64_t gzBefore = 0;
  for (auto& c : cases) {
    // The counters run on through the rows, so each row is judged by the difference it makes.
    int64_t upBefore = misc("bytesUp");
    api->callOn(false, "POST", "readmany", {}, c.body);  // the drive rejects the body; no matter
    auto h = lastOf("readmany")["headers"];
    EXPECT_EQ(h.value("x-gz", ""), c.gz ? "1" : "") << c.name;
    int64_t sent = misc("bytesUp") - upBefore;
    if (c.gz) {
      // For the 2000 zeros this means fewer than 1800 bytes sent.
      EXPECT_LT(sent, static_cast<int64_t>(c.body.size() * 9 / 10)) << c.name;
    } else {
      EXPECT_EQ(sent, static_cast<int64_t>(c.body.size())) << c.name;
    }
    EXPECT_EQ(misc("gzUploads"), gzBefore + (c.gz ? 1 : 0)) << c.name;
    gzBefore = misc("gzUploads");
  }
}

TEST_P(FrameTest, RefusalsCarryStatusNameAndRetry) {
  LogCapture log;
  // The wait can come as a header, where "7" becomes 7000 ms, or as the drive's own retry value,
  // where 2.5 becomes 2500 ms. Only the 429 also writes the line about the cap.
  struct Case {
    Fault f;
    int status;
    std::string name;
    int64_t retryMs;
    bool capLine;
  } cases[] = {
      {{.op = "stat", .status = 404, .errnoName = "ENOENT"}, 404, "ENOENT", 0, false},
      {{.op = "stat", .status = 429, .errnoName = "EQUOTA", .retryAfterHeader = "7"}, 429, "EQUOTA",
       7000, true},
      {{.op = "stat", .status = 423, .retryAfter = 2.5}, 423, "", 2500, false},
  };
  for (auto& c : cases) {
    // Cleared for each row, or the 429 row's cap line would be counted again in the row after it.
    log.clear();
    fault(c.f);
    Answer a = api->callOn(false, "GET", "stat", {{"path", {"/"}}});
    const apiErr* e = asApiErr(a.err);
    ASSERT_TRUE(e) << c.status;
    EXPECT_EQ(e->status, c.status);
    EXPECT_EQ(e->errnoName, c.name);
    EXPECT_EQ(std::chrono::duration_cast<milliseconds>(e->retry).count(), c.retryMs) << c.status;
    EXPECT_EQ(log.count("drive refused request (429): cap reached"), c.capLine ? 1 : 0);
  }
  EXPECT_EQ(svc->requestCount("stat"), 3);  // refusals are not retried
}

TEST_P(FrameTest, NoContentIsARefusal) {
  fault({.op = "stat", .status = 204});
  Answer a = api->callOn(false, "GET", "stat", {{"path", {"/"}}});
  const apiErr* e = asApiErr(a.err);
  ASSERT_TRUE(e) << a.err.text();
  // 204 lies in the success range but carries no record, so it is handed back as an error with its
  // status and no name.
  EXPECT_EQ(e->status, 204);
  EXPECT_EQ(e->errnoName, "");
}

TEST_P(FrameTest, RequestLineAndHeaders) {
  api->callOn(false, "GET", "stat", {{"path", {"/a b"}}, {"data", {"1"}}});
  auto last = lastOf("stat");
  // The query goes out sorted by name, so data precedes path although it was given second; the
  // slash is sent as %2F and the space as a plus sign.
  EXPECT_EQ(last["target"], "/d/main/stat?data=1&path=%2Fa+b");
  EXPECT_EQ(last["headers"].value("x-client", ""), "00112233aabbccdd");
  // The service masks the key in its record, so this shows that the header was sent without
  // showing its value.
  EXPECT_EQ(last["headers"].value("x-key", ""), "[redacted]");
  EXPECT_FALSE(last["headers"].contains("authorization"));
  EXPECT_FALSE(last["headers"].contains("x-e2ee"));

  api->callOn(false, "GET", "list", {});
  // The question mark stays even when there is no query.
  EXPECT_EQ(lastOf("list")["target"], "/d/main/list?");

  auto tok = makeApi("main", "lvpt_token1");
  auto m = tok->meta("GET", "stat", {{"path", {"/"}}});
  EXPECT_TRUE(m) << m.err().text();
  auto h = lastOf("stat")["headers"];
  EXPECT_EQ(h.value("authorization", ""), "Bearer [redacted]");
  EXPECT_FALSE(h.contains("x-key"));
}

TEST_P(FrameTest, ChunkPrefixAsksAgainAfterFailure) {
  // A drive given by name is its own prefix, so nothing is asked.
  EXPECT_EQ(api->chunkPrefix(), "main");
  EXPECT_EQ(svc->requestCount("me"), 0);

  auto own = makeApi("-");
  fault({.op = "me", .status = 500});
  // The failed lookup falls back to "-" and is not remembered. The second call asks again and gets
  // "main", and the third is answered from memory, which makes two requests for three calls.
  EXPECT_EQ(own->chunkPrefix(), "-");
  EXPECT_EQ(own->chunkPrefix(), "main");
  EXPECT_EQ(own->chunkPrefix(), "main");
  EXPECT_EQ(svc->requestCount("me"), 2);
}

TEST_P(FrameTest, FetchUsage) {
  ASSERT_FALSE(svc->setQuota("main", 5000000));
  auto u = api->fetchUsage();
  ASSERT_TRUE(u) << u.err().text();
  EXPECT_EQ(u->limit, 5000000u);
  // Here a busy answer is final: no retry follows, so the count below is one request for each of
  // the two calls, and the name EBUSY is dropped from the error.
  fault({.op = "size", .status = 503, .errnoName = "EBUSY"});
  u = api->fetchUsage();
  ASSERT_FALSE(u);
  ASSERT_TRUE(asApiErr(u.err()));
  EXPECT_EQ(asApiErr(u.err())->status, 503);
  EXPECT_EQ(asApiErr(u.err())->errnoName, "");
  EXPECT_EQ(svc->requestCount("size"), 2);
  // The usage of the drive the API names, not of the key's own drive.
  ASSERT_FALSE(svc->setQuota("other", 7000000));
  auto ou = makeApi("other")->fetchUsage();
  ASSERT_TRUE(ou) << ou.err().text();
  EXPECT_EQ(ou->limit, 7000000u);
}

TEST_P(FrameTest, TransportErrorsAreRetriedAndCounted) {
  LogCapture log;
  int port = svc->port();
  // The port is read beforehand, because the API below needs the address of a service that no
  // longer listens.
  svc->stop();
  auto dead = std::make_unique<API>("http://127.0.0.1:" + std::to_string(port) + "/", "k", "main",
                                    "cid", std::make_unique<HttpClient>(HttpOptions::normal()),
                                    &cnt);
  // The slash at the end of the given address is cut off, so paths can be appended without
  // doubling it.
  EXPECT_EQ(dead->base, "http://127.0.0.1:" + std::to_string(port));
  Answer a = dead->callOn(false, "GET", "stat", {{"path", {"/x"}}});
  ASSERT_TRUE(a.err);
  // No answer came from the drive, so this is not an apiErr. All three tries count as network
  // errors, but the log gets one line for the whole call.
  EXPECT_FALSE(asApiErr(a.err));
  EXPECT_EQ(misc("netErrors"), 3);
  EXPECT_EQ(log.countContaining("stat /x failed: "), 1);
  EXPECT_EQ(net("stat"), 3);
}

// A service that takes requests and answers nothing: the header limit is waited out once, not
// once per try; while it stays silent requests fail at once without asking it, and a probe in the
// background finds out when it answers again.
TEST_P(FrameTest, AnswerHeadersDeadline) {
  HttpOptions o = HttpOptions::normal();
  // 300 ms against the planted 1500 ms: the limit always passes well before the service answers.
  o.headerTimeoutMs = 300;
  auto quick = makeApi("main", "test-key", o);
  fault({.op = "stat", .count = -1, .delayMs = 1500});
  fault({.op = "me", .count = -1, .delayMs = 1500});  // what the probe asks
  Answer a = quick->callOn(false, "GET", "stat", {{"path", {"/"}}});
  ASSERT_TRUE(a.err);
  EXPECT_NE(a.err.text().find("timeout awaiting answer headers"), std::string::npos) << a.err.text();
  EXPECT_TRUE(a.err.find<answerSilence>());
  // A refused connection is tried three times, but a silent service only once, or the caller would
  // wait out the limit again on every try.
  EXPECT_EQ(misc("netErrors"), 1);

  ASSERT_FALSE(svc->resetRequests());
  // A second path shows that the silence is held against the service and not against the one
  // request that met it.
  for (const char* p : {"/", "/x"}) {
    Answer other = quick->callOn(false, "GET", "stat", {{"path", {p}}});
    ASSERT_TRUE(other.err);
    EXPECT_NE(other.err.text().find("not asked"), std::string::npos) << other.err.text();
  }
  EXPECT_EQ(misc("silentFails"), 2);
  EXPECT_EQ(svc->requestCount("stat"), 0);

  ASSERT_FALSE(svc->clearFaults());
  Answer back;
  // Up to 200 rounds of 20 ms, about four seconds, for the probe to notice.
  for (int i = 0; i < 200; i++) {
    back = quick->callOn(false, "GET", "stat", {{"path", {"/"}}});
    if (!back.err) break;
    std::this_thread::sleep_for(milliseconds(20));  // until the probe's next try is answered
  }
  EXPECT_FALSE(back.err) << back.err.text();
  // The rounds before that failed without reaching the service, so only the one that succeeded is
  // counted.
  EXPECT_EQ(svc->requestCount("stat"), 1);
}

TEST_P(FrameTest, ListDirReadsEveryPage) {
  if (GetParam() == Transport::Tls) GTEST_SKIP() << "paging does not depend on the transport";
  // The drive pages listings at 10 entries here: 21 entries make three pages.
  Batcher b(api.get(), &cnt);
  ASSERT_TRUE(b.doItem({{"op", "mkdir"}, {"path", "/big"}, {"mode", 493}}, ""));
  api->urgent = 1;  // queue everything first, then send full batches
  for (int i = 0; i < 21; i++) {
    auto it = std::make_shared<bItem>();
    // Padding to five digits makes name order the same as number order, so entry i of the listing
    // can be compared with name i; unpadded, d10 would sort before d2.
    it->hdr = {{"op", "mkdir"}, {"path", strf("/big/d%05d", i)}, {"mode", 493}};
    b.add(it);
  }
  api->urgent = 0;
  b.kick();
  b.drainDirs();
  ASSERT_FALSE(svc->resetRequests());
  auto all = api->listDir("/big");
  ASSERT_TRUE(all) << all.err().text();
  ASSERT_EQ(all->size(), 21u);
  // The first entry, the two on either side of the first page's end, and the single entry of the
  // third page.
  for (int i : {0, 9, 10, 20}) EXPECT_EQ((*all)[i].Path, strf("/big/d%05d", i));
  EXPECT_EQ(svc->requestCount("list"), 3);
  EXPECT_NE(lastOf("list")["target"].get<std::string>().find("cursor="), std::string::npos);

  // An error on the second page: hold the first answer back until the fault is in place.
  ASSERT_FALSE(svc->resetRequests());
  fault({.op = "list", .delayMs = 1000});
  Result<std::vector<Meta>> got = Error::msg("not run");
  std::thread t([&] { got = api->listDir("/big"); });
  while (svc->requestCount("list") < 1) std::this_thread::sleep_for(milliseconds(5));
  // The first request has already been taken, with its delay, so this fault meets the second page.
  fault({.op = "list", .status = 404, .errnoName = "ENOENT"});
  t.join();
  // One failed page fails the whole listing; the ten entries already read are not returned as if
  // they were all.
  ASSERT_FALSE(got);
  ASSERT_TRUE(asApiErr(got.err()));
  EXPECT_EQ(asApiErr(got.err())->status, 404);
  EXPECT_EQ(svc->requestCount("list"), 2);
}

// Every answer is bounded by what its request can need; one over its bound is an error of that
// request, not memory without end.
TEST_P(FrameTest, AnswersOverTheirBoundsFailTheirRequest) {
  makeFile("/b");
  struct tc {
    const char* what;
    Fault f;
    std::string op;
    Query q;
    std::string says;
    // The bound follows from this size: 1000 bytes allow an answer of 66598, which is 65598 more
    // than the piece itself.
    int64_t piece = 0;  // the size of the piece asked for
  };
  const std::vector<tc> cases = {
      {"a range answered with more than its length", {.op = "chunk", .count = 3, .answerBytes = 1 << 20},
       "chunk", {{"k", {"main/c/00"}}, {"off", {"0"}}, {"len", {"100"}}}, "answer body larger than"},
      {"a whole piece answered with more than its size", {.op = "chunk", .count = 3, .answerBytes = 1 << 20},
       "chunk", {{"k", {"main/c/00"}}}, "answer body larger than 66598 bytes", 1000},
      {"a small gzip stream that decodes past the piece's size",
       {.op = "chunk", .count = 3, .answerBytes = 8 << 20, .answerGzip = true}, "chunk",
       {{"k", {"main/c/00"}}, {"gz", {"1"}}}, "than 66598 bytes", 1000},
      {"one record answered with 40 MB", {.op = "stat", .count = 3, .answerBytes = 40 << 20},
       "stat", {{"path", {"/b"}}}, "answer body larger than"},
      {"one record in a gzip stream that decodes to 40 MB",
       {.op = "stat", .count = 3, .answerBytes = 40 << 20, .answerGzip = true}, "stat",
       {{"path", {"/b"}}}, "than 33554432 bytes"},
      {"a listing page answered with 130 MB", {.op = "list", .count = 3, .answerBytes = 130 << 20},
       "list", {{"path", {"/"}}}, "answer body larger than"},
      // A front end may refuse the header itself: then the error is its answer.
      {"a header of 1 MB", {.op = "stat", .count = 3, .headerBytes = 1 << 20}, "stat",
       {{"path", {"/b"}}}, GetParam() == Transport::Plain ? "header" : ""},
  };
  for (const auto& c : cases) {
    fault(c.f);
    // Only pieces go through the bulk client. Each fault is planted for three requests, so that a
    // retried GET meets it again.
    Answer a = api->callOn(c.op == "chunk", "GET", c.op, c.q, std::nullopt, c.piece);
    ASSERT_TRUE(a.err) << c.what;
    EXPECT_NE(a.err.text().find(c.says), std::string::npos) << c.what << ": " << a.err.text();
    // Requests left over in a fault would otherwise spoil the next row.
    ASSERT_FALSE(svc->clearFaults());
  }
  // Nesting no record comes near is refused before anything copies it level by level.
  const std::string deep = std::string(200000, '[') + std::string(200000, ']');
  auto d = decodeBatchAnswer("{\"results\":[{\"status\":200,\"x\":" + deep + "}]}", 1);
  EXPECT_FALSE(d.ok());
  // The same nesting again, this time as a single record that arrives over the wire.
  fault({.op = "stat", .answerBody = "{\"x\":" + deep + "}"});
  EXPECT_FALSE(api->meta("GET", "stat", {{"path", {"/b"}}}).ok());
}

// A watch sees each answer's whole body once, in order, whichever way it came: large, grown past
// what was announced (gzip), after an attempt that failed, or on the normal client.
TEST_P(FrameTest, AWatchSeesTheWholeBodyInOrder) {
  std::string big(3 << 20, '\0');
  // 131 is odd, so the product alone would repeat every 256 bytes. Adding i / 7919 shifts the
  // pattern as it goes, so a block shown twice or out of place is noticed.
  for (size_t i = 0; i < big.size(); i++) big[i] = static_cast<char>((i * 131 + i / 7919) & 0xff);
  auto put = svc->op("PUT", "chunk", {}, big);
  ASSERT_EQ(put.status, 200) << put.body;
  const Query piece{{"k", {put.json()["key"].get<std::string>()}}};
  struct tc {
    const char* what;
    std::optional<Fault> f;
    bool bulk;
    size_t size;  // of the body
  };
  const std::vector<tc> cases = {
      {"a large body", std::nullopt, true, big.size()},
      {"a body larger than its announced gzip stream",
       Fault{.op = "chunk", .answerBytes = 3 << 20, .answerGzip = true}, true, size_t{3} << 20},
      {"a second attempt after a server error", Fault{.op = "chunk", .status = 502}, true, big.size()},
      {"the normal client", std::nullopt, false, big.size()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.f) fault(*c.f);
    std::string seen;
    int calls = 0;
    bool inOrder = true;
    BodyWatch watch = [&](size_t at, std::string_view b) {
      calls++;
      // Offset 0 means a body starts from the beginning, as after a failed attempt, so what was
      // seen before is dropped.
      if (at == 0) seen.clear();
      // Each part has to start exactly where the last one ended; a gap or an overlap both show
      // here.
      if (at != seen.size()) inOrder = false;
      seen += b;
    };
    Answer a = api->callOn(c.bulk, "GET", "chunk", piece, std::nullopt,
                           static_cast<int64_t>(c.size), watch);
    ASSERT_FALSE(a.err) << a.err.text();
    EXPECT_EQ(a.body.size(), c.size);
    EXPECT_TRUE(inOrder);
    // Compared inside EXPECT_TRUE, so that a mismatch prints a length and not megabytes of body.
    EXPECT_TRUE(seen == a.body) << seen.size() << " bytes seen";
    EXPECT_GE(calls, 1);
    ASSERT_FALSE(svc->clearFaults());
  }
  // A refusal's body is not shown.
  int calls = 0;
  Answer a = api->callOn(true, "GET", "chunk", {{"k", {"main/c/" + std::string(64, '0')}}},
                         std::nullopt, 1000, [&](size_t, std::string_view) { calls++; });
  EXPECT_TRUE(a.err);
  EXPECT_EQ(calls, 0);
}

INSTANTIATE_TEST_SUITE_P(Transports, FrameTest, ::testing::Values(Transport::Plain, Transport::Tls),
                         [](const auto& i) { return i.param == Transport::Plain ? "Plain" : "Tls"; });

// Through the TLS front only: HTTP/2 sharing, HTTP/1.1 for bulk, the trust store.
class TlsTest : public ::testing::Test {
 protected:
  // Trust is left alone here, as one test needs the front's certificate accepted and the other
  // needs it refused.
  void SetUp() override {
    svc = std::make_unique<LocalDrive>();
    ASSERT_FALSE(svc->start());
    Error e = front.start(svc->port());
    ASSERT_FALSE(e) << e.text();
  }
  std::unique_ptr<LocalDrive> svc;
  TlsFront front;
  Counters cnt;
};

TEST_F(TlsTest, ConcurrentCallersShareFewHttp2Connections) {
  setenv("SSL_CERT_FILE", front.certFile().c_str(), 1);
  API api(front.baseUrl(), svc->key(), "main", "cid", std::make_unique<HttpClient>(HttpOptions::normal()),
          &cnt);
  std::vector<std::thread> ts;
  std::atomic<int> failures{0};
  for (int i = 0; i < 64; i++) {
    ts.emplace_back([&] {
      // 64 threads with 10 requests each make 640 requests; at most 4 connections can carry them
      // only if callers share one at the same time.
      for (int k = 0; k < 10; k++) {
        if (api.callOn(false, "GET", "stat", {{"path", {"/"}}}).err) failures++;
      }
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_LE(api.hc->connectionsOpened(), 4);
  EXPECT_GE(api.hc->connectionsOpened(), 1);

  HttpRequest req;
  req.url = front.baseUrl() + "/api/size";
  setAuth(req.headers, svc->key());
  auto h2 = api.hc->send(req);
  ASSERT_TRUE(h2) << h2.err().text();
  // The same request goes through both kinds of client: 20 is HTTP/2 on the normal one, and 11 is
  // HTTP/1.1 on the bulk one.
  EXPECT_EQ(h2->httpVersion, 20);
  HttpClient bulk(HttpOptions::bulk());
  auto h1 = bulk.send(req);
  ASSERT_TRUE(h1) << h1.err().text();
  EXPECT_EQ(h1->httpVersion, 11);
  EXPECT_EQ(h1->status, 200);
}

TEST_F(TlsTest, UntrustedCertificateIsATransportError) {
  // The environment belongs to the whole process, so a certificate file set by an earlier test has
  // to go, and the folder is pointed at a path with no certificates.
  unsetenv("SSL_CERT_FILE");
  setenv("SSL_CERT_DIR", "/nonexistent", 1);
  HttpClient hc(HttpOptions::normal());
  HttpRequest req;
  req.url = front.baseUrl() + "/api/size";
  auto r = hc.send(req);
  ASSERT_FALSE(r);
  EXPECT_NE(r.err().text().find("certificate"), std::string::npos) << r.err().text();
  unsetenv("SSL_CERT_DIR");
}

}  // namespace
}  // namespace lv

namespace lv {
// The cipher state as this test's stand-in translation sees it.
struct driveCrypt {
  // Sent along with each request as the x-e2ee header, which is how the tests tell which state a
  // request was made with.
  int64_t epoch = 1;
  bool badAnswers = false;
};
}  // namespace lv

namespace lv {
namespace {

// Maps the clear path "/secret" to the drive's "/", marks answers it translated, and installs a
// newer epoch on reload.
class fakeCrypt : public cryptOps {
 public:
  int64_t epoch(const driveCrypt& c) const override { return c.epoch; }
  Result<TranslatedRequest> request(const driveCrypt& c, const std::function<std::string()>&,
                                    std::string_view, std::string_view, const Query& q,
                                    std::optional<std::string_view> body) const override {
    TranslatedRequest t;
    t.query = q;
    // The root exists on the drive, so a successful stat of "/secret" shows that the translated
    // path was the one sent.
    if (firstValue(q, "path") == "/secret") t.query["path"] = {"/"};
    if (firstValue(q, "path") == "/untranslatable") return Error::msg("e2ee: bad path");
    if (body) t.body = std::string(*body);
    // Copied out because the answer step runs after this method has returned and must not refer
    // back to c.
    bool bad = c.badAnswers;
    t.answer = [bad](std::string&, HttpHeaders& h) -> Error {
      if (bad) return Error::msg("e2ee: bad answer");
      h.set("X-Translated", "1");
      return Error();
    };
    return t;
  }
  Error reload(API& api, const std::shared_ptr<const driveCrypt>& old) const override {
    // Counted before the outcome is decided, so reloads that fail are included.
    reloads++;
    if (!reloadWorks) return Error::msg("e2ee: no new key");
    // A whole new state replaces the old one, so a request still working with the old one is not
    // changed under way. Epoch 3 becomes 4.
    api.crypt.store(std::make_shared<const driveCrypt>(driveCrypt{old->epoch + 1, false}));
    return Error();
  }
  // Mutable because reload is const in the interface.
  mutable std::atomic<int> reloads{0};
  bool reloadWorks = true;
};

class CryptHookTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(svc.start());
    api = std::make_unique<API>(svc.baseUrl(), svc.key(), "main", "cid",
                                std::make_unique<HttpClient>(HttpOptions::normal()), &cnt);
    api->e2ee = &ops;
    api->crypt.store(std::make_shared<const driveCrypt>(driveCrypt{3, false}));
  }
  std::string seenEpoch() {
    auto r = svc.requests();
    return r ? (*r)["lastByOp"]["stat"]["headers"].value("x-e2ee", "") : "";
  }
  LocalDrive svc;
  Counters cnt;
  // Declared before the API, which holds its address, so it outlives the API.
  fakeCrypt ops;
  std::unique_ptr<API> api;
};

TEST_F(CryptHookTest, RequestsAndAnswersAreTranslated) {
  Answer a = api->callOn(false, "GET", "stat", {{"path", {"/secret"}}});
  ASSERT_FALSE(a.err) << a.err.text();
  EXPECT_EQ(a.headers.get("x-translated"), "1");
  EXPECT_EQ(seenEpoch(), "3");
  auto r = svc.requests();
  EXPECT_EQ((*r)["lastByOp"]["stat"]["target"], "/d/main/stat?path=%2F");

  a = api->callOn(false, "GET", "stat", {{"path", {"/untranslatable"}}});
  EXPECT_EQ(a.err.text(), "e2ee: bad path");
  // The second call failed in translation, before anything was sent, so the count is still that of
  // the first.
  EXPECT_EQ(svc.requestCount("stat"), 1);
}

TEST_F(CryptHookTest, UnreadableAnswerIsAnIoRefusal) {
  LogCapture log;
  api->crypt.store(std::make_shared<const driveCrypt>(driveCrypt{3, true}));
  Answer a = api->callOn(false, "GET", "stat", {{"path", {"/secret"}}});
  const apiErr* e = asApiErr(a.err);
  ASSERT_TRUE(e);
  // The drive did answer with 200; it is the failed translation that turns the answer into an EIO
  // error.
  EXPECT_EQ(e->status, 200);
  EXPECT_EQ(e->errnoName, "EIO");
  EXPECT_EQ(log.count("stat: e2ee: bad answer"), 1);
}

TEST_F(CryptHookTest, RekeyedDriveIsAskedAgainWithTheNewKey) {
  // One refusal, one reload, one more request: the second carries epoch 4 and succeeds.
  ASSERT_FALSE(svc.setFault({.op = "stat", .status = 409, .errnoName = "EE2EEKEY"}));
  Answer a = api->callOn(false, "GET", "stat", {{"path", {"/secret"}}});
  ASSERT_FALSE(a.err) << a.err.text();
  EXPECT_EQ(ops.reloads.load(), 1);
  EXPECT_EQ(seenEpoch(), "4");
  EXPECT_EQ(svc.requestCount("stat"), 2);
}

TEST_F(CryptHookTest, ReloadsAreBounded) {
  struct Case {
    bool works;
    int reloads;
    int requests;
  } cases[] = {{true, 3, 4}, {false, 1, 1}};
  // With working reloads the fault still refuses each new key, so the first request and one after
  // each of three reloads make 4. When a reload fails there is nothing new to ask with, so it
  // stays at 1. Either way the caller gets the drive's own 409.
  for (auto& c : cases) {
    ops.reloadWorks = c.works;
    ops.reloads = 0;
    ASSERT_FALSE(svc.resetRequests());
    ASSERT_FALSE(svc.setFault({.op = "stat", .status = 409, .errnoName = "EE2EEKEY", .count = -1}));
    Answer a = api->callOn(false, "GET", "stat", {{"path", {"/secret"}}});
    const apiErr* e = asApiErr(a.err);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->status, 409);
    EXPECT_EQ(e->errnoName, "EE2EEKEY");
    EXPECT_EQ(ops.reloads.load(), c.reloads);
    EXPECT_EQ(svc.requestCount("stat"), c.requests);
  }
}

}  // namespace
}  // namespace lv
