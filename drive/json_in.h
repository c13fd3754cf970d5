// JSON that comes from outside (the drive's answers, the change feed): parsed only when its
// nesting stays within a depth no record of the drive comes near, since copying and printing a
// value recurse once per level.
#pragma once

#include <string_view>

#include <nlohmann/json.hpp>

namespace lv {

inline constexpr int kJsonDepthMax = 64;

// The value, or a discarded one (is_discarded()) when text is no JSON or nests deeper.
nlohmann::json parseWire(std::string_view text);
// Nesting depth of arrays and objects in text, counting no further than limit + 1.
int jsonDepth(std::string_view text, int limit = kJsonDepthMax);

}  // namespace lv
