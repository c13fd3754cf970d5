// loadE2EE and reloadE2EE through the drive client against the local drive service, with the
// keys tool approving and re-keying.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/log.h"
#include "base/rand.h"
#include "drive/api.h"
#include "e2ee/api_keys.h"
#include "e2ee/codec.h"
#include "e2ee/device_key.h"
#include "e2ee/envelope.h"
#include "tests/testing/localdrive_fixture.h"
#include "tools/e2ee-keys/keys_tool.h"

namespace lv {
namespace {

using nlohmann::json;
using testing::Fault;
using testing::LocalDrive;

// Sends requests unchanged, so the frame's re-key handling can be watched on its own.
class passThroughOps final : public cryptOps {
 public:
  int64_t epoch(const driveCrypt& c) const override { return c.epoch; }
  // Copies the query and body as they came, so the service sees clear paths. An absent body stays
  // absent instead of turning into an empty one, and no answer translator is set here.
  Result<TranslatedRequest> request(const driveCrypt&, const std::function<std::string()>&, std::string_view,
                                    std::string_view, const Query& q,
                                    std::optional<std::string_view> body) const override {
    TranslatedRequest t;
    t.query = q;
    if (body) t.body = std::string(*body);
    return t;
  }
  // Hands over to the real reloadE2EE, so a refused request still fetches and opens a real
  // envelope; only the translation is left out.
  Error reload(API& api, const std::shared_ptr<const driveCrypt>& old) const override {
    return reloadE2EE(api, old);
  }
};

// Each test gets its own local drive service, a client for drive "main" and a new device key in a
// randomly named temporary directory. approve() keeps its drive state in that directory too, so a
// later rekey or loadState has to name the same "state" path to work on the same drive key.
class ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The result tests true on failure, hence ASSERT_FALSE. The service must be up before the
    // client below is built from its address and key.
    ASSERT_FALSE(svc.start()) << "local drive service";
    api = std::make_unique<API>(svc.baseUrl(), svc.key(), "main", "00112233aabbccdd",
                                std::make_unique<HttpClient>(HttpOptions::normal()), &cnt);
    stateDir = std::filesystem::temp_directory_path() / ("e2ee-keys-" + randHex(6));
    std::filesystem::create_directories(stateDir);
    keyPath = (stateDir / "device.key").string();
    auto fp = e2eekeys::createKeyFile(keyPath);
    ASSERT_TRUE(fp.ok()) << fp.err().text();
    // The local result hides the member of the same name, so the copy needs `this->`.
    this->fp = *fp;
    std::ifstream in(keyPath);
    // loadE2EE takes the contents of the key file and the keys tool takes its path, so the fixture
    // holds both.
    keyFile.assign(std::istreambuf_iterator<char>(in), {});
  }
  void TearDown() override { std::filesystem::remove_all(stateDir); }

  Result<e2eekeys::Outcome> approve(const std::string& drive = "main") {
    return e2eekeys::approve((stateDir / "state").string(), drive, *e2eekeys::publicKeyOf(keyPath), std::nullopt,
                             e2eekeys::httpAdmin(svc.baseUrl()));
  }

  LocalDrive svc;
  // Declared before api, which is given its address: members are destroyed in reverse order, so
  // the client goes before the counters and the service.
  Counters cnt;
  std::unique_ptr<API> api;
  std::filesystem::path stateDir;
  std::string keyPath, keyFile, fp;
};

TEST_F(ServiceTest, PlainDriveWithoutKeyFile) {
  EXPECT_EQ(loadE2EE(*api, std::nullopt).text(), "");
  EXPECT_EQ(api->crypt.load(), nullptr);

  // A service that answers 404 ENOENT to the e2ee operation counts as a plain drive: no error and
  // no cipher.
  Fault notFound;
  notFound.op = "e2ee";
  notFound.status = 404;
  notFound.errnoName = "ENOENT";
  ASSERT_FALSE(svc.setFault(notFound));
  EXPECT_EQ(loadE2EE(*api, std::nullopt).text(), "");
  EXPECT_EQ(api->crypt.load(), nullptr);
}

// Without a key file, server_holds decides. When true, loading succeeds with no cipher and logs
// one line; when false, the same call is an error that tells the user which file to give.
TEST_F(ServiceTest, EncryptedDriveWithoutKeyFile) {
  ASSERT_FALSE(svc.setE2ee("main", {{"enabled", true}, {"epoch", 1}, {"server_holds", true}}));
  LogCapture logs;
  EXPECT_EQ(loadE2EE(*api, std::nullopt).text(), "");
  EXPECT_EQ(api->crypt.load(), nullptr);
  EXPECT_EQ(logs.countContaining("encrypted drive: the server holds a copy of its key"), 1);

  ASSERT_FALSE(svc.setE2ee("main", {{"enabled", true}, {"epoch", 1}, {"server_holds", false}}));
  EXPECT_EQ(loadE2EE(*api, std::nullopt).text(),
            "this drive is in end-to-end mode: give this device's key file (DRIVE_E2EE_KEY_FILE); make one with "
            "`larkvault-localdrive-keys create -out FILE` and have it approved for the drive");
}

