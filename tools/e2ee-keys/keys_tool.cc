/*
 * Keeps drive keys in JSON state files, seals them into one envelope per approved device and sends
 * those envelopes to the drive service. Approving and re-keying both take a file lock, load the
 * state, change it and save it before they call the service, so a failed call leaves a key on disk
 * that a later run can use. A re-key holds two keys in the state while moveDrive runs and drops
 * the old one only after the drive has switched. Requests go through an AdminCall, for which
 * httpAdmin supplies the libcurl form.
 */
#include "tools/e2ee-keys/keys_tool.h"

#include <curl/curl.h>
#include <openssl/crypto.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "base/fileio.h"
#include "base/format.h"
#include "base/rand.h"
#include "e2ee/codec.h"
#include "e2ee/device_key.h"
#include "e2ee/drive_crypt.h"
#include "e2ee/envelope.h"
#include "tools/e2ee-keys/drive_move.h"

namespace lv::e2eekeys {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

std::string statePath(const std::string& dir, const std::string& drive) { return dir + "/" + drive + ".json"; }

// Key files and drive states are a few kilobytes; anything much larger is not one.
constexpr size_t kReadMax = 1 << 20;

std::string trim(std::string s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.pop_back();
  size_t i = 0;
  while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) i++;
  return s.substr(i);
}

std::string upper(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// The size is checked here as well as the encoding, so sealEnvelope is given a key of the right
// length even when the text came from an edited state file.
Result<std::string> decodePublicKey(const std::string& b64) {
  auto pk = e2ee::b64urlDecode(b64);
  if (!pk.ok() || pk->size() != e2ee::kXWingPublicKeySize) {
    return Error::msg("not a device public key (1216 bytes, URL-safe Base64)");
  }
  return *pk;
}

// One run of the tool at a time on a drive's state: two re-keys, or an approval during a
// re-key, would each store envelopes of a key the other does not know about.
class stateLock {
 public:
  // Closing the descriptor gives up the flock. The kernel does the same when a process dies, so a
  // killed run leaves the lock file behind but not the lock.
  ~stateLock() {
    if (fd_ >= 0) ::close(fd_);
  }
  Error take(const std::string& dir, const std::string& drive) {
    // Only the last directory level is created; its parent must exist. A directory that is already
    // there keeps the mode it has.
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return Error::sys(errno, "creating " + dir);
    const std::string p = dir + "/" + drive + ".lock";
    fd_ = ::open(p.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd_ < 0) return Error::sys(errno, "opening " + p);
    // LOCK_NB makes a second run fail at once with a message instead of waiting for what may be a
    // long re-key.
    if (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
      if (errno == EWOULDBLOCK) return Error::msg(strf("another run of the tool is working on drive %q (%s)", drive, p));
      return Error::sys(errno, "locking " + p);
    }
    return {};
  }

 private:
  int fd_ = -1;
};

}  // namespace

// Declaring a destructor leaves the struct without an implicit move, so std::move on a state
// copies it. The source still holds the key until its own destructor wipes it here.
DriveState::~DriveState() { OPENSSL_cleanse(key.data(), key.size()); }

// The name becomes part of a file name and of a request path, both without escaping. Refusing a
// slash and a leading dot keeps it inside the state directory: "team.docs-2" passes, "../x" and
// "a/b" do not. The limit of 200 leaves room for the ".json" and ".lock" endings.
bool validDriveName(const std::string& d) {
  if (d.empty() || d.size() > 200 || d[0] == '.' || d == "-") return false;
  for (char c : d) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_' && c != '.') return false;
  }
  return true;
}

Result<std::string> createKeyFile(const std::string& path) {
  std::array<uint8_t, 32> seed;
  randFill(seed.data(), seed.size());
  auto key = e2ee::xwingFromSeed(seed);
  if (!key.ok()) return key.err();
  // The file is made from the seed; the key pair derived above serves only for the fingerprint
  // returned at the end.
  std::string text = e2ee::makeKeyFile(seed);
  OPENSSL_cleanse(seed.data(), seed.size());
  Error e = writeFile(path, text, {.way = fileWrite::fresh, .durable = true});
  // The write's result is looked at after this, so the text is wiped whether the write worked or
  // failed.
  OPENSSL_cleanse(text.data(), text.size());
  if (e) return e;
  return e2ee::fingerprint(key->pk);
}

