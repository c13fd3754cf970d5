// An encrypted drive used for real: larkvault-mount processes with approved device keys on the
// local drive service, the keys tool approving, revoking and re-keying, and a look at what the
// service stored. Needs root and /dev/fuse.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <random>
#include <thread>
#include <unordered_set>

#include <nlohmann/json.hpp>

#include "base/base64.h"
#include "base/rand.h"
#include "e2ee/device_key.h"
#include "e2ee/drive_crypt.h"
#include "tests/e2ee/e2ee_mounts.h"
#include "tests/e2ee/forge.h"
#include "tools/e2ee-keys/keys_tool.h"

namespace lv {
namespace {

using e2eetest::mountProc;
using e2eetest::slurp;
using fsopstest::q;
using fsopstest::sh;
using nlohmann::json;

// Replaces what the file held. The temporary stream is closed at the end of the statement, so on a
// mount the file's close has been through by the time this returns.
void spit(const std::string& path, const std::string& b) {
  std::ofstream(path, std::ios::binary).write(b.data(), static_cast<std::streamsize>(b.size()));
}

// True once f holds, polled for up to ten seconds: the other device learns of changes through
// the feed.
bool eventually(const std::function<bool()>& f) {
  for (int i = 0; i < 500; i++) {
    if (f()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// Printable text no other file holds, so any 17 bytes of it found elsewhere are a leak.
std::string text(std::mt19937_64& rng, size_t n) {
  // 64 characters, so the remainder below picks them evenly; the - 1 leaves out the terminating
  // zero byte. A run of 17 carries 17 * 6 = 102 random bits, which is why a match elsewhere can't
  // be chance.
  static const char kAlpha[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789 \n";
  std::string s(n, ' ');
  for (auto& c : s) c = kAlpha[rng() % (sizeof kAlpha - 1)];
  return s;
}

// Gives each test its own directory holding a drive service's clients: two device keys, the tool's
// state, and a mount point and cache for each mount. A test approves keys with the tool, starts
// mounts by key and name, and compares what they show with what the service has on disk. Approval
// has to come before a mount is expected to start.
class EncryptedMountTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skipping leaves before dir is set, yet TearDown still runs, which is why it checks for an
    // empty dir.
    if (!fsopstest::fuseUsable()) GTEST_SKIP() << "needs root and /dev/fuse";
    dir = (std::filesystem::temp_directory_path() / ("lv-e2ee-" + randHex(5))).string();
    std::filesystem::create_directories(dir);
    testing::LocalDriveOptions o;
    o.keys = {"helper-key", "mount-key"};
    svc = std::make_unique<testing::LocalDrive>(o);
    ASSERT_FALSE(svc->start());
    tool = std::make_unique<e2eetest::keysTool>(e2eetest::keysTool{*svc, dir});
    keyA = dir + "/a.key";
    keyB = dir + "/b.key";
    ASSERT_TRUE(tool->create(keyA));
    ASSERT_TRUE(tool->create(keyB));
  }
  void TearDown() override {
    // The order matters: the mounts go before the service they talk to, and the directory goes
    // last because the mount points lie inside it. Removing it under a live mount would delete
    // files through the mount.
    mounts.clear();
    svc.reset();
    if (!dir.empty()) std::filesystem::remove_all(dir);
  }
  void approve(const std::string& key) {
    auto r = tool->approve(key);
    ASSERT_EQ(r.status, 0) << r.out;
  }
  // Creates the mount without starting it. The name picks the mount point and the cache, so an
  // unused name means an empty cache and content that must come from the drive. The returned
  // reference stays good when more mounts are added, because the vector holds pointers and moves
  // just those.
  mountProc& mount(const std::string& key, const std::string& name) {
    mounts.push_back(std::make_unique<mountProc>(*svc, dir + "/mnt-" + name, dir + "/cache-" + name, key));
    return *mounts.back();
  }
  // The drive key as the tool keeps it, for building what another key holder could send.
  std::shared_ptr<driveCrypt> driveKey(std::vector<uint8_t>* raw = nullptr) {
    // The state for "main" exists once the tool has approved a device, so approve must be called
    // first. raw, when given, receives the key bytes as well, which forging a name needs.
    auto st = e2eekeys::loadState(dir + "/state", "main");
    EXPECT_TRUE(st.ok());
    std::vector<uint8_t> k(st->key.begin(), st->key.end());
    if (raw) *raw = k;
    auto c = newDriveCrypt(k);
    EXPECT_TRUE(c.ok());
    return *c;
  }
  // The service files envelopes under this fingerprint, so tests use it to ask for one, to plant
  // one, and to name the device a re-key drops.
  std::string fingerprintOf(const std::string& keyFile) {
    auto k = e2ee::parseKeyFile(slurp(keyFile));
    EXPECT_TRUE(k.ok());
    return e2ee::fingerprint(k->pk);
  }

  std::string dir, keyA, keyB;
  std::unique_ptr<testing::LocalDrive> svc;
  std::unique_ptr<e2eetest::keysTool> tool;
  std::vector<std::unique_ptr<mountProc>> mounts;
};

// Builds a tree in src, copies it through a mount, and makes the same changes on both sides, so
// that src remains the expected result. The tree is compared through the writing mount and again
// through one with an empty cache. Last, the service's files are searched for names, link targets
// and pieces of content.
TEST_F(EncryptedMountTest, ATreeRoundTripsAndTheServiceHoldsNothingReadable) {
  approve(keyA);
  std::mt19937_64 rng(42);
  const std::string src = dir + "/src";
  const std::vector<std::string> dirs = {"alpha-secret-folder", "alpha-secret-folder/beta-hidden-folder",
                                         "gamma-private-folder"};
  struct file {
    std::string rel;
    size_t size;
  };
  // 65536 and 65537 bytes lie on either side of one size limit, and (5 << 20) + 77 = 5242957 is
  // well past it with an uneven tail. The empty file has no content to seal, and must still come
  // back.
  const std::vector<file> files = {
      {"delta-confidential-note.txt", 300},
      {"alpha-secret-folder/epsilon-ledger.csv", 4000},
      {"alpha-secret-folder/beta-hidden-folder/zeta-inline-max.bin", 65536},
      {"alpha-secret-folder/beta-hidden-folder/eta-just-chunked.bin", 65537},
      {"gamma-private-folder/theta-big-archive.dat", (5 << 20) + 77},
      {"gamma-private-folder/iota-empty-file", 0},
  };
  // The second target doesn't exist on this machine. That is fine for a symlink, and it shows that
  // the target is carried as text and not resolved.
  const std::vector<std::pair<std::string, std::string>> links = {
      {"kappa-shortcut-link", "alpha-secret-folder/epsilon-ledger.csv"},
      {"gamma-private-folder/lambda-far-link", "/srv/omicron-link-destination/elsewhere"},
  };
  std::vector<std::string> contents;
  for (auto& d : dirs) std::filesystem::create_directories(src + "/" + d);
  for (auto& f : files) {
    contents.push_back(text(rng, f.size));
    spit(src + "/" + f.rel, contents.back());
  }
  for (auto& [rel, target] : links) std::filesystem::create_symlink(target, src + "/" + rel);

  mountProc& m = mount(keyA, "a");
  ASSERT_TRUE(m.start()) << m.log();
  EXPECT_NE(m.log().find("encrypted drive: names and contents are encrypted on this device"), std::string::npos);
  // The trailing "/." copies what is in src and not src itself, and -a keeps symlinks as links.
  auto cp = sh("cp -a " + q(src + "/.") + " " + q(m.dir()));
  ASSERT_EQ(cp.status, 0) << cp.out;
  // A rename, an edit in place and a removal go through the translation too.
  ASSERT_EQ(sh("mv " + q(m.dir() + "/delta-confidential-note.txt") + " " + q(m.dir() + "/mu-renamed-note.txt")).status, 0);
  ASSERT_EQ(sh("mv " + q(src + "/delta-confidential-note.txt") + " " + q(src + "/mu-renamed-note.txt")).status, 0);
  ASSERT_EQ(sh("printf appended-tail-xyz >> " + q(m.dir() + "/alpha-secret-folder/epsilon-ledger.csv")).status, 0);
  ASSERT_EQ(sh("printf appended-tail-xyz >> " + q(src + "/alpha-secret-folder/epsilon-ledger.csv")).status, 0);
  // src never gets this file, so the comparison below also fails if the removal did not take
  // effect.
  spit(m.dir() + "/nu-removed-soon", "removed content, never to be seen again");
  ASSERT_EQ(::unlink((m.dir() + "/nu-removed-soon").c_str()), 0);
  // Without --no-dereference diff would follow the links, and the one with the missing target
  // would count as a difference.
  auto same = sh("diff -r --no-dereference " + q(src) + " " + q(m.dir()));
  EXPECT_EQ(same.status, 0) << same.out.substr(0, 2000);
  EXPECT_EQ(m.stop(), 0);

  // A fresh mount with an empty cache reads it all back from the drive.
  mountProc& v = mount(keyA, "view");
  ASSERT_TRUE(v.start()) << v.log();
  auto back = sh("diff -r --no-dereference " + q(src) + " " + q(v.dir()));
  EXPECT_EQ(back.status, 0) << back.out.substr(0, 2000);
  EXPECT_EQ(sh("readlink " + q(v.dir() + "/gamma-private-folder/lambda-far-link")).out,
            "/srv/omicron-link-destination/elsewhere\n");
  struct stat st{};
  // The mount must report the plain length, 5242957, and not the length of the sealed data the
  // service holds.
  ASSERT_EQ(::lstat((v.dir() + "/gamma-private-folder/theta-big-archive.dat").c_str(), &st), 0);
  EXPECT_EQ(st.st_size, (5 << 20) + 77);
  EXPECT_EQ(v.stop(), 0);

  // Nothing readable in what the service stored.
  auto stored = e2eetest::serviceFiles(svc->dataDir());
  // With no files to scan, the searches below would pass without having looked at anything.
  ASSERT_FALSE(stored.empty());
  std::vector<std::string> names = {"removed content"};
  // The last component is enough: a whole path stored in the clear would contain it too.
  for (auto& d : dirs) names.push_back(std::filesystem::path(d).filename().string());
  for (auto& f : files) names.push_back(std::filesystem::path(f.rel).filename().string());
  for (auto& [rel, target] : links) {
    names.push_back(std::filesystem::path(rel).filename().string());
    names.push_back(target);
  }
  // Shorter pieces than the full names, so a leak of part of a name or target is found as well.
  names.push_back("mu-renamed-note");
  names.push_back("omicron-link-destination");
  names.push_back("appended-tail-xyz");
  for (auto& [path, bytes] : stored) {
    for (auto& n : names) {
      EXPECT_EQ(bytes.find(n), std::string::npos) << "\"" << n << "\" in the clear in " << path;
    }
  }
  // Every 17-byte window of every content, looked up among the windows of the stored files.
  constexpr size_t kW = 17;
  // The set keeps hashes instead of copies of the windows. Two different windows may share a hash,
  // so a hit is just a candidate and is confirmed by a real search further down.
  auto h = [](std::string_view w) { return std::hash<std::string_view>{}(w); };
  std::unordered_set<size_t> windows;
  for (auto& [path, bytes] : stored) {
    // Written as a sum because the sizes are unsigned: for a 16-byte file 0 + 17 <= 16 is false
    // and the loop is skipped, while 16 - 17 would wrap to a huge number.
    for (size_t i = 0; i + kW <= bytes.size(); i++) windows.insert(h(std::string_view(bytes).substr(i, kW)));
  }
  int leaks = 0;
  for (auto& c : contents) {
    // Stops starting new windows once five leaks are reported, since one file in the clear would
    // otherwise fail at nearly every offset.
    for (size_t i = 0; i + kW <= c.size() && leaks < 5; i++) {
      std::string_view w = std::string_view(c).substr(i, kW);
      if (!windows.count(h(w))) continue;
      for (auto& [path, bytes] : stored) {
        if (bytes.find(w) != std::string::npos) {
          ADD_FAILURE() << "content bytes at " << i << " in the clear in " << path;
          leaks++;
        }
      }
    }
  }
  EXPECT_EQ(leaks, 0);
}

TEST_F(EncryptedMountTest, DevicesWithoutTheKeyDoNotMountAndSendNothing) {
  // Not approved.
  ASSERT_FALSE(svc->setE2ee("main", {{"enabled", true}, {"epoch", 1}}));
  // The counts read at the end of the test begin here, after the drive has been put in end-to-end
  // mode.
  ASSERT_FALSE(svc->resetRequests());
  // The code comes from the device's own public key, so the message must name this device and not
  // just any.
  const std::string code = e2ee::linkCode(fingerprintOf(keyA));
  {
    mountProc& m = mount(keyA, "unapproved");
    EXPECT_FALSE(m.start());
    EXPECT_EQ(m.exited(), 1);
    EXPECT_NE(m.log().find("e2ee: this device isn't approved for the drive yet (link code " + code +
                           "); where the drive key is kept, run `larkvault-localdrive-keys approve -state DIR -drive "
                           "main -device FILE`"),
              std::string::npos)
        << m.log();
  }
  // Approved, then revoked by a re-key that leaves it out.
  approve(keyA);
  // Both devices are approved first, so the re-key below takes access away from one that had it,
  // unlike the device above that never did.
  approve(keyB);
  auto r = tool->rekey(fingerprintOf(keyB));
  ASSERT_EQ(r.status, 0) << r.out;
  {
    mountProc& m = mount(keyB, "revoked");
    EXPECT_FALSE(m.start());
    EXPECT_EQ(m.exited(), 1);
    EXPECT_NE(m.log().find("e2ee: this device isn't approved for the drive yet"), std::string::npos) << m.log();
  }
  // An envelope made for the same device on another drive, handed out for this one.
  auto other = tool->run("approve -state " + q(dir + "/other-state") + " -drive other -device " + q(keyB) +
                         " -url " + q(svc->baseUrl()));
  ASSERT_EQ(other.status, 0) << other.out;
  auto otherSettings = svc->request("GET", "/api/e2ee?fp=" + fingerprintOf(keyB) + "&drive=other");
  json env = otherSettings.json()["envelope"];
  ASSERT_TRUE(env.is_object()) << otherSettings.body;
  // The envelope is filed under this device's own fingerprint and sealed to its own key. The drive
  // it was made for is the one thing that doesn't fit, so the refusal shows that the envelope is
  // bound to the drive's name.
  ASSERT_FALSE(svc->setE2ee("main", {{"enabled", true}, {"epoch", 1}, {"envelopes", {{fingerprintOf(keyB), env}}}}));
  {
    mountProc& m = mount(keyB, "wrongdrive");
    EXPECT_FALSE(m.start());
    EXPECT_EQ(m.exited(), 1);
    EXPECT_NE(m.log().find("e2ee: this device can't open the drive key (envelope for another key, or tampered)"),
              std::string::npos)
        << m.log();
  }
  // No key file at all.
  {
    mountProc& m = mount("", "nokey");
    EXPECT_FALSE(m.start());
    EXPECT_NE(m.log().find("this drive is in end-to-end mode: give this device's key file (DRIVE_E2EE_KEY_FILE)"),
              std::string::npos)
        << m.log();
  }
  // The loop accepts a short list of ops and fails on all others, so a write or a listing sent
  // before the mount gave up would show here.
  auto seen = svc->requests();
  ASSERT_TRUE(seen.ok());
  for (auto& [op, n] : (*seen)["counts"].items()) {
    // "stat" is the start's check of the root, which names nothing of the drive's.
    EXPECT_TRUE(op == "e2ee" || op == "me" || op == "size" || op == "stat")
        << op << " sent by a mount that never started";
  }
}

// A drive other than the key's own: the mount learns that drive's settings and usage, not those
// of the key's drive, and without a key file nothing reaches it in the clear.
TEST_F(EncryptedMountTest, ANamedDriveIsMountedWithItsOwnSettings) {
  auto approveEnc = [&](const std::string& extra) {
    auto r = tool->run("approve -state " + q(dir + "/state") + " -drive enc -device " + q(keyA) + " -url " +
                       q(svc->baseUrl()) + extra);
    ASSERT_EQ(r.status, 0) << r.out;
  };
  approveEnc("");
  const std::vector<std::string> onEnc = {"-drive", "enc"};
  {
    mountProc& m = mount("", "nokey");
    EXPECT_FALSE(m.start(onEnc));
    EXPECT_EQ(m.exited(), 1);
    EXPECT_NE(m.log().find("this drive is in end-to-end mode: give this device's key file (DRIVE_E2EE_KEY_FILE)"),
              std::string::npos)
        << m.log();
  }
  std::mt19937_64 rng(11);
  const std::string src = dir + "/src";
  std::filesystem::create_directories(src + "/rho-secret-folder");
  const std::string small = text(rng, 700), big = text(rng, 400000);
  spit(src + "/rho-secret-folder/sigma-small-note", small);
  spit(src + "/tau-large-ledger", big);
  mountProc& a = mount(keyA, "a");
  ASSERT_TRUE(a.start(onEnc)) << a.log();
  EXPECT_NE(a.log().find("encrypted drive: names and contents are encrypted on this device"), std::string::npos)
      << a.log();
  auto tar = sh("tar -C " + q(src) + " -cf - . | tar -C " + q(a.dir()) + " -xf -");
  ASSERT_EQ(tar.status, 0) << tar.out;
  EXPECT_EQ(a.stop(), 0);

  ASSERT_FALSE(svc->setQuota("enc", int64_t(1) << 30));
  mountProc& v = mount(keyA, "view");
  ASSERT_TRUE(v.start(onEnc)) << v.log();
  auto same = sh("diff -r " + q(src) + " " + q(v.dir()));
  EXPECT_EQ(same.status, 0) << same.out.substr(0, 2000);
  // The first statfs starts the usage fetch; a later one shows its answer.
  uint64_t used = 0;
  for (int i = 0; i < 200 && used < big.size() / 4096; i++) {
    struct statvfs sv{};
    ASSERT_EQ(::statvfs(v.dir().c_str(), &sv), 0);
    used = sv.f_blocks - sv.f_bfree;
    if (used < big.size() / 4096) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_GE(used, big.size() / 4096) << "blocks used on the drive that is mounted";
  EXPECT_EQ(v.stop(), 0);

  // The service keeps a key copy, but it refuses clear writes and a close would answer before
  // that refusal: a mount without a key file does not start, in either mode.
  approveEnc(" -server-holds=true");
  for (const char* mode : {"-writeback=false", "-writeback=true"}) {
    SCOPED_TRACE(mode);
    mountProc& n = mount("", std::string("plain") + mode);
    if (n.start({mode, "-drive", "enc"})) {
      EXPECT_NE(::mkdir((n.dir() + "/chi-clear-folder").c_str(), 0755), 0);
      sh("printf upsilon-clear-content > " + q(n.dir() + "/phi-clear-name"));
      n.stop();
      ADD_FAILURE() << "mounted an encrypted drive without its key";
    } else {
      EXPECT_NE(n.log().find("drive enc is encrypted and this mount has no key to write to it: give this "
                             "device's key file (DRIVE_E2EE_KEY_FILE)"),
                std::string::npos)
          << n.log();
    }
  }

  for (auto& [path, bytes] : e2eetest::serviceFiles(svc->dataDir())) {
    for (const std::string& clear : {std::string("rho-secret"), std::string("sigma-small"), std::string("tau-large"),
                                     std::string("phi-clear"), std::string("upsilon-clear"), std::string("chi-clear"),
                                     small.substr(100, 40), big.substr(5000, 40)}) {
      EXPECT_EQ(bytes.find(clear), std::string::npos) << "\"" << clear << "\" in the clear in " << path;
    }
  }
}

// What the service, or a careless device that has the key, could answer: refused and never cached.
TEST_F(EncryptedMountTest, AnswersThatDoNotHoldUpAreRefused) {
  // An honest mount first writes a folder with three files, and the service's data is then spoiled
  // in three ways: altered pieces, content under a wrong hash, and names that no file system
  // should accept. A second mount with an empty cache must refuse each of these and still read
  // what was left alone.
  approve(keyA);
  std::vector<uint8_t> raw;
  auto c = driveKey(&raw);
  mountProc& w = mount(keyA, "writer");
  ASSERT_TRUE(w.start()) << w.log();
  ASSERT_EQ(::mkdir((w.dir() + "/mal").c_str(), 0755), 0);
  std::mt19937_64 rng(7);
  // big is large enough to be stored as separate pieces, which are altered below. small and other
  // stay inline, so altering each stored piece doesn't touch them.
  const std::string big = text(rng, 300000), small = text(rng, 500), other = text(rng, 400);
  spit(w.dir() + "/mal/big", big);
  spit(w.dir() + "/mal/fine", small);
  spit(w.dir() + "/mal/other", other);
  EXPECT_EQ(w.stop(), 0);

  // A sealed piece changed on the service's disk.
  int flipped = 0;
  for (auto& e : std::filesystem::recursive_directory_iterator(svc->dataDir() + "/chunks")) {
    if (!e.is_regular_file()) continue;
    // Opening for both reading and writing keeps the existing bytes; opening for writing alone
    // would empty the file.
    std::fstream f(e.path(), std::ios::in | std::ios::out | std::ios::binary);
    f.seekg(100);
    const char was = static_cast<char>(f.get());
    // The read moved the position to 101, so it is set back to 100 to overwrite the same byte. A
    // stream also needs a seek between reading and writing.
    f.seekp(100);
    // Inverting all bits always gives a different byte, for example 0x41 becomes 0xbe. Writing a
    // fixed value could match what was there and change nothing.
    f.put(static_cast<char>(~was));
    flipped++;
  }
  // If no piece was found, the read of big below would succeed and the failure would point at the
  // wrong place.
  ASSERT_GT(flipped, 0);
  // Inline content whose hash names another file's content.
  const std::string swapped = c->encPath("/mal/swapped");
  // Sealed properly with the drive's own key, so it opens without an error. The mismatch shows
  // only when the opened bytes are compared with the hash, which is that of the file "other".
  std::string sealed = c->sealContent("the swapped file's own bytes");
  auto items = json::array({{{"op", "commit"},
                             {"path", swapped},
                             {"mtime", 1700000000000},
                             {"mode", 0644},
                             {"f", {{"len", sealed.size()}, {"hash", c->encHash(e2ee::sha256hex(other))}}}}});
  // Names a key holder could seal and this client never would.
  for (const std::string& bad : {std::string(".."), std::string("a/b"), std::string(260, 'x')}) {
    // The folder part is encrypted in the usual way so that the entry lands in /mal. The last part
    // is made from the raw key by forgeName.
    const std::string p = c->encPath("/mal") + "/" + e2eetest::forgeName(raw, *c, bad);
    items.push_back({{"op", "mkdir"}, {"path", p}, {"mode", 0755}});
  }
  auto a = svc->op("POST", "batch", {}, testing::LocalDrive::batchBody(items, sealed), "main", {{"x-e2ee", "1"}});
  ASSERT_EQ(a.status, 200) << a.body;
  const json results = a.json()["results"];
  // The service has to take all of it: it sees sealed names and hashes it can't check, so the
  // refusals below are the reading mount's own work.
  for (auto& res : results) EXPECT_EQ(res.value("status", 0), 200) << res.dump();

  mountProc& v = mount(keyA, "reader");
  ASSERT_TRUE(v.start()) << v.log();
  auto ls = sh("ls -a " + q(v.dir() + "/mal"));
  // "swapped" is listed because its name is sound; it is the content that fails, when read.
  EXPECT_EQ(ls.out, ".\n..\nbig\nfine\nother\nswapped\n") << "entries with forged names are left out";
  // The file's bytes go to /dev/null, which leaves just cat's error message in the captured
  // output.
  auto catBig = sh("cat " + q(v.dir() + "/mal/big") + " > /dev/null");
  EXPECT_NE(catBig.status, 0) << "a tampered piece reads as an error";
  EXPECT_NE(catBig.out.find("Input/output error"), std::string::npos) << catBig.out;
  auto catSwapped = sh("cat " + q(v.dir() + "/mal/swapped"));
  EXPECT_NE(catSwapped.status, 0) << catSwapped.out;
  // An error isn't enough: no part of the mismatched content may reach the reader before it.
  EXPECT_EQ(catSwapped.out.find("own bytes"), std::string::npos);
  EXPECT_EQ(slurp(v.dir() + "/mal/fine"), small) << "other files stay readable";
  EXPECT_EQ(v.stop(), 0);
  EXPECT_NE(v.log().find("e2ee: content failed authentication"), std::string::npos) << v.log();
  // Nothing refused reached the content cache.
  for (auto& e : std::filesystem::recursive_directory_iterator(dir + "/cache-reader/content")) {
    if (!e.is_regular_file()) continue;
    const std::string held = slurp(e.path().string());
    EXPECT_EQ(held.find("own bytes"), std::string::npos) << e.path();
    EXPECT_EQ(big.find(held.substr(0, 64)), std::string::npos) << "a piece of the tampered file cached: " << e.path();
  }
}

// Sealed pieces swapped on the service's disk open with the drive key, yet are not the pieces
// their keys name: read in order or at random, the hash checked while they arrive refuses them.
TEST_F(EncryptedMountTest, APieceSealedSoundlyButForAnotherKeyIsRefused) {
  approve(keyA);
  mountProc& w = mount(keyA, "writer");
  ASSERT_TRUE(w.start()) << w.log();
  std::mt19937_64 rng(11);
  const std::string one = text(rng, 300000), two = text(rng, 300000);
  spit(w.dir() + "/one", one);
  spit(w.dir() + "/two", two);
  EXPECT_EQ(w.stop(), 0);

  std::vector<std::filesystem::path> pieces;
  for (auto& e : std::filesystem::recursive_directory_iterator(svc->dataDir() + "/chunks")) {
    if (e.is_regular_file()) pieces.push_back(e.path());
  }
  ASSERT_EQ(pieces.size(), 2u);
  const std::string first = slurp(pieces[0].string());
  spit(pieces[0].string(), slurp(pieces[1].string()));
  spit(pieces[1].string(), first);

  mountProc& v = mount(keyA, "reader");
  ASSERT_TRUE(v.start()) << v.log();
  struct Case {
    const char* what;
    std::string cmd;
  } cases[] = {
      {"in order", "cat " + q(v.dir() + "/one") + " > /dev/null"},
      {"at random", "dd if=" + q(v.dir() + "/two") + " bs=4096 skip=30 count=1 status=none > /dev/null"},
  };
  for (const Case& k : cases) {
    auto r = sh(k.cmd);
    EXPECT_NE(r.status, 0) << k.what;
    EXPECT_NE(r.out.find("Input/output error"), std::string::npos) << k.what << ": " << r.out;
  }
  EXPECT_EQ(v.stop(), 0);
  EXPECT_NE(v.log().find("does not match its hash"), std::string::npos) << v.log();
  for (auto& e : std::filesystem::recursive_directory_iterator(dir + "/cache-reader/content")) {
    if (!e.is_regular_file()) continue;
    const std::string held = slurp(e.path().string());
    if (held.size() < 64) continue;
    EXPECT_EQ(one.find(held.substr(0, 64)), std::string::npos) << "cached: " << e.path();
    EXPECT_EQ(two.find(held.substr(0, 64)), std::string::npos) << "cached: " << e.path();
  }
}

TEST_F(EncryptedMountTest, ASecondDeviceFollowsChangesThroughTheFeed) {
  approve(keyA);
  approve(keyB);
  mountProc& a = mount(keyA, "a");
  mountProc& b = mount(keyB, "b");
  ASSERT_TRUE(a.start()) << a.log();
  ASSERT_TRUE(b.start()) << b.log();
  ASSERT_EQ(::mkdir((a.dir() + "/shared").c_str(), 0755), 0);
  // b lists the folder first, so only the feed can tell it what changes.
  EXPECT_TRUE(eventually([&] { return sh("ls " + q(b.dir() + "/shared")).status == 0; }));
  EXPECT_EQ(sh("ls " + q(b.dir() + "/shared")).out, "");
  spit(a.dir() + "/shared/one", "written by a");
  EXPECT_TRUE(eventually([&] { return slurp(b.dir() + "/shared/one") == "written by a"; }));
  ASSERT_EQ(::rename((a.dir() + "/shared/one").c_str(), (a.dir() + "/shared/two").c_str()), 0);
  EXPECT_TRUE(eventually([&] { return sh("ls " + q(b.dir() + "/shared")).out == "two\n"; }));
  spit(b.dir() + "/shared/three", "written by b");
  EXPECT_TRUE(eventually([&] { return slurp(a.dir() + "/shared/three") == "written by b"; }));
  EXPECT_EQ(a.stop(), 0);
  EXPECT_EQ(b.stop(), 0);
}

// The tool re-keys while saves wait on the service: each lands under the new key, and both
// devices follow the new key and read what was saved.
TEST_F(EncryptedMountTest, AReKeyWhileSavesArePending) {
  approve(keyA);
  approve(keyB);
  mountProc& a = mount(keyA, "a");
  mountProc& b = mount(keyB, "b");
  ASSERT_TRUE(a.start()) << a.log();
  ASSERT_TRUE(b.start()) << b.log();
  // In the root: folders made under the old key are not readable under the new one.
  testing::Fault slow;
  slow.op = "batch";
  slow.delayMs = 1500;
  slow.count = -1;
  ASSERT_FALSE(svc->setFault(slow));
  std::string script;
  for (int i = 0; i < 6; i++) {
    script += "printf 'pending save " + std::to_string(i) + "' > " + q(a.dir() + "/f" + std::to_string(i)) + " & ";
  }
  script += "head -c 300000 /dev/urandom > " + q(a.dir() + "/large") + " & wait";
  std::thread writers([&] { EXPECT_EQ(sh(script).status, 0); });
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  auto r = tool->rekey();
  EXPECT_EQ(r.status, 0) << r.out;
  writers.join();
  ASSERT_FALSE(svc->clearFaults());
  for (mountProc* m : {&a, &b}) {
    for (int i = 0; i < 6; i++) {
      const std::string p = m->dir() + "/f" + std::to_string(i);
      EXPECT_TRUE(eventually([&] { return slurp(p) == "pending save " + std::to_string(i); })) << p;
    }
    struct stat st{};
    EXPECT_TRUE(eventually([&] { return ::stat((m->dir() + "/large").c_str(), &st) == 0 && st.st_size == 300000; }));
  }
  spit(b.dir() + "/after", "after the re-key");
  EXPECT_TRUE(eventually([&] { return slurp(a.dir() + "/after") == "after the re-key"; }));
  EXPECT_EQ(a.stop(), 0);
  EXPECT_EQ(b.stop(), 0);
  EXPECT_NE(a.log().find("e2ee: the drive was re-keyed; now using key 2"), std::string::npos) << a.log();
  EXPECT_NE(b.log().find("e2ee: the drive was re-keyed; now using key 2"), std::string::npos) << b.log();

  // On the drive under the new key: a device that only ever knew key 2 reads all of it.
  mountProc& v = mount(keyA, "view");
  ASSERT_TRUE(v.start()) << v.log();
  for (int i = 0; i < 6; i++) {
    EXPECT_EQ(slurp(v.dir() + "/f" + std::to_string(i)), "pending save " + std::to_string(i));
  }
  EXPECT_EQ(sh("wc -c < " + q(v.dir() + "/large")).out, "300000\n");
  EXPECT_EQ(v.stop(), 0);
}

// The journal holds saves the drive has not taken yet when the tool re-keys: they land under
// the new key, and the other device reads them.
TEST_F(EncryptedMountTest, AReKeyWhileTheJournalHoldsSaves) {
  approve(keyA);
  approve(keyB);
  mountProc& a = mount(keyA, "a");
  mountProc& b = mount(keyB, "b");
  ASSERT_TRUE(a.start({})) << a.log();
  ASSERT_TRUE(b.start()) << b.log();
  testing::Fault slow;
  // Each batch takes a second longer, so the re-key that follows the writes finds saves that have
  // not reached the drive.
  slow.op = "batch";
  slow.delayMs = 1000;
  slow.count = -1;
  ASSERT_FALSE(svc->setFault(slow));
  std::mt19937_64 rng(9);
  std::vector<std::string> want;
  for (int i = 0; i < 12; i++) {
    // The first file is 500000 bytes and the others run from 201 to 211, so both large and small
    // saves are waiting. The texts are kept because all of them are compared later, on two mounts.
    want.push_back(text(rng, i == 0 ? 500000 : 200 + i));
    spit(a.dir() + "/j" + std::to_string(i), want.back());
  }
  auto r = tool->rekey();
  EXPECT_EQ(r.status, 0) << r.out;
  // Lifted before waiting for a to settle, so that the remaining saves don't each take an extra
  // second.
  ASSERT_FALSE(svc->clearFaults());
  ASSERT_TRUE(a.settled()) << slurp(a.cache() + "/status.json");
  auto st = nlohmann::json::parse(slurp(a.cache() + "/status.json"), nullptr, false);
  // The fallback of -1 makes a missing counter fail the check, where a fallback of 0 would let it
  // pass as nothing refused.
  EXPECT_EQ(st.value("refused", -1), 0) << st.dump() << "\n" << a.log();
  for (int i = 0; i < 12; i++) {
    const std::string p = b.dir() + "/j" + std::to_string(i);
    bool seen = false;
    // Gives each file up to 500 tries 20 ms apart, about 10 seconds, and ends at the first match.
    // A partial or older content just means another try.
    for (int k = 0; k < 500 && !seen; k++) {
      seen = slurp(p) == want[i];
      if (!seen) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_TRUE(seen) << p;
  }
  EXPECT_EQ(a.stop(), 0);
  EXPECT_EQ(b.stop(), 0);
  EXPECT_NE(a.log().find("e2ee: the drive was re-keyed; now using key 2"), std::string::npos) << a.log();
  // The other device's key with an empty cache: neither a's journal nor b's cache can supply these
  // bytes, so they must be on the drive under the new key.
  mountProc& v = mount(keyB, "view");
  ASSERT_TRUE(v.start()) << v.log();
  for (int i = 0; i < 12; i++) EXPECT_EQ(slurp(v.dir() + "/j" + std::to_string(i)), want[i]) << i;
  EXPECT_EQ(v.stop(), 0);
}

// Three re-keys while two devices are mounted and saves wait on the service, the third one
// leaving out a third device: both read everything back after each, nothing is lost, the service
// holds no entry under an older key, and the removed device reads nothing written after.
TEST_F(EncryptedMountTest, ThreeReKeysMoveTheWholeDriveWhileSavesArePending) {
  const std::string keyC = dir + "/c.key";
  ASSERT_TRUE(tool->create(keyC));
  approve(keyA);
  approve(keyB);
  approve(keyC);
  mountProc& a = mount(keyA, "a");
  mountProc& b = mount(keyB, "b");
  mountProc& c = mount(keyC, "c");
  ASSERT_TRUE(a.start({})) << a.log();
  ASSERT_TRUE(b.start()) << b.log();
  ASSERT_TRUE(c.start()) << c.log();
  std::mt19937_64 rng(26);
  std::map<std::string, std::string> want;  // path below the mount -> content
  auto put = [&](mountProc& m, const std::string& rel, const std::string& content) {
    std::filesystem::create_directories(std::filesystem::path(m.dir() + "/" + rel).parent_path());
    spit(m.dir() + "/" + rel, content);
    want[rel] = content;
  };
  put(a, "notes/first.txt", "written before any re-key");
  put(a, "notes/deep/er/inline.bin", text(rng, 3000));
  put(a, "archive/chunked.dat", text(rng, 700000));
  put(a, "empty", "");
  ASSERT_EQ(::symlink("../notes/first.txt", (a.dir() + "/archive/link").c_str()), 0);
  ASSERT_TRUE(a.settled()) << slurp(a.cache() + "/status.json");

  testing::Fault slow;
  slow.op = "batch";
  slow.delayMs = 400;
  slow.count = -1;
  ASSERT_FALSE(svc->setFault(slow));
  for (int round = 1; round <= 3; round++) {
    const std::string r = std::to_string(round);
    // Saves in a's journal and in b's write-through calls are waiting while the tool runs.
    for (int i = 0; i < 4; i++) put(a, "round" + r + "/a" + std::to_string(i), text(rng, i == 0 ? 200000 : 100 + i));
    put(a, "notes/first.txt", "rewritten in round " + r);
    // A directory of b's own: a's queued mkdir of round<r> must not meet b's.
    std::thread writer([&] { put(b, "round" + r + "-b/from-b", "b's save of round " + r); });
    auto k = tool->rekey(round == 3 ? fingerprintOf(keyC) : "");
    writer.join();
    ASSERT_EQ(k.status, 0) << k.out;
    EXPECT_NE(k.out.find("moving to key " + std::to_string(round + 1)), std::string::npos) << k.out;
    EXPECT_NE(k.out.find("re-keyed: now key " + std::to_string(round + 1)), std::string::npos) << k.out;
  }
  ASSERT_FALSE(svc->clearFaults());
  ASSERT_TRUE(a.settled()) << slurp(a.cache() + "/status.json");
  auto status = nlohmann::json::parse(slurp(a.cache() + "/status.json"), nullptr, false);
  EXPECT_EQ(status.value("refused", -1), 0) << status.dump() << "\n" << a.log();

  for (mountProc* m : {&a, &b}) {
    for (const auto& [rel, content] : want) {
      EXPECT_TRUE(eventually([&] { return slurp(m->dir() + "/" + rel) == content; })) << m->dir() << "/" << rel;
    }
    EXPECT_EQ(sh("readlink " + q(m->dir() + "/archive/link")).out, "../notes/first.txt\n");
  }
  EXPECT_NE(b.log().find("e2ee: the drive was re-keyed; now using key 4"), std::string::npos) << b.log();

  // The removed device: nothing written after reaches it, and it cannot start again.
  put(a, "after-removal", "not for the removed device");
  ASSERT_TRUE(a.settled());
  EXPECT_TRUE(eventually([&] { return slurp(b.dir() + "/after-removal") == "not for the removed device"; }));
  EXPECT_NE(slurp(c.dir() + "/after-removal"), "not for the removed device");
  EXPECT_NE(c.log().find("e2ee: opening the new drive key: e2ee: this device isn't approved"), std::string::npos)
      << c.log();
  EXPECT_EQ(a.stop(), 0);
  EXPECT_EQ(b.stop(), 0);
  c.kill9();
  mountProc& again = mount(keyC, "c-again");
  EXPECT_FALSE(again.start());
  EXPECT_NE(again.log().find("e2ee: this device isn't approved for the drive yet"), std::string::npos) << again.log();

  // A device that only ever knew the last key reads the whole drive from an empty cache, and
  // every name the service holds opens under that key.
  mountProc& v = mount(keyB, "view");
  ASSERT_TRUE(v.start()) << v.log();
  for (const auto& [rel, content] : want) EXPECT_EQ(slurp(v.dir() + "/" + rel), content) << rel;
  EXPECT_EQ(v.stop(), 0);
  auto last = driveKey();
  auto raw = svc->request("GET", "/_admin/e2ee/main/entries");
  ASSERT_EQ(raw.status, 200) << raw.body;
  const json entries = raw.json()["entries"];
  EXPECT_GE(entries.size(), want.size());
  for (const auto& e : entries) {
    const std::string name = e["name"];
    EXPECT_TRUE(last->decName(name).ok()) << "under an older key: " << e["parent"] << "/" << name;
  }
}

}  // namespace
}  // namespace lv
