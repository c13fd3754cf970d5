#include "tests/control_fuzz/control_entry.h"

#include <string_view>

#include "app/control.h"
#include "app/control_router.h"

namespace lv::fuzz {

namespace {

struct fixedStats final : statsSource {
  nlohmann::json stats(bool reset) override {
    return {{"net", nlohmann::json::object()}, {"reset", reset}};
  }
};

struct idleStatus final : statusSource {
  nlohmann::json status() override { return {{"pending", 0}, {"journal", "/j"}}; }
  pendingLeft drain(std::chrono::nanoseconds) override { return {}; }
};

}  // namespace

void feedControlRequest(const uint8_t* data, size_t size) {
  static fixedStats st;
  static idleStatus su;
  static controlRouter router(&st, &su, std::chrono::nanoseconds(0));
  static const std::string token(64, 'a');
  std::string_view in(reinterpret_cast<const char*>(data), size);
  // The first byte picks the endpoint kind, so both the socket's and TCP's paths are reached.
  bool tcp = !in.empty() && (in[0] & 1);
  if (!in.empty()) in.remove_prefix(1);
  controlReply r = answerRequest(in, &router, tcp ? token : std::string(), 8080);
  if (r.status < 100 || r.status > 599 || r.body.empty()) __builtin_trap();
  if (r.status == 200 && r.body.back() != '\n') __builtin_trap();
  // The query parser on its own, over the same bytes.
  (void)queryValue(in, "timeout");
}

}  // namespace lv::fuzz
