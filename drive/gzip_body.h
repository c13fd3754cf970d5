// Request bodies of 1 KiB or more travel gzip-compressed when that saves at least a tenth.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace lv {

inline constexpr size_t kGzipMinBody = 1024;

// gzip at the fastest level.
std::string gzipFast(std::string_view in);
// The compressed body when it is worth sending instead of body, else nothing.
std::optional<std::string> compressBody(std::string_view body);
// Undoes gzipFast; empty on malformed input, or when the output would pass max bytes.
std::optional<std::string> gunzip(std::string_view in, size_t max = SIZE_MAX);

}  // namespace lv
