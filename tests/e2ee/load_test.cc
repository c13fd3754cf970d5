/*
 * Runs loadE2EE and reloadE2EE against a drive faked in memory, with no network or mount involved.
 * Each test sets the status and body the fake will answer with, passes host() to the call, and
 * then reads back what was published, which fingerprint was asked for and how many requests were
 * made. The load tests go from no key file, through key files that lead to an error, to an
 * envelope that opens. The reload test starts from a loaded cipher, because a reload is told which
 * cipher the caller was using.
 */
#include "e2ee/load.h"

#include <gtest/gtest.h>

#include <thread>

#include <nlohmann/json.hpp>

#include "base/log.h"
#include "e2ee/device_key.h"
#include "e2ee/envelope.h"

namespace lv {
namespace {

using nlohmann::json;

// A drive that answers the key request from a canned status and body, counting requests.
struct fakeDrive {
  // 0 stands for a transport failure: fetch then returns an Error and no answer at all.
  int status = 200;
  std::string body;
  std::string drive = "main";
  std::atomic<int> fetches{0};
  std::string lastFp;
  std::function<void()> during;  // runs inside each fetch

  // Atomic because the reload test reads and replaces the cipher from two threads.
  std::atomic<std::shared_ptr<const driveCrypt>> crypt;
  std::string keyFile;
  std::mutex reload;

