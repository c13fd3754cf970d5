// The control endpoint in this process with sources we set: routes, the TCP guard, the socket
// and token files, bad requests, the status file, and the status commands run as a second
// process against it.
#include "app/control.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <mutex>
#include <sstream>
#include <thread>

#include "app/cache_dir.h"
#include "app/control_router.h"
#include "app/retry_refused.h"
#include "app/status_cmd.h"
#include "app/status_writer.h"
#include "tests/fsops/mounts.h"

namespace lv {
namespace {

using namespace std::chrono_literals;
using fsopstest::q;
using fsopstest::sh;

// A file that cannot be opened reads as an empty string, so a caller sees a failed comparison and
// no exception.
std::string readFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// A stats source with one counter, n, which tests set directly. It also counts how often it was
// asked, so a test can step along with a client in another process.
struct fakeStats : statsSource {
  std::atomic<int> n{0};
  nlohmann::json stats(bool reset) override {
    nlohmann::json j = {{"net", {{"stat", n.load()}}}, {"live", true}};
    // The answer was built before this line, so a reset read still reports the old count: with n
    // at 7 the body says 7 and the next read says 0.
    if (reset) n = 0;
    std::lock_guard<std::mutex> g(mu);
    calls++;
    cv.notify_all();
    return j;
  }
  // Until stats() was asked k times (bounded, so that a failure shows as one).
  bool waitCalls(int k) {
    // The predicate is checked before sleeping, so calls made earlier count too. The result is
    // false only when 30 seconds pass without the k-th call.
    std::unique_lock<std::mutex> g(mu);
    return cv.wait_for(g, 30s, [&] { return calls >= k; });
  }
  std::mutex mu;
  std::condition_variable cv;
  int calls = 0;  // guarded by mu
};

// Pending work that only ends when the test says so.
struct fakeStatus : statusSource {
  std::mutex mu;
  std::condition_variable cv;
  int64_t pending = 0;                     // guarded by mu
  int draining = 0;                        // guarded by mu: drain() calls waiting now
  // Starts at -1 so that "never drained" differs from a drain of 0ns, which is what a negative
  // timeout in a request becomes.
  std::chrono::nanoseconds lastWait_{-1};  // guarded by mu
  std::string journal_ = "/j";             // guarded by mu
  // Bytes are ten times the pending count, so a test can predict both figures: 2 pending gives 20
  // bytes. The journal name is what the -status command compares with the one in the status file.
  nlohmann::json status() override {
    std::lock_guard<std::mutex> g(mu);
    return {{"pending", pending}, {"pendingBytes", pending * 10},
            {"uploading", 0},     {"uploaded", 0},
            {"conflicts", 0},     {"merged", 0},
            {"refused", 0},       {"conflictsDir", "/c"},
            {"lastError", ""},    {"journal", journal_}};
  }
  // Waits until pending is 0 or t has passed, then returns whatever is left at that moment. The
  // wait gives up mu, so status(), set() and further drains go on meanwhile.
  pendingLeft drain(std::chrono::nanoseconds t) override {
    std::unique_lock<std::mutex> g(mu);
    lastWait_ = t;
    // Raised and announced under mu, which is not released before the wait below begins. A thread
    // woken by waitDraining() can therefore call set(0) at once without the drain missing it.
    draining++;
    cv.notify_all();
    cv.wait_for(g, t, [&] { return pending == 0; });
    draining--;
    return {pending, pending * 10};
  }
  // Until n drain() calls wait at once (bounded, so that a failure shows as one).
  bool waitDraining(int n) {
    std::unique_lock<std::mutex> g(mu);
    return cv.wait_for(g, 30s, [&] { return draining >= n; });
  }
  // The time limit the latest drain() received, which shows how the router understood the timeout
  // in the request.
  std::chrono::nanoseconds lastWait() {
    std::lock_guard<std::mutex> g(mu);
    return lastWait_;
  }
  // Renames the journal in later answers, so that a live answer no longer belongs to the status
  // file a test wrote.
  void journal(std::string j) {
    std::lock_guard<std::mutex> g(mu);
    journal_ = std::move(j);
  }
  // Wakes every waiting drain, but each checks the count again: set(3) leaves them waiting and
  // set(0) lets them go.
  void set(int64_t p) {
    std::lock_guard<std::mutex> g(mu);
    pending = p;
    cv.notify_all();
  }
};

// Everything an endpoint serves lives as long as the process, as in the mount.
struct endpointSet {
  // The two sources are declared before the router because it is built from their addresses, and
  // members are constructed in this order.
  fakeStats stats;
  fakeStatus status;
  // The 3s is the drain limit for a /sync request that gives no usable timeout of its own.
  controlRouter router{&stats, &status, 3s};
};

// Never freed: a server keeps serving until the process ends.
endpointSet* newEndpoint() {
  // The vector is itself allocated and never deleted, so no destructor at exit takes the sources
  // away from a serving thread, and the sets stay reachable through the static pointer.
  static auto* all = new std::vector<endpointSet*>;
  all->push_back(new endpointSet);
  return all->back();
}

// Gives each test a fresh directory that serves as its cache directory. Sockets, token files and
// status files land there, so tests do not see each other's.
class Control : public ::testing::Test {
 protected:
  // mkdtemp creates the directory with mode 0700. The socket test relies on that when it expects
  // another user to be kept out.
  void SetUp() override {
    char tmpl[] = "/tmp/lvctl.XXXXXX";
    dir_ = mkdtemp(tmpl);
  }
  void TearDown() override { removeAll(dir_); }
  std::string dir_;
};

TEST(ControlQuery, ValuesAreDecodedAndBrokenPairsSkipped) {
  // The first intact pair with the key wins. In "reset=%zz&reset=1" the first pair has a broken
  // escape and is passed over, so the answer is "1"; in "reset=%1" nothing intact remains and the
  // answer is nullopt. A bare "reset" is present with an empty value, which is not the same as
  // absent.
  struct {
    const char* query;
    const char* key;
    std::optional<std::string> want;
  } cases[] = {
      {"reset=1", "reset", "1"},
      {"a=2&reset=1&reset=0", "reset", "1"},
      {"timeout=2m0s", "timeout", "2m0s"},
      {"timeout=1%2E5s", "timeout", "1.5s"},
      {"x=a+b", "x", "a b"},
      {"reset", "reset", ""},
      {"reset=%zz&reset=1", "reset", "1"},
      {"reset=%1", "reset", std::nullopt},
      {"re%73et=1", "reset", "1"},
      {"a;b=1&reset=1", "reset", "1"},
      {"", "reset", std::nullopt},
      {"&&=&", "", ""},
  };
  for (auto& c : cases) EXPECT_EQ(queryValue(c.query, c.key), c.want) << c.query;
}

TEST(ControlQuery, TextThatIsNotUtf8DoesNotStopTheAnswer) {
  // The byte 0xff cannot occur in UTF-8, and the JSON library's dump() throws on it by default. A
  // file name with such a byte may reach lastError, so the line has to come out anyway.
  std::string line = jsonLine({{"lastError", std::string("bad \xff name")}});
  EXPECT_EQ(line.back(), '\n');
  EXPECT_NE(line.find("bad "), std::string::npos);
}

TEST(ControlRouter, Routes) {
  // The router is called directly here, without a socket, so paths, queries and fallbacks are
  // tested apart from the HTTP server.
  fakeStats stats;
  fakeStatus status;
  controlRouter r(&stats, &status, 200ms);
  stats.n = 7;
  // Only the exact value "1" resets. "true" is answered like a plain read, and the counter is
  // still 7 afterwards.
  EXPECT_EQ(r.serve("/stats?reset=true").body, jsonLine({{"net", {{"stat", 7}}}, {"live", true}}));
  EXPECT_EQ(stats.n.load(), 7);
  EXPECT_EQ(r.serve("/stats?reset=1").status, 200);
  EXPECT_EQ(stats.n.load(), 0);
  EXPECT_EQ(r.serve("/status").body, jsonLine(status.status()));
  EXPECT_EQ(r.serve("/status").type, "application/json");
  // The path must match in full. A trailing slash, a longer name, or a route name that stands only
  // in the query all give 404.
  for (const char* t : {"/", "/stats/", "/statusx", "/x?/stats", ""}) {
    auto a = r.serve(t);
    EXPECT_EQ(a.status, 404) << t;
    EXPECT_EQ(a.body, "404 page not found\n");
  }

  // With one change pending that nobody finishes, each drain below runs to its time limit.
  status.set(1);
  auto t0 = std::chrono::steady_clock::now();
  auto a = r.serve("/sync?timeout=1ms");
  // The bound lies under the router's own 200ms limit, so passing it shows that the 1ms from the
  // query was used.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 150ms);
  EXPECT_EQ(status.lastWait(), 1ms);
  EXPECT_NE(a.body.find("\"pending\":1"), std::string::npos);
  // A timeout that is missing, empty or not a duration falls back to the router's limit and does
  // not fail the request.
  for (const char* t : {"/sync", "/sync?timeout=soon", "/sync?timeout="}) {
    r.serve(t);
    EXPECT_EQ(status.lastWait(), 200ms) << t;  // the drain timeout
  }
  // A negative duration becomes zero: the drain looks once and returns what is pending without
  // waiting.
  r.serve("/sync?timeout=-5s");
  EXPECT_EQ(status.lastWait(), 0ns);

  // Without a status source the router still serves /stats, while the two routes that need the
  // source answer as unknown paths.
  controlRouter noStatus(&stats, nullptr, 1s);
  EXPECT_EQ(noStatus.serve("/stats").status, 200);
  EXPECT_EQ(noStatus.serve("/status").status, 404);
  EXPECT_EQ(noStatus.serve("/sync").status, 404);
}

TEST(ControlToken, FreshRandomBytes) {
  EXPECT_EQ(randToken(32).size(), 32u);
  EXPECT_EQ(randToken(0), "");
  // Two draws of 32 random bytes agree with a chance of 1 in 2^256, so this comparison does not
  // fail by accident.
  EXPECT_NE(randToken(32), randToken(32));
}

TEST(ControlToken, OnlyTheExactHeaderMatches) {
  std::string tok(64, 'a');
  EXPECT_TRUE(bearerMatches("Bearer " + tok, tok));
  // Each header is off by one detail: a character missing, added or changed at the end, the scheme
  // in lower case, two spaces, or another scheme. A comparison that stops early or accepts a
  // prefix would let one through.
  for (std::string h : std::vector<std::string>{
           "", "Bearer", "Bearer " + tok.substr(1), "Bearer " + tok + "a", "bearer " + tok,
           "Bearer  " + tok, "Bearer " + tok.substr(0, 63) + "b", "Basic " + tok}) {
    EXPECT_FALSE(bearerMatches(h, tok)) << h;
  }
  // An empty token must match nothing, although this header is exactly "Bearer " followed by that
  // token. Otherwise a token that failed to load would open the endpoint.
  EXPECT_FALSE(bearerMatches("Bearer ", ""));
}

// One raw exchange: sends bytes (optionally closing its side), reads until the server closes
// or wait passes; "" when nothing came back. `sent` is fulfilled once the bytes are on their way.
std::string raw(const std::string& sock, const std::string& bytes, std::chrono::milliseconds wait,
                bool* closed = nullptr, std::promise<void>* sent = nullptr) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  std::snprintf(sa.sun_path, sizeof sa.sun_path, "%s", sock.c_str());
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(fd);
    // The promise is fulfilled on this path too; a test waiting on its future would otherwise hang
    // when the connection fails.
    if (sent) sent->set_value();
    return "connect failed";
  }
  size_t off = 0;
  while (off < bytes.size()) {
    // send() may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a write to a
    // connection the server already closed into an error; without it SIGPIPE would end the whole
    // test process.
    ssize_t n = ::send(fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
    // Leaves only the sending loop. The server may have answered before it gave up, so the reading
    // below still runs.
    if (n <= 0) break;  // the server gave up on us
    off += static_cast<size_t>(n);
  }
  if (sent) sent->set_value();
  std::string out;
  // The wait starts once sending has ended, so the time spent pushing a 10 MB request does not
  // shorten it.
  auto end = std::chrono::steady_clock::now() + wait;
  if (closed) *closed = false;
  while (std::chrono::steady_clock::now() < end) {
    pollfd p{fd, POLLIN, 0};
    // Polls in steps of 50ms so that the deadline is looked at again even when the server stays
    // silent.
    if (::poll(&p, 1, 50) <= 0) continue;
    char buf[4096];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    // An orderly close (0) and a reset (negative) both count as closed. If the time runs out
    // first, closed stays false.
    if (n <= 0) {
      if (closed) *closed = true;
      break;
    }
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

TEST_F(Control, UnixSocketServesAndIsPrivate) {
  auto* e = newEndpoint();
  // An empty address selects the default, control.sock in the cache directory.
  auto addr = listenControl("", dir_, &e->router);
  ASSERT_TRUE(addr.ok()) << addr.err().text();
  std::string sock = dir_ + "/control.sock";
  EXPECT_EQ(*addr, "unix:" + sock);
  struct stat st;
  ASSERT_EQ(lstat(sock.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  auto a = controlGet(*addr, dir_, "/status", 2s);
  ASSERT_TRUE(a.ok()) << a.err().text();
  EXPECT_EQ(a->status, 200);
  EXPECT_EQ(a->body, jsonLine(e->status.status()));
  EXPECT_EQ(controlGet(*addr, dir_, "/nothing", 2s)->status, 404);

  // A stale file where the socket goes is replaced.
  auto* again = newEndpoint();
  auto second = listenControl("unix:" + dir_ + "/other.sock", dir_, &again->router);
  ASSERT_TRUE(second.ok());
  // A plain file already holds the name, and bind() fails on an existing path, so the listener has
  // to clear it first.
  std::ofstream(dir_ + "/stale.sock") << "x";
  auto third = listenControl("unix:" + dir_ + "/stale.sock", dir_, &again->router);
  ASSERT_TRUE(third.ok()) << third.err().text();
  EXPECT_EQ(controlGet(*third, dir_, "/stats", 2s)->status, 200);

  // Another user cannot reach it: not through the private cache directory, and not through a
  // directory everybody may enter either, for the socket itself is the owner's alone.
  std::string open = dir_ + "/open";
  ASSERT_EQ(mkdir(open.c_str(), 0755), 0);
  std::string exposedSock = open + "/control.sock";
  auto exposed = listenControl("unix:" + exposedSock, dir_, &again->router);
  ASSERT_TRUE(exposed.ok());
  // Sends the request as the user nobody. Changing the user needs privileges, and a missing
  // setpriv or curl would also give a nonzero status, which is why a request that succeeds is
  // needed at the end.
  auto asNobody = [](const std::string& path) {
    return sh(
        "setpriv --reuid=nobody --regid=nogroup --clear-groups curl -sS --max-time 5 "
        "--unix-socket " +
        q(path) + " http://localhost/status");
  };
  EXPECT_NE(asNobody(sock).status, 0);
  // Others may now pass through the outer directory, and "open" already lets them in. The socket's
  // own 0600 is the one barrier left for this request.
  ASSERT_EQ(chmod(dir_.c_str(), 0711), 0);
  auto blocked = asNobody(exposedSock);
  EXPECT_NE(blocked.status, 0) << blocked.out;
  // The same request does go through once the socket's own mode allows it.
  ASSERT_EQ(chmod(exposedSock.c_str(), 0666), 0);
  // The control case: only the socket's mode changed since the refusal, so the refusal came from
  // that mode and not from the tools.
  auto allowed = asNobody(exposedSock);
  EXPECT_EQ(allowed.status, 0) << allowed.out;
  ASSERT_EQ(chmod(dir_.c_str(), 0700), 0);
}

TEST_F(Control, LongCacheDirectoryUsesTheShortSocketDirectory) {
  // A Unix socket path has to fit in 108 bytes on Linux. Here 18 bytes of prefix, 100 of name and
  // 13 for "/control.sock" make 131, so the default place cannot be used.
  std::string cache = dir_ + "/" + std::string(100, 'c');
  prepareCacheDir(cache);
  auto want = shortSockPath(cache);
  ASSERT_TRUE(want.ok()) << want.err().text();
  std::string shortDir = want->substr(0, want->size() - std::string("/control.sock").size());
  EXPECT_EQ(shortDir.rfind("/tmp/larkvault-" + std::to_string(getuid()) + "-", 0), 0u) << shortDir;
  // The 13 is a hyphen and a 12-character suffix. For user id 1000 the whole path has 15 + 4 + 13
  // = 32 characters.
  EXPECT_EQ(shortDir.size(),
            std::string("/tmp/larkvault-").size() + std::to_string(getuid()).size() + 13);

  auto* e = newEndpoint();
  auto addr = listenControl("", cache, &e->router);
  ASSERT_TRUE(addr.ok()) << addr.err().text();
  EXPECT_EQ(*addr, "unix:" + *want);
  EXPECT_EQ(controlGet(*addr, cache, "/stats", 2s)->status, 200);
  struct stat st;
  // lstat does not follow links, so a symbolic link planted under this name would not pass as the
  // private directory.
  ASSERT_EQ(lstat(shortDir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // Opened up by someone: refused, and nothing is served from it.
  ASSERT_EQ(chmod(shortDir.c_str(), 0755), 0);
  auto bad = listenControl("", cache, &e->router);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.err().text(), shortDir + " is not a private directory of this user");
  // This directory is outside dir_, so TearDown would leave it behind.
  removeAll(shortDir);
}

TEST_F(Control, TcpNeedsTheHostAndTheToken) {
  auto* e = newEndpoint();
  // Port 0 lets the kernel pick a free port; the returned address carries the real one, which
  // clients need.
  auto addr = listenControl("127.0.0.1:0", dir_, &e->router);
  ASSERT_TRUE(addr.ok()) << addr.err().text();
  ASSERT_EQ(addr->rfind("127.0.0.1:", 0), 0u) << *addr;
  std::string port = addr->substr(10);
  std::string tokenFile = readFile(dir_ + "/control-token");
  ASSERT_EQ(tokenFile.size(), 65u);
  // The first character that is not a hex digit is at index 64, the newline: 64 digits plus one
  // byte make the 65 checked above.
  EXPECT_EQ(tokenFile.find_first_not_of("0123456789abcdef"), 64u);
  EXPECT_EQ(tokenFile.back(), '\n');
  std::string token = tokenFile.substr(0, 64);
  struct stat st;
  ASSERT_EQ(stat((dir_ + "/control-token").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  auto good = controlGet(*addr, dir_, "/status", 2s);
  ASSERT_TRUE(good.ok()) << good.err().text();
  EXPECT_EQ(good->status, 200);

  // curl writes the body to standard error and the status code to standard output. sh() returns
  // both together, so a refusal reads as "bad host\n403". An empty auth sends no Authorization
  // header.
  auto curl = [&](const std::string& host, const std::string& auth) {
    std::string cmd = "curl -s -o /dev/stderr -w '%{http_code}' --max-time 5 ";
    if (!host.empty()) cmd += "-H " + q("Host: " + host) + " ";
    if (!auth.empty()) cmd += "-H " + q("Authorization: " + auth) + " ";
    return sh(cmd + "http://127.0.0.1:" + port + "/status").out;
  };
  std::string right = "Bearer " + token;
  struct {
    std::string host, auth, want;
  } cases[] = {
      {"127.0.0.1:" + port, right, "200"},
      {"localhost:" + port, right, "200"},
      {"[::1]:" + port, right, "200"},
      {"evil.example:" + port, right, "bad host\n403"},
      {"127.0.0.1", right, "bad host\n403"},
      {"127.0.0.1:1", right, "bad host\n403"},
      {"evil.example", "", "bad host\n403"},
      {"127.0.0.1:" + port, "", "missing or wrong token\n401"},
      {"127.0.0.1:" + port, "Bearer " + std::string(64, '0'), "missing or wrong token\n401"},
      {"127.0.0.1:" + port, "Bearer " + token.substr(0, 32), "missing or wrong token\n401"},
      {"127.0.0.1:" + port, right + "00", "missing or wrong token\n401"},
      {"127.0.0.1:" + port, "bearer " + token, "missing or wrong token\n401"},
  };
  for (auto& c : cases) {
    std::string got = curl(c.host, c.auth);
    if (c.want == "200") {
      // The JSON body stands before the code here, so only the last three characters are compared.
      EXPECT_EQ(got.substr(got.size() - 3), "200") << c.host << " " << c.auth;
    } else {
      EXPECT_EQ(got, c.want) << c.host << " " << c.auth;
    }
  }

  // A new start draws a new token; the old one no longer opens anything.
  auto* e2 = newEndpoint();
  // Same directory, so the second start replaces the one token file, and a client that reads it
  // gets the new token.
  auto addr2 = listenControl("127.0.0.1:0", dir_, &e2->router);
  ASSERT_TRUE(addr2.ok());
  EXPECT_NE(readFile(dir_ + "/control-token").substr(0, 64), token);
  EXPECT_EQ(controlGet(*addr2, dir_, "/status", 2s)->status, 200);

  // The port is in use by the listener above, so opening it again must report an error.
  auto taken = listenControl(*addr2, dir_, &e2->router);
  EXPECT_FALSE(taken.ok());
  EXPECT_FALSE(listenControl("no-port-here", dir_, &e2->router).ok());
}

TEST_F(Control, TokenFileThatCannotBeWrittenClosesTheListener) {
  auto* e = newEndpoint();
  ASSERT_EQ(mkdir((dir_ + "/control-token").c_str(), 0700), 0);
  // With an entry inside, the directory can be neither unlinked, nor removed with rmdir, nor
  // replaced by renaming a file over it. Writing the token has to fail, even for root.
  ASSERT_EQ(mkdir((dir_ + "/control-token/x").c_str(), 0700), 0);  // not removable as a file
  auto r = listenControl("127.0.0.1:0", dir_, &e->router);
  EXPECT_FALSE(r.ok());
}

TEST_F(Control, BadRequestsAreAnsweredOrDroppedAndServingGoesOn) {
  auto* e = newEndpoint();
  auto addr = listenControl("", dir_, &e->router);
  ASSERT_TRUE(addr.ok());
  // Drops the "unix:" prefix, five characters, because raw() connects to a bare path.
  std::string sock = addr->substr(5);

  // A request line that never ends holds neither the server nor the next client.
  std::atomic<bool> slowClosed{false};
  std::promise<void> slowSent;
  // Sends half a request line and then waits. For slowClosed to become true the server must hang
  // up on its own within 9 seconds and send nothing back.
  std::thread slow([&] {
    bool closed = false;
    std::string got = raw(sock, "GET /sta", 9s, &closed, &slowSent);
    slowClosed = closed && got.empty();
  });
  slowSent.get_future().wait();  // it is ahead of the next client in the server's queue
  EXPECT_EQ(controlGet(*addr, dir_, "/stats", 2s)->status, 200);

  // With a wantStart the server must answer just that. An empty one marks requests where it may
  // hang up while the client is still sending, so an answer is not certain to arrive.
  struct {
    const char* what;
    std::string bytes;
    std::string wantStart;  // "" when dropping the connection is fine too
  } cases[] = {
      {"garbage", "\x01\x02 nonsense\r\n\r\n", "HTTP/1.1 400"},
      {"bad version", "GET /stats HTTP/9\r\n\r\n", "HTTP/1.1 400"},
      {"no target", "GET  HTTP/1.1\r\n\r\n", "HTTP/1.1 400"},
      {"bad header", "GET /stats HTTP/1.1\r\nHost\r\n\r\n", "HTTP/1.1 400"},
      {"huge header", "GET /stats HTTP/1.1\r\nX: " + std::string(10 << 20, 'a') + "\r\n\r\n", ""},
      {"huge body",
       "POST /stats HTTP/1.1\r\nContent-Length: 10485760\r\n\r\n" + std::string(10 << 20, 'b'), ""},
      {"huge target", "GET /" + std::string(10 << 20, 's') + " HTTP/1.1\r\n\r\n", ""},
      {"bad length", "POST /stats HTTP/1.1\r\nContent-Length: -1\r\n\r\n", "HTTP/1.1 400"},
      {"bad chunk", "POST /stats HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n",
       "HTTP/1.1 400"},
      {"early close", "GET /stats HTTP/1.1\r\n", ""},
  };
  for (auto& c : cases) {
    std::string got = raw(sock, c.bytes, 6s);
    if (!c.wantStart.empty()) {
      EXPECT_EQ(got.substr(0, c.wantStart.size()), c.wantStart)
          << c.what << ": " << got.substr(0, 200);
    } else if (!got.empty()) {
      // If something did come back, it must be a proper HTTP answer and must not be a success.
      EXPECT_EQ(got.substr(0, 9), "HTTP/1.1 ") << c.what;
      EXPECT_EQ(got.find("HTTP/1.1 200"), std::string::npos) << c.what;
    }
    // A good request follows each bad one, so a server that died or got stuck is reported with the
    // case that caused it.
    auto a = controlGet(*addr, dir_, "/stats", 2s);
    ASSERT_TRUE(a.ok()) << c.what << ": " << a.err().text();
    EXPECT_EQ(a->status, 200) << c.what;
  }
  // HTTP/1.0 requires no Host header, and over the Unix socket none is asked for. It also shows
  // that raw() can obtain a 200, so the refusals above are not its doing.
  std::string ok = raw(sock, "GET /stats HTTP/1.0\r\n\r\n", 3s);
  EXPECT_EQ(ok.substr(0, 12), "HTTP/1.1 200") << ok;
  // The join has to come first, since the flag is set when the thread's wait of up to 9 seconds is
  // over.
  slow.join();
  EXPECT_TRUE(slowClosed.load());
}

TEST_F(Control, ManySyncWaitersHoldOnlyThemselves) {
  auto* e = newEndpoint();
  auto addr = listenControl("", dir_, &e->router);
  ASSERT_TRUE(addr.ok());
  e->status.set(3);
  std::vector<std::thread> waiters;
  std::atomic<int> zero{0};
  for (int i = 0; i < 8; i++) {
    waiters.emplace_back([&] {
      // The client allows 25 seconds for a drain of 20, so the server's limit would end the wait
      // before the client's own.
      auto a = controlGet(*addr, dir_, "/sync?timeout=20s", 25s);
      if (a.ok() && a->body.find("\"pending\":0") != std::string::npos) zero++;
    });
  }
  // Holds only if eight drains run at the same moment. A server that handled requests one after
  // another would never reach it, and /status is asked while all of them are still waiting.
  EXPECT_TRUE(e->status.waitDraining(8));
  auto st = controlGet(*addr, dir_, "/status", 2s);
  ASSERT_TRUE(st.ok());
  EXPECT_NE(st->body.find("\"pending\":3"), std::string::npos);
  // One change to zero releases all eight, and each answer shows the state after its drain.
  e->status.set(0);
  for (auto& w : waiters) w.join();
  EXPECT_EQ(zero.load(), 8);
}

TEST_F(Control, ClientErrorsAndTimeLimit) {
  auto none = controlGet("unix:" + dir_ + "/absent.sock", dir_, "/status", 1s);
  ASSERT_FALSE(none.ok());
  EXPECT_NE(none.err().text().find("/absent.sock"), std::string::npos) << none.err().text();
  // The directory holds no token file, so the client fails on that, and the error names the file.
  auto noToken = controlGet("127.0.0.1:1", dir_, "/status", 1s);
  ASSERT_FALSE(noToken.ok());
  EXPECT_NE(noToken.err().text().find("control-token"), std::string::npos);

  auto* e = newEndpoint();
  auto addr = listenControl("", dir_, &e->router);
  ASSERT_TRUE(addr.ok());
  e->status.set(1);
  auto t0 = std::chrono::steady_clock::now();
  // The client's limit of 300ms must cut off an answer that the server would hold for 10 seconds.
  // The 3s bound below leaves room for a slow machine.
  auto slow = controlGet(*addr, dir_, "/sync?timeout=10s", 300ms);
  EXPECT_FALSE(slow.ok());
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
  // Ends the drain that still waits in the server after its client has gone.
  e->status.set(0);
}

TEST_F(Control, StatusFileIsRewrittenOnlyWhenItChangesAndEndsWithTheFinalForm) {
  fakeStatus src;
  std::atomic<bool> live{true};
  std::string path = dir_ + "/status.json";
  // The writer holds pointers to src and live, so both are declared before it and outlive it.
  statusWriter w(&src, path, {"unix:/x.sock", "/mnt", 42, &live});
  EXPECT_TRUE(w.writeNow());
  auto j = nlohmann::json::parse(readFile(path));
  EXPECT_EQ(j["stats"], "unix:/x.sock");
  EXPECT_EQ(j["mount"], "/mnt");
  EXPECT_EQ(j["pid"], 42);
  EXPECT_EQ(j["live"], true);
  EXPECT_EQ(j["pending"], 0);
  EXPECT_FALSE(j.contains("mounted"));
  // Parsing and printing again gives the same bytes only if the file has sorted keys and two-space
  // indentation, because the JSON library keeps object keys sorted.
  EXPECT_EQ(readFile(path), j.dump(2));  // indented, keys in order
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The text goes to a .tmp file that then takes the real name, so a reader does not meet a
  // half-written status. None may be left over.
  EXPECT_NE(stat((path + ".tmp").c_str(), &st), 0);

  EXPECT_FALSE(w.writeNow());  // unchanged
  src.set(2);
  EXPECT_TRUE(w.writeNow());
  EXPECT_EQ(nlohmann::json::parse(readFile(path))["pending"], 2);

  // A round that cannot write is tried again at the next one.
  ASSERT_EQ(mkdir((path + ".tmp").c_str(), 0700), 0);
  src.set(3);
  EXPECT_FALSE(w.writeNow());
  ASSERT_EQ(rmdir((path + ".tmp").c_str()), 0);
  EXPECT_TRUE(w.writeNow());

  // The final form is compact and has just these four keys. Without a stats address, a later -sync
  // does not try to reach a mount that has ended.
  w.writeFinal({1, 10}, "it broke");
  EXPECT_EQ(readFile(path),
            R"({"lastError":"it broke","mounted":false,"pending":1,"pendingBytes":10})");
  src.set(0);
  // The source changed from 3 to 0, yet nothing is written: a late round must not put the live
  // form back over the final one.
  EXPECT_FALSE(w.writeNow());
  EXPECT_EQ(nlohmann::json::parse(readFile(path))["mounted"], false);
}

TEST(ControlProgress, LineAndUnits) {
  // Units go in steps of 1000, so 1234567 bytes read 1.2 MB. A negative rate means unknown and
  // drops the "uploading at" part.
  EXPECT_EQ(syncProgressLine(3, 1234567, -1), "syncing: 3 changes pending (1.2 MB)");
  EXPECT_EQ(syncProgressLine(1, 999, 2500),
            "syncing: 1 change pending (999 B), uploading at 2.5 kB/s");
  EXPECT_EQ(humanBytes(0), "0 B");
  EXPECT_EQ(humanBytes(5e12), "5.0 TB");
}

TEST(ControlPaths, CleanedUnderTheRoot) {
  // A ".." at the root has no effect. In "/a/../../b" the first one cancels "a", the second finds
  // nothing to cancel, and "/b" remains. Spaces and percent signs stay as they are.
  struct {
    const char* in;
    const char* want;
  } cases[] = {{"a/b", "/a/b"},
               {"/a//b/./c/", "/a/b/c"},
               {"../../etc/passwd", "/etc/passwd"},
               {"/a/../../b", "/b"},
               {"", "/"},
               {"/..", "/"},
               {"a b/%x", "/a b/%x"}};
  for (auto& c : cases) EXPECT_EQ(cleanAbs(c.in), c.want) << c.in;
}

TEST_F(Control, CopyToStaysUnderItsRoot) {
  std::string root = dir_ + "/root", src = dir_ + "/src";
  ASSERT_EQ(mkdir(root.c_str(), 0755), 0);
  std::ofstream(src) << "kept bytes";
  // copyTo gives an error or nothing, so false means success. Missing parent directories are
  // created on the way.
  ASSERT_FALSE(copyTo(src, root, "/deep/er/file.txt"));
  EXPECT_EQ(readFile(root + "/deep/er/file.txt"), "kept bytes");
  ASSERT_FALSE(copyTo(src, root, "../../outside.txt"));
  EXPECT_EQ(readFile(root + "/outside.txt"), "kept bytes");

  std::string elsewhere = dir_ + "/elsewhere";
  ASSERT_EQ(mkdir(elsewhere.c_str(), 0755), 0);
  // A link in the middle of the path, and below one as the last part whose target does not exist.
  // Following either would write outside the root.
  ASSERT_EQ(symlink(elsewhere.c_str(), (root + "/link").c_str()), 0);
  EXPECT_TRUE(copyTo(src, root, "/link/file.txt"));
  ASSERT_EQ(symlink((elsewhere + "/target").c_str(), (root + "/filelink").c_str()), 0);
  EXPECT_TRUE(copyTo(src, root, "/filelink"));
  struct stat st;
  // An error alone is not enough: these checks show that nothing was created behind the links
  // before the copy was refused.
  EXPECT_NE(stat((elsewhere + "/file.txt").c_str(), &st), 0);
  EXPECT_NE(stat((elsewhere + "/target").c_str(), &st), 0);
  EXPECT_TRUE(copyTo(dir_ + "/absent", root, "/x"));
  // The root itself names no file to write.
  EXPECT_TRUE(copyTo(src, root, "/"));
}

// The status commands as a second process, against an endpoint of this process.
struct ran {
  int status = -1;
  std::string out, err;
};
// Runs the built program, found through LV_BINARY_DIR, and returns its exit status and both
// streams. Standard error goes to a file of its own because sh() would mix it into the output.
ran runCmd(const std::vector<std::string>& args) {
  std::string bin = std::string(std::getenv("LV_BINARY_DIR")) + "/app/larkvault-mount";
  std::string cmd = q(bin);
  for (auto& a : args) cmd += " " + q(a);
  char errT[] = "/tmp/lvctlerr.XXXXXX";
  int fd = mkstemp(errT);
  ::close(fd);
  auto r = sh(cmd + " 2>" + q(errT));
  ran out{r.status, r.out, readFile(errT)};
  unlink(errT);
  return out;
}

TEST_F(Control, SyncCommandExitsByWhatIsLeft) {
  auto* e = newEndpoint();
  auto addr = listenControl("", dir_, &e->router);
  ASSERT_TRUE(addr.ok());
  // The file says 5 pending, a number the live source is never set to in this test, so the output
  // shows which of the two it came from.
  nlohmann::json file = {{"stats", *addr}, {"journal", "/j"}, {"pending", 5}};
  std::ofstream(dir_ + "/status.json") << file.dump(2);

  e->status.set(2);
  // Exit status 2 means the time ran out with work left; 0 means nothing is pending and 1 that the
  // sync could not be done. The 300ms travels to the drain as the request's timeout.
  auto held = runCmd({"-sync", "-cache", dir_, "-drain-timeout", "300ms"});
  EXPECT_EQ(held.status, 2) << held.err;
  EXPECT_EQ(held.out, jsonLine(e->status.status()));
  EXPECT_EQ(held.err, "");  // not a terminal: no progress line
  EXPECT_EQ(e->status.lastWait(), 300ms);

  std::thread finish([&] {
    // The first command's drain is over and no longer counted, so this waits for the second one.
    // Setting zero earlier would let the command finish without having waited.
    e->status.waitDraining(1);  // the command waits for the drain
    e->status.set(0);
  });
  auto done = runCmd({"-sync", "-status", "-cache", dir_, "-drain-timeout", "30s"});
  finish.join();
  EXPECT_EQ(done.status, 0) << done.err;
  EXPECT_NE(done.out.find("\"pending\":0"), std::string::npos);

  // -status merges the live answer over the file when both name the same journal.
  e->status.set(4);
  auto st = runCmd({"-status", "-cache", dir_});
  EXPECT_EQ(st.status, 0);
  EXPECT_NE(st.out.find("pending        4\n"), std::string::npos) << st.out;
  EXPECT_NE(st.out.find("stats          \"" + *addr + "\"\n"), std::string::npos) << st.out;
  // With another journal name the live answer belongs to a different mount and is ignored. The
  // file's 5 returns, and "uploading", which only the live answer has, is gone.
  e->status.journal("/another");
  st = runCmd({"-status", "-cache", dir_});
  EXPECT_NE(st.out.find("pending        5\n"), std::string::npos) << st.out;
  EXPECT_EQ(st.out.find("uploading"), std::string::npos) << st.out;
  e->status.journal("/j");
  e->status.set(0);

  // Gone away: the sync fails, the status prints the file.
  std::ofstream(dir_ + "/status.json")
      << nlohmann::json{{"stats", "unix:" + dir_ + "/gone.sock"}, {"journal", "/j"}}.dump();
  auto gone = runCmd({"-sync", "-cache", dir_});
  EXPECT_EQ(gone.status, 1);
  EXPECT_NE(gone.err.find("gone.sock"), std::string::npos) << gone.err;
  EXPECT_EQ(runCmd({"-status", "-cache", dir_}).out,
            "journal        \"/j\"\nstats          \"unix:" + dir_ + "/gone.sock\"\n");

  std::ofstream(dir_ + "/status.json") << "not json";
  // A status file that does not parse counts as empty: -sync finds no address and fails, while
  // -status succeeds and prints nothing.
  auto junk = runCmd({"-sync", "-cache", dir_});
  EXPECT_EQ(junk.status, 1);
  EXPECT_EQ(junk.err, "status has no stats address\n");
  auto junkStatus = runCmd({"-status", "-cache", dir_});
  EXPECT_EQ(junkStatus.status, 0);
  EXPECT_EQ(junkStatus.out, "");

  auto never = runCmd({"-sync", "-cache", dir_ + "/never"});
  // A directory without a status file is an error for both commands, unlike the unreadable file
  // above.
  EXPECT_EQ(never.status, 1);
  EXPECT_EQ(never.err.rfind("no status in " + dir_ + "/never: ", 0), 0u) << never.err;
  EXPECT_EQ(runCmd({"-status", "-cache", dir_ + "/never"}).status, 1);
}

TEST_F(Control, SyncCommandDrawsProgressOnATerminalOnly) {
  auto* e = newEndpoint();
  auto addr = listenControl("", dir_, &e->router);
  ASSERT_TRUE(addr.ok());
  std::ofstream(dir_ + "/status.json")
      << nlohmann::json{{"stats", *addr}, {"journal", "/j"}}.dump();
  // At ten bytes per change this gives the "2 changes pending (20 B)" expected below.
  e->status.set(2);
  std::thread finish([&] {
    // The progress line asks /status, then /stats, then draws: the second /stats comes after
    // the first line was drawn.
    e->stats.waitCalls(2);
    e->status.set(0);
  });
  std::string bin = std::string(std::getenv("LV_BINARY_DIR")) + "/app/larkvault-mount";
  // script gives the command a terminal; its standard output and error both land in the file.
  std::string typescript = dir_ + "/typescript";
  // The inner quoting is for the shell that script starts, the outer one passes that whole command
  // as a single argument. With -e, script exits with the command's own status, which is checked
  // below.
  auto r = sh("script -qec " + q(q(bin) + " -sync -cache " + q(dir_)) + " " + q(typescript) +
              " >/dev/null");
  finish.join();
  EXPECT_EQ(r.status, 0) << r.out;
  std::string t = readFile(typescript);
  // The carriage return and the erase sequence overwrite the previous line, so progress stays on
  // one line of the terminal.
  EXPECT_NE(t.find("\r\033[Ksyncing: 2 changes pending (20 B)"), std::string::npos) << t;
  EXPECT_NE(t.find("\r\033[K{\""), std::string::npos) << t;  // the line is cleared first
  EXPECT_NE(t.find("\"pending\":0"), std::string::npos) << t;
}

}  // namespace
}  // namespace lv
