// Keys that begin with the personal-token prefix travel as "Authorization: Bearer <key>";
// every other key travels in "x-key". The local drive service uses the same constant.
#pragma once

#include <string_view>

namespace lv {

inline constexpr std::string_view kPersonalTokenPrefix = "lvpt_";

inline bool isPersonalToken(std::string_view key) {
  return key.size() > 4 && key.substr(0, kPersonalTokenPrefix.size()) == kPersonalTokenPrefix;
}

}  // namespace lv
