// Drive paths as the service accepts them: absolute, "/" for the root, no empty, "." or ".."
// components, valid UTF-8 without NUL, names of at most kMaxName bytes (more on an encrypted
// drive, whose names arrive encrypted and therefore longer).
#pragma once

#include <string>
#include <string_view>

namespace lv::localdrive {

inline constexpr size_t kMaxName = 255;
inline constexpr size_t kMaxNameEncrypted = 400;  // Base64url of 16 + 255 bytes is 362
inline constexpr size_t kMaxPath = 4096;
inline constexpr size_t kMaxPathEncrypted = 8192;

bool validPath(std::string_view p, bool encrypted);
bool validDriveName(std::string_view d);
// "/a/b" -> ("/a", "b"); "/a" -> ("/", "a"); "/" -> ("", "").
void splitPath(std::string_view p, std::string* parent, std::string* name);
std::string joinPath(std::string_view parent, std::string_view name);
// p equals dir or lies below it.
bool atOrBelow(std::string_view p, std::string_view dir);

}  // namespace lv::localdrive
