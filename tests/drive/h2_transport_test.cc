// The normal client's own HTTP/2 transport against the nginx TLS front of the local drive
// service, through a relay that can go silent, and against a bare TLS server that misbehaves:
// health pings, HTTP/1.1 fallback, GOAWAY, certificate checks, garbage, shutdown.
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <random>
#include <nlohmann/json.hpp>
#include <thread>

#include "drive/api.h"
#include "drive/http_client.h"
#include "tests/drive/h2_peers.h"
#include "tests/testing/localdrive_fixture.h"
#include "tests/testing/tls_front.h"

namespace lv {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using testing::LocalDrive;
using testing::RawTlsServer;
using testing::Relay;
using testing::TestCert;
using testing::TlsFront;
using std::chrono::milliseconds;

int portOf(const std::string& url) { return std::stoi(url.substr(url.rfind(':') + 1)); }

// Waits (bounded) for a condition the test cannot know the moment of.
bool eventually(const std::function<bool()>& f) {
  // 1000 looks with 10 ms between them: about ten seconds at most, plus the time spent in f
  // itself.
  for (int i = 0; i < 1000; i++) {
    if (f()) return true;
    std::this_thread::sleep_for(milliseconds(10));
  }
  // One more look after the last sleep, so a condition that came true during it still counts.
  return f();
}

// Short health-check times, one I/O thread (one connection), a header limit far away.
HttpOptions pinging() {
  HttpOptions o = HttpOptions::normal();
  // With a single connection in use, the tests can compare connectionsOpened() with exact numbers.
  o.ioThreads = 1;
  o.pingIntervalMs = 300;
  o.pingTimeoutMs = 300;
  // A silent connection shows after about 300 + 300 ms. At 60 s this limit cannot fire first and
  // hide which check ended the request.
  o.headerTimeoutMs = 60000;
  return o;
}

// SetUp starts only the service. Each test starts the front itself, because its settings differ,
// and must do so before it builds a URL from it. The front is declared after the service and so is
// destroyed before it.
class FrontTest : public ::testing::Test {
 protected:
  void SetUp() override {
    svc = std::make_unique<LocalDrive>();
    ASSERT_FALSE(svc->start());
  }
  // A TLS front with extra settings (see tls_front.sh), trusted through SSL_CERT_FILE.
  void startFront(std::vector<std::pair<const char*, const char*>> env = {}) {
    // The settings travel through the process environment, which the front inherits at start. They
    // are removed before the assertion below, so a failed start cannot leak them into the next
    // test of this process.
    for (auto& [k, v] : env) setenv(k, v, 1);
    Error e = front.start(svc->port());
    for (auto& [k, v] : env) unsetenv(k);
    ASSERT_FALSE(e) << e.text();
    // Has to be set before a client sends its first request, since that is when the trust store is
    // read.
    setenv("SSL_CERT_FILE", front.certFile().c_str(), 1);
  }
  HttpRequest sizeAt(const std::string& base) {
    HttpRequest r;
    r.url = base + "/api/size";
    setAuth(r.headers, svc->key());
    return r;
  }
  void TearDown() override { unsetenv("SSL_CERT_FILE"); }

  std::unique_ptr<LocalDrive> svc;
  TlsFront front;
};

// Puts a relay between client and front: requests go client, relay, nginx, service. TLS runs
// through the relay, which only moves bytes, so freezing it looks to the client like a peer gone
// silent without a close.
class HealthTest : public FrontTest {
 protected:
  void SetUp() override {
    FrontTest::SetUp();
    // A fatal assertion inside a helper returns only from the helper. This wrapper stops the
    // caller too, here and in the tests.
    ASSERT_NO_FATAL_FAILURE(startFront());
    relay = std::make_unique<Relay>(portOf(front.baseUrl()));
    req = sizeAt("https://127.0.0.1:" + std::to_string(relay->port()));
  }
  // Uses fatal assertions, so callers wrap it in ASSERT_NO_FATAL_FAILURE. A version of 20 stands
  // for HTTP/2 and 11 for HTTP/1.1, so a silent fallback would fail here.
  void expectOk(HttpClient& hc) {
    auto r = hc.send(req);
    ASSERT_TRUE(r) << r.err().text();
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->httpVersion, 20);
  }
  std::unique_ptr<Relay> relay;
  HttpRequest req;
};

