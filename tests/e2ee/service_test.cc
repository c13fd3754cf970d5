// loadE2EE and reloadE2EE through the drive client against the local drive service, with the
// keys tool approving and re-keying.
#include <gtest/gtest.h>

#include <algorithm>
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
#include "e2ee/drive_crypt.h"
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
  // The number is read from the cipher passed in, not from whatever `api->crypt` holds by then, so
  // a request prepared under key 1 is still labelled 1 after another thread has switched to key 2.
  int64_t epoch(const driveCrypt& c) const override { return c.epoch; }
  // Query and body go out as given; the cipher, the callback and both string views are ignored. An
  // absent body stays absent, which is not the same as an empty one.
  Result<TranslatedRequest> request(const driveCrypt&, const std::function<std::string()>&, std::string_view,
                                    std::string_view, const Query& q,
                                    std::optional<std::string_view> body) const override {
    TranslatedRequest t;
    t.query = q;
    if (body) t.body = std::string(*body);
    return t;
  }
  // This is the real reload, not a stub. The old cipher is passed along because two calls refused
  // together both arrive here with it, and only one of them may fetch the envelope.
  Error reload(API& api, const std::shared_ptr<const driveCrypt>& old) const override {
    return reloadE2EE(api, old);
  }
};

// Every test starts with its own service, an unencrypted drive, and a device key that nobody has
// approved yet. Tests that need a cipher call `approve()` first and `loadE2EE` after it; in the
// other order the load is refused.
class ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // An `Error` tests true when something failed, so ASSERT_FALSE here and on the calls below
    // means "succeeded".
    ASSERT_FALSE(svc.start()) << "local drive service";
    api = std::make_unique<API>(svc.baseUrl(), svc.key(), "main", "00112233aabbccdd",
                                std::make_unique<HttpClient>(HttpOptions::normal()), &cnt);
    stateDir = std::filesystem::temp_directory_path() / ("e2ee-keys-" + randHex(6));
    std::filesystem::create_directories(stateDir);
    keyPath = (stateDir / "device.key").string();
    auto fp = e2eekeys::createKeyFile(keyPath);
    ASSERT_TRUE(fp.ok()) << fp.err().text();
    // The local `fp` is the result of creating the file and hides the member, hence `this->`.
    this->fp = *fp;
    std::ifstream in(keyPath);
    // `keyFile` is the text of the file, which `loadE2EE` takes, while `keyPath` is what the keys
    // tool is given. Mixing up the two strings would still compile.
    keyFile.assign(std::istreambuf_iterator<char>(in), {});
  }
  // gtest runs this after a failed ASSERT too, so key and state files don't pile up in the temp
  // directory.
  void TearDown() override { std::filesystem::remove_all(stateDir); }

  // The first approval also turns encryption on, with key number 1. The state directory is the
  // same one the tests give to `rekey`, which has to find the current drive key there.
  Result<e2eekeys::Outcome> approve(const std::string& drive = "main") {
    return e2eekeys::approve((stateDir / "state").string(), drive, *e2eekeys::publicKeyOf(keyPath), std::nullopt,
                             e2eekeys::httpAdmin(svc.baseUrl()));
  }

  // Declaration order matters: `api` holds a pointer to `cnt` and talks to `svc`, so it comes
  // after both and is destroyed before them.
  LocalDrive svc;
  Counters cnt;
  std::unique_ptr<API> api;
  std::filesystem::path stateDir;
  std::string keyPath, keyFile, fp;
};

TEST_F(ServiceTest, PlainDriveWithoutKeyFile) {
  EXPECT_EQ(loadE2EE(*api, std::nullopt).text(), "");
  EXPECT_EQ(api->crypt.load(), nullptr);

  // A service that answers the e2ee request with 404 and ENOENT counts as having a plain drive: no
  // error, and no cipher.
  Fault notFound;
  notFound.op = "e2ee";
  notFound.status = 404;
  notFound.errnoName = "ENOENT";
  ASSERT_FALSE(svc.setFault(notFound));
  EXPECT_EQ(loadE2EE(*api, std::nullopt).text(), "");
  EXPECT_EQ(api->crypt.load(), nullptr);
}

