// gzip for request bodies marked "x-gz" and for chunk answers asked with "gz".
#pragma once

#include <string>

namespace lv::localdrive {

// False when the input is not one complete gzip stream or inflates past `limit` bytes.
bool gunzip(const std::string& in, size_t limit, std::string* out);
// Fastest level.
std::string gzipFast(const std::string& in);
// The gzip stream of in when it is shorter than nine tenths of in. Content larger than 256 KiB
// whose first 64 KiB do not compress that well is taken as not compressing at all.
bool gzipIfSmaller(const std::string& in, std::string* out);

}  // namespace lv::localdrive
