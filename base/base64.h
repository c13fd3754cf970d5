// Standard padded Base64 (RFC 4648 section 4), the form JSON byte strings travel in.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace lv {

std::string base64Encode(std::string_view bytes);
// Strict decode: padding required, no characters outside the alphabet (CR and LF are skipped).
std::optional<std::string> base64Decode(std::string_view text);

}  // namespace lv
