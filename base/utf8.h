// UTF-8 well-formedness, as JSON text needs it: the drive's records carry names as JSON strings.
#pragma once

#include <string_view>

namespace lv {

// s is well-formed UTF-8: shortest forms only, no surrogates, nothing above U+10FFFF.
bool validUtf8(std::string_view s);

}  // namespace lv