TEST_F(HealthTest, AnsweredPingsKeepTheConnection) {
  HttpClient hc(pinging());
  ASSERT_NO_FATAL_FAILURE(expectOk(hc));
  // Taken once the first answer is in. No request is sent during the sleep, so growth after this
  // point comes from the transport itself; 1200 ms leaves room for about four intervals of 300 ms.
  int64_t up = relay->bytesUp();
  std::this_thread::sleep_for(milliseconds(1200));  // several intervals of silence
  EXPECT_GT(relay->bytesUp(), up) << "no ping went out while idle";
  ASSERT_NO_FATAL_FAILURE(expectOk(hc));
  EXPECT_EQ(hc.connectionsOpened(), 1);
  // The relay's own count confirms the client's: no second connection was tried and dropped.
  EXPECT_EQ(relay->accepted(), 1);
}

TEST_F(HealthTest, SilentIdleConnectionIsDroppedAndReplaced) {
  HttpClient hc(pinging());
  ASSERT_NO_FATAL_FAILURE(expectOk(hc));
  // Freezing touches only connections open at this moment, so the replacement opened below gets
  // through.
  relay->freeze();
  // The close is due after one interval and one timeout, about 600 ms, well inside the ten seconds
  // of eventually().
  ASSERT_TRUE(eventually([&] { return relay->clientCloses() >= 1; })) << "silent connection kept";
  ASSERT_NO_FATAL_FAILURE(expectOk(hc));
  EXPECT_EQ(hc.connectionsOpened(), 2);
}

TEST_F(HealthTest, RequestOnSilentConnectionFailsWithThePingError) {
  HttpClient hc(pinging());
  ASSERT_NO_FATAL_FAILURE(expectOk(hc));
  relay->freeze();
  // Sent on the connection that is already frozen. The caller gets the error instead of a hidden
  // retry, and only the next send opens the second connection.
  auto r = hc.send(req);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.err().text(), HasSubstr("health ping unanswered"));
  EXPECT_THAT(r.err().text(), HasSubstr(req.url));
  ASSERT_NO_FATAL_FAILURE(expectOk(hc));
  EXPECT_EQ(hc.connectionsOpened(), 2);
}

TEST_F(HealthTest, IdleConnectionIsClosedAfterItsTime) {
  HttpOptions o = pinging();
  // Pings stay on at 300 ms and are answered, so this also shows that they do not count as use:
  // the connection still closes after its idle second.
  o.idleSeconds = 1;
  HttpClient hc(o);
  ASSERT_NO_FATAL_FAILURE(expectOk(hc));
  ASSERT_TRUE(eventually([&] { return relay->clientCloses() >= 1; })) << "idle connection kept";
  ASSERT_NO_FATAL_FAILURE(expectOk(hc));
  EXPECT_EQ(hc.connectionsOpened(), 2);
}

TEST_F(HealthTest, NoPingsWhenSwitchedOff) {
  HttpOptions o = pinging();
  o.pingIntervalMs = 0;
  HttpClient hc(o);
  ASSERT_NO_FATAL_FAILURE(expectOk(hc));
  int64_t up = relay->bytesUp();
  // At the 300 ms interval of pinging(), two pings would have gone out in this time. The byte
  // count must stay exactly equal, as nothing else is sent on an idle connection.
  std::this_thread::sleep_for(milliseconds(800));
  EXPECT_EQ(relay->bytesUp(), up);
  ASSERT_NO_FATAL_FAILURE(expectOk(hc));
  EXPECT_EQ(hc.connectionsOpened(), 1);
}

TEST_F(FrontTest, ServerWithoutHttp2IsAskedOverHttp1) {
  ASSERT_NO_FATAL_FAILURE(startFront({{"TLS_FRONT_HTTP1", "1"}}));
  HttpClient hc(HttpOptions::normal());
  for (int i = 0; i < 2; i++) {  // the first finds out, the second goes straight to HTTP/1.1
    auto r = hc.send(sizeAt(front.baseUrl()));
    ASSERT_TRUE(r) << r.err().text();
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->httpVersion, 11);
  }
}

