#include "tools/e2ee-keys/keys_tool.h"

#include <curl/curl.h>
#include <openssl/crypto.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "base/fileio.h"
#include "base/format.h"
#include "base/rand.h"
#include "e2ee/codec.h"
#include "e2ee/device_key.h"
#include "e2ee/envelope.h"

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

Result<std::string> decodePublicKey(const std::string& b64) {
  auto pk = e2ee::b64urlDecode(b64);
  if (!pk.ok() || pk->size() != e2ee::kXWingPublicKeySize) {
    return Error::msg("not a device public key (1216 bytes, URL-safe Base64)");
  }
  return *pk;
}

}  // namespace

DriveState::~DriveState() { OPENSSL_cleanse(key.data(), key.size()); }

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
  std::string text = e2ee::makeKeyFile(seed);
  OPENSSL_cleanse(seed.data(), seed.size());
  Error e = writeFile(path, text, {.way = fileWrite::fresh, .durable = true});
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
  return fs::exists(statePath(dir, drive), ec);
}

Result<DriveState> loadState(const std::string& dir, const std::string& drive) {
  if (!validDriveName(drive)) return Error::msg(strf("bad drive name %q", drive));
  const std::string path = statePath(dir, drive);
  auto text = readFile(path, kReadMax);
  if (!text.ok()) return text.err();
  auto j = json::parse(*text, nullptr, false);
  OPENSSL_cleanse(text->data(), text->size());
  const Error bad = Error::msg(path + ": not a drive-key state file");
  if (!j.is_object() || j.value("v", 0) != 1 || !j["key"].is_string() || !j["epoch"].is_number_integer()) return bad;
  DriveState st;
  st.drive = drive;
  st.epoch = j["epoch"].get<int64_t>();
  st.serverHolds = j.value("server_holds", false);
  auto& keyText = *j["key"].get_ptr<std::string*>();
  auto key = e2ee::b64urlDecode(keyText);
  OPENSSL_cleanse(keyText.data(), keyText.size());
  if (!key.ok() || key->size() != 32) return bad;
  std::memcpy(st.key.data(), key->data(), 32);
  OPENSSL_cleanse(key->data(), key->size());
  if (j.contains("devices")) {
    if (!j["devices"].is_object()) return bad;
    for (auto& [fp, pk] : j["devices"].items()) {
      if (!pk.is_string()) return bad;
      st.devices[fp] = pk.get<std::string>();
    }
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
  std::string text = j.dump(1) + "\n";
  OPENSSL_cleanse(j["key"].get_ptr<std::string*>()->data(), j["key"].get_ptr<std::string*>()->size());

  Error e = writeFile(statePath(dir, st.drive), text, {.way = fileWrite::replace, .durable = true});
  OPENSSL_cleanse(text.data(), text.size());
  return e;
}

Result<json> settingsFor(const DriveState& st) {
  json envelopes = json::object();
  for (const auto& [fp, pkB64] : st.devices) {
    auto pk = decodePublicKey(pkB64);
    if (!pk.ok()) return pk.err().wrap("device " + fp);
    auto env = e2ee::sealEnvelope(e2ee::bytesOf(*pk), st.key, st.drive);
    if (!env.ok()) return env.err().wrap("device " + fp);
    envelopes[fp] = e2ee::envelopeJson(*env);
  }
  return json{{"enabled", true}, {"epoch", st.epoch}, {"server_holds", st.serverHolds}, {"envelopes", envelopes}};
}

Result<Outcome> approve(const std::string& dir, const std::string& drive, const std::string& publicKeyB64,
                        std::optional<bool> serverHolds, const AdminCall& admin) {
  if (!validDriveName(drive)) return Error::msg(strf("bad drive name %q", drive));
  auto pk = decodePublicKey(publicKeyB64);
  if (!pk.ok()) return pk.err();
  DriveState st;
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
  std::string fp = e2ee::fingerprint(e2ee::bytesOf(*pk));
  st.devices[fp] = publicKeyB64;
  if (serverHolds) st.serverHolds = *serverHolds;
  // The state is saved first: a drive key the service has envelopes for must never be lost.
  if (Error e = saveState(dir, st)) return e;
  auto settings = settingsFor(st);
  if (!settings.ok()) return settings.err();
  if (Error e = admin("PUT", "/_admin/e2ee/" + drive, *settings)) return e;
  Outcome o;
  o.epoch = st.epoch;
  o.message = strf("approved device %s (fingerprint %s) for drive %q%s; drive key %d", e2ee::linkCode(fp), fp, drive,
                   fresh ? ", which is now end-to-end encrypted" : "", st.epoch);
  return o;
}

Result<Outcome> rekey(const std::string& dir, const std::string& drive, const std::string& remove,
                      std::optional<bool> serverHolds, const AdminCall& admin) {
  if (!validDriveName(drive)) return Error::msg(strf("bad drive name %q", drive));
  if (!stateExists(dir, drive)) return Error::msg(strf("drive %q has no key in %s; approve a device first", drive, dir));
  auto loaded = loadState(dir, drive);
  if (!loaded.ok()) return loaded.err();
  DriveState st = std::move(*loaded);
  std::string removed;
  if (!remove.empty()) {
    for (auto it = st.devices.begin(); it != st.devices.end(); ++it) {
      if (it->first == remove || e2ee::linkCode(it->first) == upper(remove)) {
        removed = it->first;
        st.devices.erase(it);
        break;
      }
    }
    if (removed.empty()) return Error::msg(strf("no approved device %q on drive %q", remove, drive));
  }
  st.epoch++;
  randFill(st.key.data(), st.key.size());
  if (serverHolds) st.serverHolds = *serverHolds;
  if (Error e = saveState(dir, st)) return e;
  auto settings = settingsFor(st);
  if (!settings.ok()) return settings.err();
  if (Error e = admin("PUT", "/_admin/e2ee/" + drive, *settings)) return e;
  if (Error e = admin("POST", "/_admin/e2ee/" + drive + "/rekey", json::object())) return e;
  Outcome o;
  o.epoch = st.epoch;
  o.message = strf("drive %q re-keyed: now key %d for %d device(s)%s", drive, st.epoch, st.devices.size(),
                   removed.empty() ? std::string() : "; removed " + e2ee::linkCode(removed));
  return o;
}

AdminCall httpAdmin(const std::string& baseUrl) {
  std::string base = baseUrl;
  while (!base.empty() && base.back() == '/') base.pop_back();
  return [base](const std::string& method, const std::string& path, const json& body) -> Error {
    CURL* c = curl_easy_init();
    if (!c) return Error::msg("curl: cannot start a request");
    std::string url = base + path, payload = body.dump(), answer;
    curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, payload.c_str());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, static_cast<long>(payload.size()));
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(c, CURLOPT_TIMEOUT, 60L);
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, +[](char* p, size_t s, size_t n, void* out) {
      static_cast<std::string*>(out)->append(p, s * n);
      return s * n;
    });
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &answer);
    CURLcode rc = curl_easy_perform(c);
    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    curl_slist_free_all(headers);
    curl_easy_cleanup(c);
    if (rc != CURLE_OK) return Error::msg(strf("%s %s: %s", method, url, curl_easy_strerror(rc)));
    if (status != 200) {
      return Error::msg(strf("%s %s: drive service answered %d: %s", method, url, status,
                             trim(answer.substr(0, 200))));
    }
    return {};
  };
}

}  // namespace lv::e2eekeys