Result<std::string> publicKeyOf(const std::string& path) {
  auto text = readFile(path, kReadMax);
  if (!text.ok()) return text.err();
  auto key = e2ee::parseKeyFile(*text);
  OPENSSL_cleanse(text->data(), text->size());
  if (key.ok()) return e2ee::b64urlEncode(key->pk);
  std::string t = trim(*text);
  if (decodePublicKey(t).ok()) return t;
  return Error::msg(path + ": neither a device key file (" + key.err().text() + ") nor a device public key");
}

bool stateExists(const std::string& dir, const std::string& drive) {
  std::error_code ec;
  // With an error code passed in, a lookup that fails gives false instead of throwing.
  return fs::exists(statePath(dir, drive), ec);
}

Result<DriveState> loadState(const std::string& dir, const std::string& drive) {
  if (!validDriveName(drive)) return Error::msg(strf("bad drive name %q", drive));
  const std::string path = statePath(dir, drive);
  auto text = readFile(path, kReadMax);
  if (!text.ok()) return text.err();
  // With exceptions turned off, broken JSON yields a discarded value, which is not an object and
  // so fails the check below like any other wrong content.
  auto j = json::parse(*text, nullptr, false);
  OPENSSL_cleanse(text->data(), text->size());
  const Error bad = Error::msg(path + ": not a drive-key state file");
  // is_object has to come first, because indexing a non-object by name throws. On an object,
  // indexing a missing name adds a null, which then fails the type test.
  if (!j.is_object() || j.value("v", 0) != 1 || !j["key"].is_string() || !j["epoch"].is_number_integer()) return bad;
  DriveState st;
  st.drive = drive;
  st.epoch = j["epoch"].get<int64_t>();
  st.serverHolds = j.value("server_holds", false);
  // get_ptr reaches the string inside the parsed document, so the wipe below clears that copy and
  // not a temporary one.
  auto& keyText = *j["key"].get_ptr<std::string*>();
  auto key = e2ee::b64urlDecode(keyText);
  OPENSSL_cleanse(keyText.data(), keyText.size());
  if (!key.ok() || key->size() != 32) return bad;
  std::memcpy(st.key.data(), key->data(), 32);
  OPENSSL_cleanse(key->data(), key->size());
  // Checks only that the entries are strings. The public keys themselves are decoded later, when
  // settingsOf seals envelopes for them.
  auto devicesOf = [](const json& d, std::map<std::string, std::string>* out) {
    if (!d.is_object()) return false;
    for (auto& [fp, pk] : d.items()) {
      if (!pk.is_string()) return false;
      (*out)[fp] = pk.get<std::string>();
    }
    return true;
  };
  if (j.contains("devices") && !devicesOf(j["devices"], &st.devices)) return bad;
  // A missing "next" means that no re-key is under way. One that is an object but malformed
  // refuses the whole file: ignoring it would let rekey draw another key while pieces may already
  // be stored under this one.
  if (auto n = j.find("next"); n != j.end() && n->is_object()) {
    auto& nk = (*n)["key"];
    if (!nk.is_string() || !(*n)["epoch"].is_number_integer()) return bad;
    PendingKey next;
    next.epoch = (*n)["epoch"].get<int64_t>();
    auto k = e2ee::b64urlDecode(nk.get<std::string>());
    OPENSSL_cleanse(nk.get_ptr<std::string*>()->data(), nk.get_ptr<std::string*>()->size());
    if (!k.ok() || k->size() != 32) return bad;
    std::memcpy(next.key.data(), k->data(), 32);
    OPENSSL_cleanse(k->data(), k->size());
    if (n->contains("devices") && !devicesOf((*n)["devices"], &next.devices)) return bad;
    st.next = std::move(next);
  }
  return st;
}