TEST_F(FrontTest, GzipAnswersAreDecodedAndKeepTheirHeaders) {
  ASSERT_NO_FATAL_FAILURE(startFront());
  HttpClient hc(HttpOptions::normal());
  // One repeated byte compresses well, so the encoded and decoded bodies differ greatly in length.
  std::string piece(100000, 'z');
  HttpRequest put;
  put.method = "PUT";
  put.url = front.baseUrl() + "/d/main/chunk?";
  setAuth(put.headers, svc->key());
  put.body = piece;
  auto p = hc.send(put);
  ASSERT_TRUE(p) << p.err().text();
  ASSERT_EQ(p->status, 200) << p->body;
  std::string key = nlohmann::json::parse(p->body).at("key");
  HttpRequest get;
  get.url = front.baseUrl() + "/d/main/chunk?gz=1&k=" + LocalDrive::escape(key);
  setAuth(get.headers, svc->key());
  auto g = hc.send(get);
  ASSERT_TRUE(g) << g.err().text();
  EXPECT_EQ(g->status, 200);
  EXPECT_EQ(g->httpVersion, 20);
  // The header stays although the body is already decoded, so callers must not take it as a reason
  // to decompress again.
  EXPECT_EQ(g->headers.get("content-encoding"), "gzip");
  // Compared inside EXPECT_TRUE so that a mismatch prints a length and not two bodies of 100000
  // bytes.
  EXPECT_TRUE(g->body == piece) << "decoded body of " << g->body.size() << " bytes differs";
}