TEST_F(ServiceTest, EncryptedDriveWithoutKeyFile) {
  // Without a key file the outcome hangs on `server_holds`. When true, loading succeeds without a
  // cipher and leaves one log line; when false, it is an error that tells the user how to make a
  // key.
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

TEST_F(ServiceTest, KeyFileOnPlainOrUnapproved) {
  // A key file on a plain drive is refused rather than ignored. This check has to come before
  // `setE2ee` turns encryption on.
  EXPECT_EQ(loadE2EE(*api, keyFile).text(), "e2ee: a key file was given, but this drive isn't encrypted");
  // These settings carry no envelope for this device, so the error shows its link code, computed
  // from the fingerprint, for the user to compare.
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
  // `reloadE2EE` takes no key file argument, so the text given here has to stay on the client for
  // later re-keys.
  EXPECT_EQ(api->keyFile, keyFile);
  auto last = svc.requests();
  ASSERT_TRUE(last.ok());
  EXPECT_NE((*last)["lastByOp"]["e2ee"].dump().find(fp), std::string::npos) << "asked with the fingerprint";

  // The same envelope moved onto another drive does not open there.
  auto other = std::make_unique<API>(svc.baseUrl(), svc.key(), "other", "00112233aabbccdd",
                                     std::make_unique<HttpClient>(HttpOptions::normal()), &cnt);
  // Device key and envelope are the same as for "main"; only the drive name differs. The failure
  // below therefore shows that an envelope is bound to its drive.
  auto settings = e2eekeys::settingsFor(*e2eekeys::loadState((stateDir / "state").string(), "main"));
  ASSERT_TRUE(settings.ok());
  ASSERT_FALSE(svc.setE2ee("other", *settings));
  EXPECT_EQ(loadE2EE(*other, keyFile).text(),
            "e2ee: this device can't open the drive key (envelope for another key, or tampered)");
}

TEST_F(ServiceTest, ConcurrentRekeyRefusalsReloadOnce) {
  ASSERT_TRUE(approve().ok());
  ASSERT_FALSE(loadE2EE(*api, keyFile));
  // Holding this pointer keeps the old cipher alive, so the new one can't get the same address and
  // the comparison at the end is sound.
  auto old = api->crypt.load();
  passThroughOps ops;
  // `api` keeps a bare pointer to this local, so requests may run only while `ops` is in scope;
  // both threads are joined well before that ends.
  api->e2ee = &ops;

  // Nothing tells the client about the re-key. It goes on sending key number 1 until the service
  // refuses it.
  auto r = e2eekeys::rekey((stateDir / "state").string(), "main", "", std::nullopt, e2eekeys::httpAdmin(svc.baseUrl()));
  ASSERT_TRUE(r.ok()) << r.err().text();
  EXPECT_EQ(r->epoch, 2);
  // Both requests are in the service with the old key number before either is refused.
  Fault slow;
  slow.op = "stat";
  slow.count = 2;
  slow.delayMs = 300;
  ASSERT_FALSE(svc.setFault(slow));
  // Clears the counts from the setup, as the first `loadE2EE` also made an e2ee request.
  ASSERT_FALSE(svc.resetRequests());

  LogCapture logs;
  Answer a1, a2;
  std::thread t1([&] { a1 = api->callOn(false, "GET", "stat", {{"path", {"/"}}}); });
  std::thread t2([&] { a2 = api->callOn(false, "GET", "stat", {{"path", {"/"}}}); });
  t1.join();
  t2.join();
  EXPECT_FALSE(a1.err) << a1.err.text();
  EXPECT_FALSE(a2.err) << a2.err.text();
  // The call that comes second to the reload must find key 2 already in place and use it instead
  // of asking again.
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
  // The third argument is the link code of the device to remove; the empty string in the test
  // above removes none.
  auto r = e2eekeys::rekey((stateDir / "state").string(), "main", e2ee::linkCode(fp), std::nullopt,
                           e2eekeys::httpAdmin(svc.baseUrl()));
  ASSERT_TRUE(r.ok()) << r.err().text();
  LogCapture logs;
  EXPECT_NE(reloadE2EE(*api, old).text().find("isn't approved"), std::string::npos);
  // A null cipher is how a plain drive looks to the client, so a failed reload must leave the old
  // one in place rather than clear it.
  EXPECT_EQ(api->crypt.load(), old);
  EXPECT_EQ(logs.countContaining("e2ee: opening the new drive key: "), 1);
}

// A re-key stopped part way, as a kill would stop it, leaves the drive whole under the old key;
// the next runs take up the same new key where the last stopped, and after the switch names,
// inline and chunked contents and link targets read back under it, and nothing opens under the
// old key.
TEST_F(ServiceTest, AReKeyStoppedPartWayResumesAndMovesEverything) {
  ASSERT_TRUE(approve().ok());
  ASSERT_FALSE(loadE2EE(*api, keyFile));
  auto old = api->crypt.load();
  std::vector<std::string> pieces = {std::string(3000, 'x'), "second piece", std::string(70000, 'z')};
  json chunks = json::array();
  int64_t total = 0;
  for (const auto& p : pieces) {
    auto put = api->callOn(true, "PUT", "chunk", {}, p);
    ASSERT_TRUE(put.ok()) << put.err.text();
    // The commit lists its chunks as pairs of key and size, in content order. The sizes 3000, 12
    // and 70000 add up to 73012, which is sent as the file's size.
    chunks.push_back({json::parse(put.body)["key"], p.size()});
    total += static_cast<int64_t>(p.size());
  }
  // Parents come before their children. The `len` of 11 is the byte count of "inline text". With
  // the symlink made next, the drive has five entries: d, e, a, big and l.
  json items = json::array({{{"op", "mkdir"}, {"path", "/d"}},
                            {{"op", "mkdir"}, {"path", "/d/e"}},
                            {{"op", "commit"}, {"path", "/d/a"}, {"f", {{"len", 11}}}},
                            {{"op", "commit"}, {"path", "/d/e/big"}, {"f", {{"size", total}, {"chunks", chunks}}}}});
  auto b = api->callOn(false, "POST", "batch", {}, LocalDrive::batchBody(items, "inline text"));
  ASSERT_TRUE(b.ok()) << b.err.text();
  ASSERT_TRUE(api->callOn(false, "POST", "symlink", {{"path", {"/d/l"}}, {"target", {"../target/x"}}}).ok());
  // Reads through whatever cipher the client holds at the time, so the same check serves before
  // and after the switch. Failures turn into text or missing bytes, which makes the comparison
  // fail and show what went wrong.
  auto readBack = [&] {
    std::map<std::string, std::string> got;
    for (const char* p : {"/d/a", "/d/l"}) {
      auto r = api->callOn(false, "GET", "read", {{"path", {p}}});
      got[p] = r.ok() ? r.body : "error: " + r.err.text();
    }
    auto m = api->meta("GET", "stat", {{"path", {"/d/e/big"}}});
    std::string big;
    if (m.ok()) {
      for (const auto& c : m->Chunks) big += api->callOn(true, "GET", "chunk", {{"k", {c.Key}}}).body;
    }
    got["/d/e/big"] = big;
    return got;
  };
  const std::map<std::string, std::string> want = {
      {"/d/a", "inline text"}, {"/d/l", "../target/x"}, {"/d/e/big", pieces[0] + pieces[1] + pieces[2]}};
  ASSERT_EQ(readBack(), want);

  const std::string dir = (stateDir / "state").string();
  e2eekeys::RekeyOptions o;
  std::vector<std::string> lines;
  o.progress = [&](const std::string& l) { lines.push_back(l); };
  for (int64_t limit : {1, 1}) {  // each run stores one more piece before it stops
    o.stopAfter = limit;
    auto r = e2eekeys::rekey(dir, "main", o, e2eekeys::httpAdmin(svc.baseUrl()));
    ASSERT_FALSE(r.ok()) << r->message;
    EXPECT_NE(r.err().text().find("stopped after the step limit"), std::string::npos) << r.err().text();
    EXPECT_NE(r.err().text().find("run the same command again to go on with key 2"), std::string::npos);
    EXPECT_EQ(readBack(), want) << "the drive still reads whole under the old key";
    EXPECT_EQ(api->crypt.load(), old);
  }
  auto st = e2eekeys::loadState(dir, "main");
  ASSERT_TRUE(st.ok() && st->next) << "the new key is kept while the move is under way";
  const auto nextKey = st->next->key;
  // Approving has to wait until the move is finished, even for a device that is already approved.
  auto approval = approve();
  ASSERT_FALSE(approval.ok()) << "an approval now would hand out envelopes of the old key";
  EXPECT_NE(approval.err().text().find("a re-key of drive \"main\" to key 2 is under way"), std::string::npos)
      << approval.err().text();
  o.stopAfter = -1;
  // Lines from the stopped runs would otherwise come first and hide the "resuming" line checked
  // below.
  lines.clear();
  auto r = e2eekeys::rekey(dir, "main", o, e2eekeys::httpAdmin(svc.baseUrl()));
  ASSERT_TRUE(r.ok()) << r.err().text();
  EXPECT_EQ(r->epoch, 2);
  EXPECT_NE(r->message.find("5 entries moved"), std::string::npos) << r->message;
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.front(), "resuming the move to key 2 of drive \"main\"");
  EXPECT_EQ(lines.back(), "entries 5/5");
  st = e2eekeys::loadState(dir, "main");
  ASSERT_TRUE(st.ok());
  EXPECT_FALSE(st->next);
  // The stopped runs already stored pieces under this key. Had the last run drawn a fresh key,
  // those pieces could not be opened with it.
  EXPECT_EQ(st->key, nextKey) << "the key the stopped runs started with";

  ASSERT_FALSE(reloadE2EE(*api, old));
  ASSERT_EQ(api->crypt.load()->epoch, 2);
  EXPECT_EQ(readBack(), want);
  // What the service holds: every name under the new key, none left under the old one, and
  // no marker.
  auto raw = svc.request("GET", "/_admin/e2ee/main/entries");
  ASSERT_EQ(raw.status, 200) << raw.body;
  int named = 0;
  const json entries = raw.json()["entries"];
  for (const auto& e : entries) {
    const std::string name = e["name"];
    // An entry with an empty name has nothing to decrypt and is left out of the count of five.
    if (name.empty()) continue;
    named++;
    // Both checks are needed: the name must fail under the old key and open under the new one.
    EXPECT_FALSE(old->decName(name).ok()) << name;
    EXPECT_TRUE(api->crypt.load()->decName(name).ok()) << name;
  }
  EXPECT_EQ(named, 5);
  EXPECT_EQ(svc.request("GET", "/_admin/e2ee/main/chunk?probe=1&h=" + std::string(64, '0')).status, 404);
}

