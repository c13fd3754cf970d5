// The drive as another client sees it, for tests that run on plain and encrypted drives alike:
// raw requests to the local drive service on a plain drive; on an encrypted one the same requests
// through a drive client holding an approved device key, so names and contents go sealed and
// come back clear.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>

#include "base/rand.h"
#include "drive/api.h"
#include "drive/api_err.h"
#include "drive/counters.h"
#include "e2ee/api_keys.h"
#include "tests/testing/localdrive_fixture.h"
#include "tools/e2ee-keys/keys_tool.h"

namespace lv::fsopstest {

enum class driveKind { plain, encrypted };

inline std::string kindName(const ::testing::TestParamInfo<driveKind>& i) {
  return i.param == driveKind::plain ? "Plain" : "Encrypted";
}

class helperDrive {
 public:
  // keyFile: the bytes of an approved device key file; empty on a plain drive.
  helperDrive(testing::LocalDrive& d, std::string keyFile) : d_(d), keyFile_(std::move(keyFile)) {
    if (keyFile_.empty()) return;
    api_ = std::make_unique<API>(d.baseUrl(), d.key(), "main", randHex(8),
                                 std::make_unique<HttpClient>(HttpOptions::normal()), &cnt_);
    Error e = loadE2EE(*api_, keyFile_);
    EXPECT_FALSE(e) << e.text();
  }
  testing::HttpAnswer op(const std::string& method, const std::string& word,
                         const std::map<std::string, std::string>& query = {}, const std::string& body = {}) {
    if (!api_) return d_.op(method, word, query, body);
    // The service joins a chunked file's sealed pieces into one answer, which opens as nothing:
    // read piece by piece instead, as the mount does.
    if (word == "read" && !query.count("inlineOnly")) {
      auto m = api_->meta("GET", "stat", {{"path", {query.at("path")}}});
      if (m.ok() && !m->Inline && !m->Chunks.empty()) {
        testing::HttpAnswer out;
        out.status = 200;
        for (auto& c : m->Chunks) {
          Answer a = api_->callOn(true, "GET", "chunk", {{"k", {c.Key}}});
          if (a.err) return failed(a.err);
          out.body += a.body;
        }
        return out;
      }
    }
    Query q;
    for (auto& [k, v] : query) q[k] = {v};
    std::optional<std::string_view> b;
    if (!body.empty() || method != "GET") b = body;
    Answer a = api_->callOn(false, method, word, q, b);
    if (a.err) return failed(a.err);
    testing::HttpAnswer out;
    out.body = a.body;
    out.status = 200;
    return out;
  }
  const std::string& keyFile() const { return keyFile_; }

 private:
  static testing::HttpAnswer failed(const Error& e) {
    testing::HttpAnswer out;
    const apiErr* r = e.find<apiErr>();
    // An answer that did not decrypt comes as status 200 with "EIO": no success here.
    out.status = r && r->status != 200 ? r->status : 500;
    out.error = e.text();
    return out;
  }

  testing::LocalDrive& d_;
  std::string keyFile_;
  Counters cnt_;
  std::unique_ptr<API> api_;
};

// Turns the drive "main" of d end-to-end encrypted with one approved device, whose key file's
// bytes it returns. The keys tool's state lives under dir.
inline std::string encryptDrive(testing::LocalDrive& d, const std::string& dir) {
  std::filesystem::create_directories(dir);
  const std::string path = dir + "/device.key";
  auto fp = e2eekeys::createKeyFile(path);
  EXPECT_TRUE(fp.ok()) << fp.err().text();
  auto pk = e2eekeys::publicKeyOf(path);
  EXPECT_TRUE(pk.ok());
  auto o = e2eekeys::approve(dir + "/state", "main", *pk, std::nullopt, e2eekeys::httpAdmin(d.baseUrl()));
  EXPECT_TRUE(o.ok()) << o.err().text();
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace lv::fsopstest
