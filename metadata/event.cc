/*
 * Turns one change-feed message into a list of events, all or nothing. The text is parsed once,
 * then each object goes through the same member checks, whether it came alone or inside an array,
 * and the first misfit ends the decoding with an error.
 */
#include "metadata/event.h"

#include "drive/json_in.h"

#include <nlohmann/json.hpp>

namespace lv {
namespace {

Error decodeOne(const nlohmann::json& j, event& ev) {
  if (!j.is_object()) return Error::msg("feed event is not an object");
  // An absent or null member leaves out untouched, so the event keeps its default.
  auto str = [&](const char* key, std::string& out) -> Error {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return {};
    if (!it->is_string()) return Error::msg(std::string("feed event: \"") + key + "\" is not a string");
    out = it->get<std::string>();
    return {};
  };
  if (auto e = str("type", ev.Type)) return e;
  if (auto e = str("path", ev.Path)) return e;
  if (auto e = str("to", ev.To)) return e;
  if (auto e = str("c", ev.C)) return e;
  if (auto it = j.find("dir"); it != j.end() && !it->is_null()) {
    if (!it->is_boolean()) return Error::msg("feed event: \"dir\" is not a boolean");
    ev.Dir = it->get<bool>();
  }
  return {};
}

}  // namespace

Result<std::vector<event>> decodeFeedMessage(std::string_view msg) {
  auto j = parseWire(msg);
  if (j.is_discarded()) return Error::msg("feed message is not JSON");
  std::vector<event> out;
  // The first byte alone picks the form: white space before an array selects the single-event
  // path, where decodeOne refuses it.
  if (msg.empty() || msg[0] != '[') {
    event ev;
    if (auto e = decodeOne(j, ev)) return e;
    out.push_back(std::move(ev));
    return out;
  }
  if (!j.is_array()) return Error::msg("feed message is not an array");
  out.reserve(j.size());
  for (const auto& el : j) {
    event ev;
    if (auto e = decodeOne(el, ev)) return e;
    out.push_back(std::move(ev));
  }
  return out;
}

}  // namespace lv
