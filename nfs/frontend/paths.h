// Paths as the NFS front end keys them: absolute, lexically clean ("." and ".." resolved, no
// repeated or trailing slash), "/" for the root.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace lv::nfsfe {

// "/" in front, then cleaned. ".." above the root stays at the root.
std::string cleanPath(std::string_view p);
// The components of a clean path; none for "/".
std::vector<std::string> components(std::string_view clean);
// The non-empty parts joined with "/" and cleaned, without a "/" put in front; "" for none.
std::string joinParts(const std::vector<std::string>& parts);
// The directory and last name of a clean path other than "/".
std::string dirOf(std::string_view clean);
std::string baseOf(std::string_view clean);

}  // namespace lv::nfsfe
