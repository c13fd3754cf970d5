// UTF-8 well-formedness, as JSON text needs it: the drive's records carry names as JSON strings.
// Shortest forms only, no surrogates, nothing above U+10FFFF.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace lv {

// Length of the well-formed character at s[i] (1 for ASCII), 0 when the bytes there are not one.
// cp, when given, receives the code point. i < s.size().
size_t utf8CharAt(std::string_view s, size_t i, uint32_t* cp = nullptr);

bool validUtf8(std::string_view s);

}  // namespace lv