// What no key the tool holds opens (left by a tool that never moved entries) stays as it is
// through a re-key, or goes with -drop-unreadable; the rest moves either way.
TEST_F(ServiceTest, EntriesNoKeyOpensAreKeptOrRemoved) {
  ASSERT_TRUE(approve().ok());
  ASSERT_FALSE(loadE2EE(*api, keyFile));
  ASSERT_TRUE(api->callOn(false, "POST", "symlink", {{"path", {"/readable"}}, {"target", {"t"}}}).ok());
  std::array<uint8_t, 32> lost{};
  lost.fill(7);
  auto foreign = newDriveCrypt(lost);
  ASSERT_TRUE(foreign.ok());
  (*foreign)->epoch = 1;
  auto mine = api->crypt.load();
  // With the foreign cipher swapped in, the link's name and target are encrypted under a key the
  // tool never sees. The service accepts it because the key number, 1, matches the drive's. The
  // real cipher must go back before anything else is read.
  api->crypt.store(*foreign);
  ASSERT_TRUE(api->callOn(false, "POST", "symlink", {{"path", {"/lost"}}, {"target", {"t"}}}).ok());
  api->crypt.store(mine);
  auto names = [&] {
    std::vector<std::string> out;
    const json entries = svc.request("GET", "/_admin/e2ee/main/entries").json()["entries"];
    for (const auto& e : entries) out.push_back(e["name"]);
    return out;
  };
  // Encrypting the same name with the same key gives the same text, so the stored name can be
  // worked out here and looked for in the raw listing.
  const std::string lostName = (*foreign)->encName("lost");
  // The order matters: the first pass keeps the unreadable entry, so the second still has one to
  // remove.
  for (bool drop : {false, true}) {
    e2eekeys::RekeyOptions o;
    o.dropUnreadable = drop;
    auto r = e2eekeys::rekey((stateDir / "state").string(), "main", o, e2eekeys::httpAdmin(svc.baseUrl()));
    ASSERT_TRUE(r.ok()) << r.err().text();
    EXPECT_NE(r->message.find(drop ? "1 removed" : "1 left as they were"), std::string::npos) << r->message;
    auto now = names();
    EXPECT_EQ(std::count(now.begin(), now.end(), lostName), drop ? 0 : 1);
    // Each pass is a full re-key and leaves the client one key behind, so it must reload before it
    // can read the surviving link.
    ASSERT_FALSE(reloadE2EE(*api, api->crypt.load()));
    EXPECT_EQ(api->callOn(false, "GET", "read", {{"path", {"/readable"}}}).body, "t");
  }
}

}  // namespace
}  // namespace lv
