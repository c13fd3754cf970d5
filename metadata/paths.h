// Drive path arithmetic shared by the directory cache and the change feed. Paths are absolute,
// "/" is the root; no function here touches the file system.
#pragma once

#include <string>
#include <string_view>

namespace lv {

// The path up to its last "/", or "/" when that "/" is the first character or there is none.
// The parent of "/" is "/".
std::string parentOf(std::string_view path);
// The last path component ("" for "/").
std::string baseName(std::string_view path);
// dir + "/" + name, without doubling the root's slash.
std::string joinPath(std::string_view dir, std::string_view name);
// path equals dir or lies below it; every path lies at or below "/".
bool atOrBelow(std::string_view path, std::string_view dir);

}  // namespace lv