Error saveState(const std::string& dir, const DriveState& st) {
  if (!validDriveName(st.drive)) return Error::msg(strf("bad drive name %q", st.drive));
  std::error_code ec;
  if (!fs::exists(dir, ec)) {
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return Error::sys(errno, "creating " + dir);
  }
  json devices = json::object();
  for (const auto& [fp, pk] : st.devices) devices[fp] = pk;
  json j = {{"v", 1}, {"drive", st.drive}, {"epoch", st.epoch}, {"key", e2ee::b64urlEncode(st.key)},
            {"devices", devices}, {"server_holds", st.serverHolds}};
  // "next" is written only while a re-key is pending, so the save after rekey's reset also removes
  // the old "next" from the file.
  if (st.next) {
    json nd = json::object();
    for (const auto& [fp, pk] : st.next->devices) nd[fp] = pk;
    j["next"] = {{"epoch", st.next->epoch}, {"key", e2ee::b64urlEncode(st.next->key)}, {"devices", nd}};
  }
  std::string text = j.dump(1) + "\n";
  // The wipe has to follow dump, which copies the key into text. Done earlier, it would store a
  // blanked key.
  OPENSSL_cleanse(j["key"].get_ptr<std::string*>()->data(), j["key"].get_ptr<std::string*>()->size());
  if (st.next) {
    auto* k = j["next"]["key"].get_ptr<std::string*>();
    OPENSSL_cleanse(k->data(), k->size());
  }

  Error e = writeFile(statePath(dir, st.drive), text, {.way = fileWrite::replace, .durable = true});
  OPENSSL_cleanse(text.data(), text.size());
  return e;
}

namespace {

// Seals the same drive key once per device, so two devices give two envelopes filed under their
// fingerprints. One key that does not decode or seal fails the whole call, since skipping it would
// quietly shut that device out.
Result<json> settingsOf(const std::string& drive, int64_t epoch, const std::array<uint8_t, 32>& key,
                        const std::map<std::string, std::string>& devices, bool serverHolds) {
  json envelopes = json::object();
  for (const auto& [fp, pkB64] : devices) {
    auto pk = decodePublicKey(pkB64);
    if (!pk.ok()) return pk.err().wrap("device " + fp);
    auto env = e2ee::sealEnvelope(e2ee::bytesOf(*pk), key, drive);
    if (!env.ok()) return env.err().wrap("device " + fp);
    envelopes[fp] = e2ee::envelopeJson(*env);
  }
  return json{{"enabled", true}, {"epoch", epoch}, {"server_holds", serverHolds}, {"envelopes", envelopes}};
}

}  // namespace

PendingKey::~PendingKey() { OPENSSL_cleanse(key.data(), key.size()); }

Result<json> settingsFor(const DriveState& st) {
  return settingsOf(st.drive, st.epoch, st.key, st.devices, st.serverHolds);
}

// PendingKey has no server-holds flag of its own, so the caller passes the one from the drive's
// state.
Result<json> settingsFor(const std::string& drive, const PendingKey& next, bool serverHolds) {
  return settingsOf(drive, next.epoch, next.key, next.devices, serverHolds);
}

// Two kinds of failure come back: the call's own error when no answer came, and a message with the
// first 200 bytes of the body for a status other than 200. Even a 201 or 204 counts as a failure.
Error adminJson(const AdminCall& admin, const std::string& method, const std::string& path, const json& body) {
  auto r = admin(method, path, body.dump());
  if (!r.ok()) return r.err();
  if (r->status != 200) {
    return Error::msg(strf("%s %s: drive service answered %d: %s", method, path, r->status,
                           trim(r->body.substr(0, 200))));
  }
  return {};
}

