// The query of a drive request: a key maps to a list of values (callers set one), encoded the
// way HTML forms are so the service parses it back exactly.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace lv {

using Query = std::map<std::string, std::vector<std::string>, std::less<>>;

// Keys in sorted order, "k=v" joined by "&", bytes outside [A-Za-z0-9-_.~] as %XX, a space as "+".
std::string encodeQuery(const Query& q);
std::string queryEscape(std::string_view s);
// The first value of key, or "".
std::string firstValue(const Query& q, std::string_view key);

}  // namespace lv