  // The callbacks hold this and the host points at keyFile and reload, so the fake must outlive
  // each host it hands out. Hosts from one fake share a single mutex and cipher, which lets two
  // threads with their own host still contend for the same reload.
  e2eeHost host() {
    e2eeHost h;
    h.fetch = [this](const std::string& fp) -> Result<e2eeAnswer> {
      fetches++;
      lastFp = fp;
      if (during) during();
      if (status == 0) return Error::msg("connection refused");
      return e2eeAnswer{status, body};
    };
    h.chunkPrefix = [this] { return drive; };
    h.current = [this] { return crypt.load(); };
    h.publish = [this](std::shared_ptr<const driveCrypt> c) { crypt.store(std::move(c)); };
    h.keyFile = &keyFile;
    h.reload = &reload;
    return h;
  }
};

std::array<uint8_t, 32> fill(uint8_t b) {
  std::array<uint8_t, 32> a;
  a.fill(b);
  return a;
}

// These three constants are built in the order written, each from the one before, so they must
// stay in this order.
const std::string kKeyFile = e2ee::makeKeyFile(fill(1));
const e2ee::xwingKey kDevice = *e2ee::parseKeyFile(kKeyFile);
const std::string kFp = e2ee::fingerprint(kDevice.pk);

// The envelope is sealed to kDevice for the named drive; the fake calls itself "main", so any
// other name gives an envelope that must not open. The epoch is raw JSON so that null and negative
// values can be sent too.
json answerWithEnvelope(uint8_t driveKeyByte, const std::string& drive, json epoch) {
  auto env = e2ee::sealEnvelope(kDevice.pk, fill(driveKeyByte), drive);
  return {{"enabled", true}, {"epoch", epoch}, {"envelope", e2ee::envelopeJson(*env)}, {"server", nullptr}};
}

TEST(LoadE2EE, WithoutKeyFile) {
  struct Case {
    const char* name;
    int status;
    std::string body;
    std::string err;   // empty: success, plain drive
    bool holdsLog;
  };
  const std::string needKey =
      "this drive is in end-to-end mode: give this device's key file (DRIVE_E2EE_KEY_FILE); "
      "make one with `larkvault-localdrive-keys create -out FILE` and have it approved for the drive";
  // The status 500 row also pins the trimming: "  \n oops \n" is reported as just "oops".
  for (const Case& c : std::vector<Case>{
           {"404 means plain", 404, "not found", "", false},
           {"not enabled", 200, R"({"enabled":false,"epoch":0,"envelope":null,"server":null})", "", false},
           {"empty object", 200, "{}", "", false},
           {"server holds", 200, R"({"enabled":true,"epoch":3,"envelope":null,"server":{"holds":true}})", "", true},
           {"enabled alone", 200, R"({"enabled":true,"epoch":3,"envelope":null,"server":{"holds":false}})", needKey, false},
           {"enabled, no server", 200, R"({"enabled":true})", needKey, false},
           {"other status", 500, "  \n oops \n", "e2ee: drive answered 500: oops", false},
           {"not json", 200, "<html>", "e2ee: decoding the drive's answer: not JSON", false},
           {"bad type", 200, R"({"enabled":"yes"})", "e2ee: decoding the drive's answer: \"enabled\" is not a boolean", false},
           {"transport", 0, "", "connection refused", false},
       }) {
    SCOPED_TRACE(c.name);
    fakeDrive d;
    d.status = c.status;
    d.body = c.body;
    LogCapture logs;
    Error e = loadE2EE(d.host(), std::nullopt);
    EXPECT_EQ(e.text(), c.err);
    EXPECT_EQ(d.crypt.load(), nullptr);
    EXPECT_EQ(d.lastFp, "") << "no key file: empty fingerprint";
    EXPECT_EQ(logs.count("encrypted drive: the server holds a copy of its key; without a key file this mount sends "
                         "plain requests"),
              c.holdsLog ? 1 : 0);

    // A caller that asks is told instead, and nothing is logged.
    bool keyless = false;
    e2eeHost h = d.host();
    h.keylessEncrypted = &keyless;
    EXPECT_EQ(loadE2EE(h, std::nullopt).text(), c.err);
    EXPECT_EQ(keyless, c.holdsLog);
    EXPECT_EQ(d.crypt.load(), nullptr);
    // The capture spans both loads, so a count of 1 is the first load's line; a second line from
    // the asking caller would make it 2.
    EXPECT_EQ(logs.countContaining("the server holds a copy of its key"), c.holdsLog ? 1 : 0);
  }
}

TEST(LoadE2EE, WithKeyFile) {
  const std::string notApproved =
      "e2ee: this device isn't approved for the drive yet (link code " + e2ee::linkCode(kFp) +
      "); where the drive key is kept, run `larkvault-localdrive-keys approve -state DIR -drive main -device FILE` "
      "with this device's key file, or the public key `larkvault-localdrive-keys show -key FILE` prints";
  struct Case {
    const char* name;
    int status;
    std::string body;
    std::string err;
  };
  // 300 bytes go in and 200 are expected in the message, so a long error page cannot flood it.
  std::string long300(300, 'x');
  for (const Case& c : std::vector<Case>{
           {"404 is an error with a key file", 404, "no such thing", "e2ee: drive answered 404: no such thing"},
           {"long answer is cut", 403, long300, "e2ee: drive answered 403: " + std::string(200, 'x')},
           {"not encrypted", 200, R"({"enabled":false})", "e2ee: a key file was given, but this drive isn't encrypted"},
           {"not approved", 200, R"({"enabled":true,"epoch":2,"envelope":null,"server":{"holds":true}})", notApproved},
           {"envelope for another drive", 200, answerWithEnvelope(7, "other", 2).dump(),
            "e2ee: this device can't open the drive key (envelope for another key, or tampered)"},
           {"bad envelope", 200, R"({"enabled":true,"envelope":{"v":1,"alg":"nope"}})", "e2ee: unknown envelope format"},
       }) {
    SCOPED_TRACE(c.name);
    fakeDrive d;
    d.status = c.status;
    d.body = c.body;
    EXPECT_EQ(loadE2EE(d.host(), kKeyFile).text(), c.err);
    // A failed load leaves nothing behind: neither a cipher nor the key file's text is stored in
    // the host.
    EXPECT_EQ(d.crypt.load(), nullptr);
    EXPECT_EQ(d.lastFp, kFp);
    EXPECT_EQ(d.keyFile, "");
  }

  fakeDrive d;
  EXPECT_EQ(loadE2EE(d.host(), std::string("{\"v\":2}")).text(), "e2ee: not a larkVault key file");
  EXPECT_EQ(d.fetches, 0) << "a bad key file stops before asking the drive";
}

TEST(LoadE2EE, OpensTheEnvelope) {
  // A usable epoch is kept, 5 staying 5, while 0, -3 and null all become 1.
  for (auto [epoch, want] : std::vector<std::pair<json, int64_t>>{{json(5), 5}, {json(0), 1}, {json(-3), 1}, {json(nullptr), 1}}) {
    fakeDrive d;
    d.body = answerWithEnvelope(7, "main", epoch).dump();
    Error e = loadE2EE(d.host(), kKeyFile);
    ASSERT_FALSE(e) << e.text();
    auto c = d.crypt.load();
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->epoch, want);
    EXPECT_EQ(d.keyFile, kKeyFile);
    // Ciphers can't be compared directly, so both encrypt the same name; this works because
    // encName gives equal output for equal keys and names.
    auto expect = *newDriveCrypt(fill(7));
    EXPECT_EQ(c->encName("x"), expect->encName("x")) << "the cipher is built from the opened drive key";
  }
}

TEST(ReloadE2EE, ReplacesTheCipherOnce) {
  fakeDrive d;
  d.body = answerWithEnvelope(7, "main", 1).dump();
  ASSERT_FALSE(loadE2EE(d.host(), kKeyFile));
  auto old = d.crypt.load();
  d.body = answerWithEnvelope(8, "main", 2).dump();
  // The first load already made one request; clearing the count leaves only those of the reloads.
  d.fetches = 0;

  // Both requests met the refusal with the same cipher; they overlap inside the reload.
  std::atomic<int> entered{0};
  // The yield only makes an overlap likelier. The checks below must hold in either order.
  d.during = [&] {
    entered++;
    std::this_thread::yield();
  };
  LogCapture logs;
  // Both threads pass the cipher they were refused with. The one that comes second must succeed
  // without a fetch, since the cipher in use is no longer old.
  std::thread a([&] { EXPECT_FALSE(reloadE2EE(d.host(), old)); });
  std::thread b([&] { EXPECT_FALSE(reloadE2EE(d.host(), old)); });
  a.join();
  b.join();
  EXPECT_EQ(d.fetches, 1) << "one envelope request";
  auto now = d.crypt.load();
  ASSERT_NE(now, old);
  EXPECT_EQ(now->epoch, 2);
  EXPECT_EQ(now->encName("x"), (*newDriveCrypt(fill(8)))->encName("x"));
  EXPECT_EQ(logs.count("e2ee: the drive was re-keyed; now using key 2"), 1);

  // A failed reload keeps the cipher in use and says why.
  d.status = 503;
  d.body = "busy";
  // Passes now, the cipher in use, so this reload has to ask the drive and meets the 503.
  EXPECT_EQ(reloadE2EE(d.host(), now).text(), "e2ee: drive answered 503: busy");
  // Compares pointers: the very same cipher object must remain, not an equal one built again.
  EXPECT_EQ(d.crypt.load(), now);
  EXPECT_EQ(logs.count("e2ee: opening the new drive key: e2ee: drive answered 503: busy"), 1);
}

}  // namespace
}  // namespace lv