Result<Outcome> approve(const std::string& dir, const std::string& drive, const std::string& publicKeyB64,
                        std::optional<bool> serverHolds, const AdminCall& admin) {
  if (!validDriveName(drive)) return Error::msg(strf("bad drive name %q", drive));
  // Checked before the lock is taken, so a bad public key leaves no state directory or lock file
  // behind.
  auto pk = decodePublicKey(publicKeyB64);
  if (!pk.ok()) return pk.err();
  stateLock lock;
  if (Error e = lock.take(dir, drive)) return e;
  DriveState st;
  // Asked under the lock: two first approvals running together could otherwise each draw a key,
  // and the later save would replace the earlier one.
  bool fresh = !stateExists(dir, drive);
  if (fresh) {
    st.drive = drive;
    st.epoch = 1;
    randFill(st.key.data(), st.key.size());
  } else {
    auto loaded = loadState(dir, drive);
    if (!loaded.ok()) return loaded.err();
    st = std::move(*loaded);
  }
  if (st.next) {
    // The drive may already hold the new key's envelopes; this one's would undo them.
    return Error::msg(strf("a re-key of drive %q to key %d is under way; run `larkvault-localdrive-keys rekey` "
                           "again to finish it, then approve",
                           drive, st.next->epoch));
  }
  std::string fp = e2ee::fingerprint(e2ee::bytesOf(*pk));
  // The fingerprint is the map key, so approving the same device again overwrites its entry and
  // adds no second one.
  st.devices[fp] = publicKeyB64;
  // An unset option keeps the saved choice; for a new drive that is false.
  if (serverHolds) st.serverHolds = *serverHolds;
  // The state is saved first: a drive key the service has envelopes for must never be lost.
  if (Error e = saveState(dir, st)) return e;
  auto settings = settingsFor(st);
  if (!settings.ok()) return settings.err();
  // If this fails, the state already holds the key and the device. Running the same approval again
  // loads them and sends the full set of envelopes once more.
  if (Error e = adminJson(admin, "PUT", "/_admin/e2ee/" + drive, *settings)) return e;
  Outcome o;
  o.epoch = st.epoch;
  o.message = strf("approved device %s (fingerprint %s) for drive %q%s; drive key %d", e2ee::linkCode(fp), fp, drive,
                   fresh ? ", which is now end-to-end encrypted" : "", st.epoch);
  return o;
}

// Carries the state through three stages: current key only, current and pending key during the
// move, then the pending key as the current one. From key 3 it saves key 4 under "next" and calls
// moveDrive. If that run is killed, the next one loads key 4 and goes on with it, and the last
// save leaves epoch 4 with no "next".
Result<Outcome> rekey(const std::string& dir, const std::string& drive, const RekeyOptions& opt,
                      const AdminCall& admin) {
  if (!validDriveName(drive)) return Error::msg(strf("bad drive name %q", drive));
  // Checked before the lock, because taking the lock would create the directory even for a
  // mistyped path.
  if (!stateExists(dir, drive)) return Error::msg(strf("drive %q has no key in %s; approve a device first", drive, dir));
  stateLock lock;
  if (Error e = lock.take(dir, drive)) return e;
  auto loaded = loadState(dir, drive);
  if (!loaded.ok()) return loaded.err();
  DriveState st = std::move(*loaded);
  const bool resumed = st.next.has_value();
  // A new key is drawn only when none is pending. Replacing a pending one would strand the pieces
  // already sealed with it.
  if (!st.next) {
    PendingKey next;
    next.epoch = st.epoch + 1;
    randFill(next.key.data(), next.key.size());
    next.devices = st.devices;
    st.next = std::move(next);
  }
  std::string removed;
  if (!opt.remove.empty()) {
    for (auto* devices : {&st.devices, &st.next->devices}) {
      for (auto it = devices->begin(); it != devices->end(); ++it) {
        // A fingerprint must match exactly as stored, while a link code may be typed in either
        // letter case because the input is put in upper case first.
        if (it->first == opt.remove || e2ee::linkCode(it->first) == upper(opt.remove)) {
          // The name is copied before erase destroys the entry, and the loop must be left at once
          // because the iterator is no longer valid.
          removed = it->first;
          devices->erase(it);
          break;
        }
      }
    }
    if (removed.empty()) return Error::msg(strf("no approved device %q on drive %q", opt.remove, drive));
  }
  if (opt.serverHolds) st.serverHolds = *opt.serverHolds;
  // The new key is kept before anything is sealed with it: pieces stored under a key that is
  // then lost would be as unreadable as the drive this replaces.
  if (Error e = saveState(dir, st)) return e;
  // Built after the removal above, so the device left out gets no envelope of the new key, and
  // before the move, because moveDrive takes the settings to store along with it.
  auto settings = settingsFor(drive, *st.next, st.serverHolds);
  if (!settings.ok()) return settings.err();
  auto from = newDriveCrypt(st.key);
  if (!from.ok()) return from.err();
  auto to = newDriveCrypt(st.next->key);
  if (!to.ok()) return to.err();
  if (opt.progress) {
    opt.progress(strf("%s key %d of drive %q", resumed ? "resuming the move to" : "moving to", st.next->epoch, drive));
  }
  MoveOptions mo;
  mo.stopAfter = opt.stopAfter;
  mo.dropUnreadable = opt.dropUnreadable;
  if (opt.progress) {
    mo.progress = [&opt](int64_t done, int64_t total) { opt.progress(strf("entries %d/%d", done, total)); };
  }
  auto moved = moveDrive(admin, drive, **from, **to, st.next->epoch, *settings, mo);
  // Both keys are still in the state file at this point, so a later run can load the pending one.
  if (!moved.ok()) {
    return moved.err().wrap(strf("re-keying drive %q (run the same command again to go on with key %d)", drive,
                                 st.next->epoch));
  }
  if (moved->switchedBefore) {
    // The last run died after the switch: the drive holds these settings already, but the
    // envelopes may have changed since (a device removed in this run).
    if (Error e = adminJson(admin, "PUT", "/_admin/e2ee/" + drive, *settings)) return e;
    // Sent only once the PUT has succeeded, so the envelopes stored by then are those of this run.
    if (Error e = adminJson(admin, "POST", "/_admin/e2ee/" + drive + "/rekey", json::object())) return e;
  }
  // The new key takes over only after the drive uses it. A kill before the save below leaves
  // "next" in place, and the following run learns from switchedBefore that only the finishing
  // steps remain. The fields must be copied before reset destroys them.
  st.epoch = st.next->epoch;
  st.key = st.next->key;
  st.devices = st.next->devices;
  st.next.reset();
  if (Error e = saveState(dir, st)) return e;
  Outcome o;
  o.epoch = st.epoch;
  // Entries moved are those held less those unreadable: 120 with 3 unreadable reports 117 moved.
  o.message = strf("drive %q re-keyed: now key %d for %d device(s); %d entries moved%s%s", drive, st.epoch,
                   st.devices.size(), moved->entries - moved->unreadable,
                   moved->unreadable ? strf(", %d %s (they do not open under the old key)", moved->unreadable,
                                            opt.dropUnreadable ? "removed" : "left as they were")
                                     : std::string(),
                   removed.empty() ? std::string() : "; removed " + e2ee::linkCode(removed));
  return o;
}

