// Small string helpers shared by the subsystems.
#pragma once

#include <string_view>

namespace lv {

// s without leading and trailing ASCII white space.
inline std::string_view trimSpace(std::string_view s) {
  auto space = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
  };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

inline bool endsWith(std::string_view s, std::string_view tail) { return s.ends_with(tail); }

}  // namespace lv