// A key file for a plain drive is refused rather than ignored. The second half turns encryption on
// without any envelope, so the device counts as unapproved, and the message carries the link code
// derived from its fingerprint.
TEST_F(ServiceTest, KeyFileOnPlainOrUnapproved) {
  EXPECT_EQ(loadE2EE(*api, keyFile).text(), "e2ee: a key file was given, but this drive isn't encrypted");
  ASSERT_FALSE(svc.setE2ee("main", {{"enabled", true}, {"epoch", 1}}));
  EXPECT_EQ(loadE2EE(*api, keyFile).text(),
            "e2ee: this device isn't approved for the drive yet (link code " + e2ee::linkCode(fp) +
                "); where the drive key is kept, run `larkvault-localdrive-keys approve -state DIR -drive main "
                "-device FILE` with this device's key file, or the public key `larkvault-localdrive-keys show -key "
                "FILE` prints");
  EXPECT_EQ(api->crypt.load(), nullptr);
}

TEST_F(ServiceTest, ApprovedDeviceOpensTheEnvelope) {
  auto o = approve();
  ASSERT_TRUE(o.ok()) << o.err().text();
  Error e = loadE2EE(*api, keyFile);
  ASSERT_FALSE(e) << e.text();
  auto c = api->crypt.load();
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->epoch, 1);
  EXPECT_EQ(api->keyFile, keyFile);
  auto last = svc.requests();
  ASSERT_TRUE(last.ok());
  EXPECT_NE((*last)["lastByOp"]["e2ee"].dump().find(fp), std::string::npos) << "asked with the fingerprint";

  // The same envelope moved onto another drive does not open there.
  auto other = std::make_unique<API>(svc.baseUrl(), svc.key(), "other", "00112233aabbccdd",
                                     std::make_unique<HttpClient>(HttpOptions::normal()), &cnt);
  auto settings = e2eekeys::settingsFor(*e2eekeys::loadState((stateDir / "state").string(), "main"));
  ASSERT_TRUE(settings.ok());
  ASSERT_FALSE(svc.setE2ee("other", *settings));
  EXPECT_EQ(loadE2EE(*other, keyFile).text(),
            "e2ee: this device can't open the drive key (envelope for another key, or tampered)");
}

TEST_F(ServiceTest, ConcurrentRekeyRefusalsReloadOnce) {
  ASSERT_TRUE(approve().ok());
  ASSERT_FALSE(loadE2EE(*api, keyFile));
  auto old = api->crypt.load();
  passThroughOps ops;
  api->e2ee = &ops;

  // The service moves to key 2 while the client still holds the cipher of key 1, so its next
  // request goes out with an outdated number. The empty third argument leaves no device out.
  auto r = e2eekeys::rekey((stateDir / "state").string(), "main", "", std::nullopt, e2eekeys::httpAdmin(svc.baseUrl()));
  ASSERT_TRUE(r.ok()) << r.err().text();
  EXPECT_EQ(r->epoch, 2);
  // Both requests are in the service with the old key number before either is refused.
  Fault slow;
  // The two delays are used up by the first attempt of each thread; the repeats run at full speed.
  // Were one thread refused and reloaded before the other sent its request, the other would
  // already use key 2, and the stat count below would be 3 instead of 4.
  slow.op = "stat";
  slow.count = 2;
  slow.delayMs = 300;
  ASSERT_FALSE(svc.setFault(slow));
  // Forgets the envelope request made by loadE2EE above, so the counts below cover the two threads
  // alone.
  ASSERT_FALSE(svc.resetRequests());

  LogCapture logs;
  Answer a1, a2;
  std::thread t1([&] { a1 = api->callOn(false, "GET", "stat", {{"path", {"/"}}}); });
  std::thread t2([&] { a2 = api->callOn(false, "GET", "stat", {{"path", {"/"}}}); });
  t1.join();
  t2.join();
  EXPECT_FALSE(a1.err) << a1.err.text();
  EXPECT_FALSE(a2.err) << a2.err.text();
  EXPECT_EQ(svc.requestCount("e2ee"), 1) << "one envelope request";
  EXPECT_EQ(svc.requestCount("stat"), 4) << "each refused once, then repeated";
  auto now = api->crypt.load();
  ASSERT_NE(now, old);
  EXPECT_EQ(now->epoch, 2);
  EXPECT_EQ(logs.count("e2ee: the drive was re-keyed; now using key 2"), 1);
}

TEST_F(ServiceTest, RekeyRemovingTheDeviceLeavesTheOldCipher) {
  ASSERT_TRUE(approve().ok());
  ASSERT_FALSE(loadE2EE(*api, keyFile));
  auto old = api->crypt.load();
  // The link code names this device as the one to leave out of the new key's envelopes.
  auto r = e2eekeys::rekey((stateDir / "state").string(), "main", e2ee::linkCode(fp), std::nullopt,
                           e2eekeys::httpAdmin(svc.baseUrl()));
  ASSERT_TRUE(r.ok()) << r.err().text();
  LogCapture logs;
  EXPECT_NE(reloadE2EE(*api, old).text().find("isn't approved"), std::string::npos);
  // The same pointer as before: a reload that fails must neither clear nor replace the cipher in
  // use.
  EXPECT_EQ(api->crypt.load(), old);
  EXPECT_EQ(logs.countContaining("e2ee: opening the new drive key: "), 1);
}

}  // namespace
}  // namespace lv
