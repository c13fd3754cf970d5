// The quoted names of the id file: double quotes with backslash escapes (\a \b \f \n \r \t \v,
// \\ and \", \x.. for other control bytes, 0x7F and bytes outside valid UTF-8, \u.... or
// \U........ for valid characters that do not print). unquoteName accepts exactly this syntax,
// so any byte string survives a round trip.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace lv::nfsfe {

std::string quoteName(std::string_view s);
std::optional<std::string> unquoteName(std::string_view q);

}  // namespace lv::nfsfe
