// Drive path arithmetic shared by the directory cache and the change feed. Paths are absolute,
// "/" is the root; no function here touches the file system.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace lv {

inline constexpr size_t kDriveNameMax = 255;   // bytes of one name
inline constexpr size_t kDrivePathMax = 4096;  // bytes of a whole path, the leading "/" included

// The path up to its last "/", or "/" when that "/" is the first character or there is none.
// The parent of "/" is "/".
std::string parentOf(std::string_view path);
// The last path component ("" for "/").
std::string baseName(std::string_view path);
// dir + "/" + name, without doubling the root's slash.
std::string joinPath(std::string_view dir, std::string_view name);
// path equals dir or lies below it; every path lies at or below "/".
bool atOrBelow(std::string_view path, std::string_view dir);

// 0 when the drive can hold name as an entry of the directory dir; else why not, as an error
// number: ENAMETOOLONG for a name over 255 bytes or a path over 4096, EILSEQ for a name that is
// not UTF-8 (the drive's records are JSON text), EINVAL for "", ".", ".." and names holding "/"
// or NUL. An empty dir (a directory no longer reachable) counts as the root.
int nameErr(std::string_view dir, std::string_view name);
// 0 when the drive can hold target as a link's target (any bytes: it travels as a byte string);
// else ENAMETOOLONG over 4096 bytes, EINVAL for an empty target or one holding NUL.
int targetErr(std::string_view target);
// path names an entry directly inside dir that the mount can serve (see nameErr).
bool childOf(std::string_view path, std::string_view dir);

}  // namespace lv
