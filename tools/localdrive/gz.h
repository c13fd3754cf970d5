// gzip for request bodies marked "x-gz" and for chunk answers asked with "gz".
#pragma once

#include <string>

namespace lv::localdrive {

// False when the input is not one complete gzip stream or inflates past `limit` bytes.
bool gunzip(const std::string& in, size_t limit, std::string* out);
// Fastest level.
std::string gzipFast(const std::string& in);

}  // namespace lv::localdrive