AdminCall httpAdmin(const std::string& baseUrl) {
  std::string base = baseUrl;
  while (!base.empty() && base.back() == '/') base.pop_back();
  // The closure holds its own copy of the base address, so it may outlive the caller's string.
  // Each call makes and frees its own curl handle, and no connection is kept between calls.
  return [base](const std::string& method, const std::string& path, const std::string& payload) -> Result<AdminReply> {
    CURL* c = curl_easy_init();
    if (!c) return Error::msg("curl: cannot start a request");
    std::string url = base + path;
    AdminReply a;
    // The content type is chosen from the first byte. A JSON object as adminJson dumps it starts
    // with a brace; an empty body goes out as bytes.
    const bool bytes = payload.empty() || payload[0] != '{';
    curl_slist* headers =
        curl_slist_append(nullptr, bytes ? "Content-Type: application/octet-stream" : "Content-Type: application/json");
    // Without this, a body over 1 MiB (a piece) waits a second for a "100 Continue" first.
    headers = curl_slist_append(headers, "Expect:");
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    // Setting a body makes curl choose POST; the custom request puts the wanted method, such as
    // PUT, in its place.
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
    if (method != "GET") {
      curl_easy_setopt(c, CURLOPT_POSTFIELDS, payload.c_str());
      // The explicit size is needed because a piece may contain zero bytes, where curl would
      // otherwise stop counting. Curl does not copy the body, so payload has to live until the
      // transfer ends.
      curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, static_cast<long>(payload.size()));
    }
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(c, CURLOPT_TIMEOUT, 300L);
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    // The plus turns the lambda into a plain function pointer, which the variadic curl_easy_setopt
    // needs. Returning anything but the full byte count would make curl abort the transfer.
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, +[](char* p, size_t s, size_t n, void* out) {
      static_cast<std::string*>(out)->append(p, s * n);
      return s * n;
    });
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &a.body);
    CURLcode rc = curl_easy_perform(c);
    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    // Curl uses the header list without copying it, so it may be freed only after the transfer.
    curl_slist_free_all(headers);
    curl_easy_cleanup(c);
    // An HTTP error status is not a curl failure. It is returned in the reply for the caller to
    // judge, as adminJson does.
    if (rc != CURLE_OK) return Error::msg(strf("%s %s: %s", method, url, curl_easy_strerror(rc)));
    a.status = static_cast<int>(status);
    return a;
  };
}

}  // namespace lv::e2eekeys
