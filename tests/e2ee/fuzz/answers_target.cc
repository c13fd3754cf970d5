// Answers and request bodies as the translation meets them. The first byte picks the form; mode 1
// seals a clear answer first (every string that starts with "/" as a path, "data" as content), so
// plain JSON seeds reach the paths where everything decrypts.
#include <nlohmann/json.hpp>

#include "base/base64.h"
#include "e2ee/e2ee_api.h"
#include "tests/e2ee/fuzz/fuzz_targets.h"

namespace lv::e2ee::fuzz {
namespace {

const driveCrypt& cipher() {
  static const std::shared_ptr<driveCrypt> c = [] {
    std::vector<uint8_t> k(32, 0x5a);
    return *newDriveCrypt(k);
  }();
  return *c;
}

void seal(const driveCrypt& c, nlohmann::json& j) {
  if (j.is_string()) {
    const auto& s = j.get_ref<const std::string&>();
    if (!s.empty() && s[0] == '/') j = c.encPath(s);
    return;
  }
  if (!j.is_structured()) return;
  for (auto it = j.begin(); it != j.end(); ++it) {
    if (j.is_object() && it.key() == "data" && it->is_string()) {
      auto raw = base64Decode(it->get<std::string>());
      if (raw) *it = base64Encode(c.sealContent(*raw));
      continue;
    }
    seal(c, *it);
  }
}

}  // namespace

void answerInput(const uint8_t* data, size_t size) {
  if (size == 0) return;
  const driveCrypt& c = cipher();
  const int mode = data[0] % 5;
  std::string body(reinterpret_cast<const char*>(data + 1), size - 1);
  auto prefix = [] { return std::string("main"); };
  switch (mode) {
    case 0:
      (void)response(c, body);
      break;
    case 1: {
      auto j = nlohmann::json::parse(body, nullptr, false);
      if (j.is_discarded()) return;
      seal(c, j);
      try {
        (void)response(c, j.dump());
      } catch (const nlohmann::json::exception&) {
        // the seeding itself met bytes JSON cannot carry; nothing of the translation ran
      }
      break;
    }
    case 2:
      (void)e2eeRequest(c, prefix, "POST", "batch", {}, body);
      break;
    case 3: {
      auto t = e2eeRequest(c, prefix, "GET", "read", {{"path", {"/f"}}}, std::nullopt);
      size_t nl = body.find('\n');
      HttpHeaders h;
      h.set("x-meta", body.substr(0, nl));
      std::string b = nl == std::string::npos ? std::string() : c.sealContent(body.substr(nl + 1));
      (void)t->answer(b, h);
      break;
    }
    default: {
      auto t = e2eeRequest(c, prefix, "GET", "chunk", {{"k", {"main/c/x"}}, {"off", {body.substr(0, 4)}},
                                                      {"len", {body.size() > 4 ? body.substr(4, 4) : ""}}},
                           std::nullopt);
      std::string b = c.sealContent(body);
      (void)t->answer(b, *std::make_unique<HttpHeaders>());
    }
  }
}

}  // namespace lv::e2ee::fuzz
