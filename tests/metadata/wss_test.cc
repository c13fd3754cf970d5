// The change feed over wss:// through a TLS front, trusting the front's certificate through
// SSL_CERT_FILE, and refusing it when the trust store does not hold it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "base/log.h"
#include "drive/api.h"
#include "metadata/fs.h"
#include "tests/metadata/fakes.h"
#include "tests/testing/tls_front.h"
#include "tests/testing/localdrive_fixture.h"

namespace lv {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::eventually;
using testing::LocalDrive;

// Members are destroyed in reverse order of declaration, so fs goes before the api it points to,
// and the front and the drive service outlast both.
class Wss : public ::testing::Test {
 protected:
  void SetUp() override {
    svc = std::make_unique<LocalDrive>();
    ASSERT_FALSE(svc->start()) << "local drive service";
    Error e = front.start(svc->port());
    ASSERT_FALSE(e) << e.text();
  }
  void TearDown() override {
    // The FS goes first, so its feed is down before the variable naming the trust file is removed.
    fs.reset();
    unsetenv("SSL_CERT_FILE");
  }
  void mount(const std::string& base) {
    api = std::make_unique<API>(base, svc->key(), "main", "0123456789abcdef",
                                std::make_unique<HttpClient>(HttpOptions::normal()), &cnt);
    // Waits of 1 ms growing to at most 20 ms let a test reach repeated reconnects quickly.
    fsTimings t;
    t.reconnectUnit = 1ms;
    t.reconnectMax = 20ms;
    fs = std::make_unique<FS>(api.get(), &cnt, fsOptions{200000, t, {}});
    fs->startWatch();
  }

  LogCapture logs;
  Counters cnt;
  std::unique_ptr<LocalDrive> svc;
  testing::TlsFront front;
  std::unique_ptr<API> api;
  std::unique_ptr<FS> fs;
};

TEST_F(Wss, FeedConnectsAndDeliversEvents) {
  setenv("SSL_CERT_FILE", front.certFile().c_str(), 1);
  for (std::string host : {"127.0.0.1", "localhost"}) {
    SCOPED_TRACE(host);
    std::string base = front.baseUrl();
    base.replace(base.find("127.0.0.1"), 9, host);
    mount(base);
    ASSERT_TRUE(eventually([&] { return fs->live.load(); }));
    {
      // An installed listing of "/" gives the event something to drop. The mkdir below goes
      // straight to the service, so the FS can learn of it only through the feed.
      std::lock_guard lk(fs->mu);
      fs->installLocked("/", {});
    }
    auto a = svc->op("POST", "batch", {},
                     LocalDrive::batchBody(json::array({{{"op", "mkdir"}, {"path", "/d" + host}, {"mode", 493}}})));
    ASSERT_EQ(a.status, 200);
    ASSERT_TRUE(eventually([&] {
      std::lock_guard lk(fs->mu);
      return fs->dirs.count("/") == 0;
    }));
    // The next mount() replaces api before fs, so the FS that still points to the old API must be
    // gone by then.
    fs.reset();
  }
}

TEST_F(Wss, UntrustedCertificateIsRefused) {
  // An existing file with no certificates makes a trust store that holds nothing.
  std::string empty = ::testing::TempDir() + "/no-trust.pem";
  std::ofstream(empty).close();
  setenv("SSL_CERT_FILE", empty.c_str(), 1);
  mount(front.baseUrl());
  // Waiting for the second reconnect means a failed attempt has been handled before the flags are
  // read.
  ASSERT_TRUE(eventually([&] { return logs.countContaining("reconnect 2") >= 1; }));
  EXPECT_FALSE(fs->live);
  EXPECT_TRUE(fs->offline);
  EXPECT_GE(logs.countContaining("change feed down (tls: certificate verify failed"), 1)
      << ::testing::PrintToString(logs.lines());
  std::filesystem::remove(empty);
}

}  // namespace
}  // namespace lv
