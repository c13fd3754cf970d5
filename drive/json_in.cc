/*
 * Measures nesting in a flat scan before parsing, so text nested too deeply never becomes a value.
 */
#include "drive/json_in.h"

namespace lv {

int jsonDepth(std::string_view text, int limit) {
  int depth = 0, most = 0;
  bool inStr = false, esc = false;
  for (char c : text) {
    if (inStr) {
      if (esc) {
        // The character after a backslash is skipped, so an escaped quote does not end the string
        // and brackets inside strings do not count.
        esc = false;
      } else if (c == '\\') {
        esc = true;
      } else if (c == '"') {
        inStr = false;
      }
      continue;
    }
    if (c == '"') {
      inStr = true;
    } else if (c == '[' || c == '{') {
      if (++depth > most) most = depth;
      if (most > limit) return most;
    } else if (c == ']' || c == '}') {
      depth--;
    }
  }
  return most;
}

nlohmann::json parseWire(std::string_view text) {
  if (jsonDepth(text) > kJsonDepthMax) return nlohmann::json(nlohmann::json::value_t::discarded);
  return nlohmann::json::parse(text, nullptr, false);
}

}  // namespace lv