// nginx ends each connection with GOAWAY after a few requests: streams it did not take are sent
// again on a new connection, and no caller sees an error.
TEST_F(FrontTest, GoawayMovesRequestsToANewConnection) {
  ASSERT_NO_FATAL_FAILURE(startFront({{"TLS_FRONT_MAX_REQUESTS", "7"}}));
  HttpOptions o = HttpOptions::normal();
  o.ioThreads = 1;
  HttpClient hc(o);
  std::vector<std::thread> ts;
  std::atomic<int> ok{0};
  std::mutex mu;  // guards firstError
  std::string firstError;
  for (int i = 0; i < 8; i++) {
    ts.emplace_back([&] {
      for (int k = 0; k < 10; k++) {
        auto r = hc.send(sizeAt(front.baseUrl()));
        if (r && r->status == 200) {
          ok++;
        } else {
          std::lock_guard<std::mutex> g(mu);
          // Only the first failure is kept, for the message below. The loop goes on after it, so
          // the count shows how many of the 8 * 10 requests were lost.
          if (firstError.empty()) firstError = r ? std::to_string(r->status) : r.err().text();
        }
      }
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(ok.load(), 80) << firstError;
  // Integer division makes this 11. Seven requests per connection would need 12 connections for 80
  // requests, so the bound leaves one to spare.
  EXPECT_GE(hc.connectionsOpened(), 80 / 7);
}

// A server allowing few streams at once: callers queue or get another connection, boundedly.
TEST_F(FrontTest, FewStreamsPerConnectionAreRespected) {
  ASSERT_NO_FATAL_FAILURE(startFront({{"TLS_FRONT_MAX_STREAMS", "2"}}));
  HttpOptions o = HttpOptions::normal();
  o.ioThreads = 1;
  HttpClient hc(o);
  std::vector<std::thread> ts;
  std::atomic<int> ok{0};
  for (int i = 0; i < 24; i++) {
    ts.emplace_back([&] {
      for (int k = 0; k < 5; k++) {
        auto r = hc.send(sizeAt(front.baseUrl()));
        if (r && r->status == 200) ok++;
      }
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(ok.load(), 24 * 5);
  // The lower bound shows that a full connection leads to another one, the upper bound that
  // callers also wait: 4 connections of 2 streams carry 8 requests, so with all 24 callers active
  // at least 16 queue.
  EXPECT_GE(hc.connectionsOpened(), 2);
  EXPECT_LE(hc.connectionsOpened(), 4);
}

// Many callers while pings interleave with the traffic (run under ThreadSanitizer too).
TEST_F(FrontTest, ManyCallersWithPingsInBetween) {
  ASSERT_NO_FATAL_FAILURE(startFront());
  HttpOptions o = HttpOptions::normal();
  // Pings every 5 ms fall between the frames of ordinary traffic. The long timeout keeps a slow
  // run, such as one under a sanitizer, from dropping a healthy connection.
  o.pingIntervalMs = 5;
  o.pingTimeoutMs = 5000;
  HttpClient hc(o);
  std::vector<std::thread> ts;
  std::atomic<int> ok{0};
  std::string body(3000, 'x');  // a PUT body read by the transport from several threads' requests
  for (int i = 0; i < 32; i++) {
    ts.emplace_back([&, i] {
      for (int k = 0; k < 20; k++) {
        HttpRequest r = sizeAt(front.baseUrl());
        if (k % 4 == 0) {
          r.method = "PUT";
          // k stays below 100, so i * 100 + k is different for each PUT: caller 3 at k = 4 writes
          // /c304. No two requests compete for the same path.
          r.url = front.baseUrl() + "/d/main/write?path=%2Fc" + std::to_string(i * 100 + k) +
                  "&ifVersion=0&mode=420";
          r.body = body;
        }
        auto a = hc.send(r);
        if (a && a->status == 200) ok++;
      }
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(ok.load(), 32 * 20);
  EXPECT_LE(hc.connectionsOpened(), 4);
}

// A bare TLS server: certificate names and trust, garbage instead of HTTP/2, shutdown.
class RawPeerTest : public ::testing::Test {
 protected:
  // The certificate is self-signed, so the file holding it serves as its own trust anchor. Call
  // this before the client's first request.
  void trust(const TestCert& c) {
    // The process id keeps test processes running at the same time from overwriting each other's
    // file.
    certFile = std::filesystem::temp_directory_path() / ("lv-h2-cert-" + std::to_string(getpid()) + ".pem");
    FILE* f = fopen(certFile.c_str(), "w");
    ASSERT_TRUE(f);
    fwrite(c.certPem.data(), 1, c.certPem.size(), f);
    fclose(f);
    setenv("SSL_CERT_FILE", certFile.c_str(), 1);
  }
  void TearDown() override {
    unsetenv("SSL_CERT_FILE");
    // Empty when the test never called trust().
    if (!certFile.empty()) std::filesystem::remove(certFile);
  }
  static HttpOptions quickFail() {
    HttpOptions o = HttpOptions::normal();
    o.ioThreads = 1;
    o.headerTimeoutMs = 10000;  // a hang would show as this timeout, which the cases rule out
    return o;
  }
  std::string certFile;
};

TEST_F(RawPeerTest, CertificateNotNamingTheHostIsATransportError) {
  TestCert c = testing::makeCert("DNS:other.example");
  ASSERT_NO_FATAL_FAILURE(trust(c));
  RawTlsServer srv(c, true, "");
  HttpClient hc(quickFail());
  // The certificate itself is trusted, so only the name can fail. An address and a host name are
  // matched by different rules, hence both.
  for (std::string host : {"127.0.0.1", "localhost"}) {
    SCOPED_TRACE(host);
    HttpRequest r;
    r.url = "https://" + host + ":" + std::to_string(srv.port()) + "/api/size";
    auto a = hc.send(r);
    ASSERT_FALSE(a);
    EXPECT_THAT(a.err().text(), HasSubstr("certificate verify failed"));
    EXPECT_THAT(a.err().text(), HasSubstr("mismatch"));
  }
  // The client gives up on seeing the certificate, so the server never completes a handshake.
  EXPECT_EQ(srv.handshakes(), 0);
}

TEST_F(RawPeerTest, GarbageAfterTheHandshakeIsAnError) {
  TestCert c = testing::makeCert("IP:127.0.0.1,DNS:localhost");
  ASSERT_NO_FATAL_FAILURE(trust(c));
  // An empty SETTINGS frame, then a HEADERS frame on stream 1 whose block is not HPACK.
  std::string settingsThenBadHeaders("\0\0\0\x04\0\0\0\0\0" "\0\0\x04\x01\x05\0\0\0\x01\xff\xff\xff\xff", 22);
  // Nine zero bytes are a complete frame header: length 0, type DATA, no flags, stream 0. The
  // string above needs its explicit length because of its zero bytes: two headers of 9 and a block
  // of 4 make 22.
  std::vector<std::pair<std::string, std::string>> cases = {
      {"HTTP/1.1 answer", "HTTP/1.1 200 OK\r\ncontent-length: 2\r\n\r\nok"},
      {"all ones", std::string(64, '\xff')},
      {"DATA on stream 0", std::string(9, '\0')},
      {"bad header block", settingsThenBadHeaders},
  };
  // A fixed seed gives the same junk in each run, so a failure can be repeated.
  std::mt19937 rng(7);
  for (int i = 0; i < 4; i++) {
    std::string junk(200, '\0');
    for (char& ch : junk) ch = static_cast<char>(rng());
    cases.emplace_back("random " + std::to_string(i), junk);
  }
  for (auto& [name, junk] : cases) {
    SCOPED_TRACE(name);
    RawTlsServer srv(c, true, junk);
    HttpClient hc(quickFail());
    HttpRequest r;
    r.url = "https://127.0.0.1:" + std::to_string(srv.port()) + "/api/size";
    auto a = hc.send(r);
    ASSERT_FALSE(a) << "status " << a->status;
    // The junk has to be recognised as such. Waiting out the 10 s header limit would also give an
    // error, but the wrong one.
    EXPECT_THAT(a.err().text(), Not(HasSubstr("timeout")));
  }
}

// The kernel completes the TCP handshake for a socket that never accepts; TLS then hangs.
TEST_F(RawPeerTest, HandshakeWithinItsOwnLimit) {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(listen(s, 8), 0);
  // The port was left at 0, so the kernel chose one at bind; this reads it back.
  ASSERT_EQ(getsockname(s, reinterpret_cast<sockaddr*>(&a), &len), 0);
  HttpOptions o = quickFail();
  // The other limits are far off, so only the 300 ms for TLS can end the request.
  o.connectTimeoutMs = 60000;
  o.tlsTimeoutMs = 300;
  o.headerTimeoutMs = 60000;
  HttpClient hc(o);
  HttpRequest r;
  r.url = "https://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/api/size";
  auto got = hc.send(r);
  // Closed only after send has returned, since an earlier close would end the handshake with a
  // different error, and before the assertions, which may leave the test.
  close(s);
  ASSERT_FALSE(got);
  EXPECT_THAT(got.err().text(), HasSubstr("TLS handshake timeout (300ms)"));
}

TEST_F(RawPeerTest, ServerHangingUpIsAClearError) {
  TestCert c = testing::makeCert("IP:127.0.0.1");
  ASSERT_NO_FATAL_FAILURE(trust(c));
  RawTlsServer srv(c, true, "", true);
  HttpClient hc(quickFail());
  HttpRequest r;
  r.url = "https://127.0.0.1:" + std::to_string(srv.port()) + "/api/size";
  auto a = hc.send(r);
  ASSERT_FALSE(a);
  EXPECT_THAT(a.err().text(), HasSubstr("connection closed by the server"));
}

// The trust store is read once, for the first request, not again at each connection: a later
// change of SSL_CERT_FILE does not reach a client already in use.
TEST_F(RawPeerTest, TrustStoreIsReadOnceForTheFirstRequest) {
  TestCert c = testing::makeCert("IP:127.0.0.1");
  ASSERT_NO_FATAL_FAILURE(trust(c));
  // This server hangs up after each handshake, so the second send needs a new connection and
  // verifies the certificate again.
  RawTlsServer srv(c, true, "", true);
  HttpClient hc(quickFail());
  HttpRequest r;
  r.url = "https://127.0.0.1:" + std::to_string(srv.port()) + "/api/size";
  for (int i = 0; i < 2; i++) {
    SCOPED_TRACE(i);
    auto a = hc.send(r);
    ASSERT_FALSE(a);
    // Past the handshake: the certificate was trusted.
    EXPECT_THAT(a.err().text(), HasSubstr("connection closed by the server"));
    // From here on, a store read again would no longer hold the certificate, and the second pass
    // would report a verification failure instead of the hang-up.
    unsetenv("SSL_CERT_FILE");
  }
}

TEST_F(RawPeerTest, ClosingTheClientFailsWhatIsInFlight) {
  TestCert c = testing::makeCert("IP:127.0.0.1");
  ASSERT_NO_FATAL_FAILURE(trust(c));
  RawTlsServer srv(c, true, "");  // completes TLS, then never answers
  auto hc = std::make_unique<HttpClient>(quickFail());
  HttpRequest r;
  r.url = "https://127.0.0.1:" + std::to_string(srv.port()) + "/api/size";
  Result<HttpResponse> got = Error::msg("not run");
  // The thread gets a plain pointer because hc.reset() changes the unique_ptr while the thread is
  // running.
  HttpClient* client = hc.get();
  std::thread t([&, client] { got = client->send(r); });
  // Waiting for the handshake makes sure that send is under way before the client is destroyed.
  ASSERT_TRUE(eventually([&] { return srv.handshakes() >= 1; }));
  // Comes before the join: the server never answers, so joining first would wait for the header
  // timeout. The result is read only after the join, when the thread no longer writes it.
  hc.reset();
  t.join();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.err().text(), "http client closed");
}

TEST(H2Url, MalformedUrlsAreClearErrors) {
  HttpClient hc(HttpOptions::normal());
  // In order: no host, an empty host before a path, a port above 65535, a port that is not a
  // number, an unclosed IPv6 bracket, and a user part. The error must quote the URL; no server is
  // needed.
  for (std::string url : {"https://", "https:///path", "https://h:99999/", "https://h:x/",
                          "https://[::1/", "https://user@h/"}) {
    SCOPED_TRACE(url);
    HttpRequest r;
    r.url = url;
    auto a = hc.send(r);
    ASSERT_FALSE(a);
    EXPECT_THAT(a.err().text(), HasSubstr(url + ": "));
  }
}

}  // namespace
}  // namespace lv
