/*
 * Splits, joins and checks drive paths as plain text, without touching the drive. The functions
 * expect "/" only as separator and do not tidy doubled or trailing slashes, so each directory must
 * have one spelling to match as a cache key.
 */
#include "metadata/paths.h"

#include <cerrno>

#include "base/utf8.h"

namespace lv {

std::string parentOf(std::string_view path) {
  auto i = path.rfind('/');
  if (i == std::string_view::npos || i == 0) return "/";
  return std::string(path.substr(0, i));
}

std::string baseName(std::string_view path) {
  auto i = path.rfind('/');
  if (i == std::string_view::npos) return std::string(path);
  return std::string(path.substr(i + 1));
}

std::string joinPath(std::string_view dir, std::string_view name) {
  std::string p(dir);
  if (p.empty() || p.back() != '/') p += '/';
  p += name;
  return p;
}

bool atOrBelow(std::string_view path, std::string_view dir) {
  if (dir == "/") return !path.empty() && path[0] == '/';
  if (path.size() < dir.size() || path.substr(0, dir.size()) != dir) return false;
  // The byte after the prefix must be a slash: "/ab" is not below "/a".
  return path.size() == dir.size() || path[dir.size()] == '/';
}

int nameErr(std::string_view dir, std::string_view name) {
  if (name.size() > kDriveNameMax) return ENAMETOOLONG;
  // Counts what joinPath would build: "abc" in "/" gives 4 bytes, in "/d" 6.
  const size_t path = (dir.size() > 1 ? dir.size() : 0) + 1 + name.size();
  if (path > kDrivePathMax) return ENAMETOOLONG;
  // The explicit length 2 keeps the NUL in the searched set, where a plain literal would end
  // before it.
  if (name.empty() || name == "." || name == ".." ||
      name.find_first_of(std::string_view("/\0", 2)) != std::string_view::npos) {
    return EINVAL;
  }
  if (!validUtf8(name)) return EILSEQ;
  return 0;
}

int targetErr(std::string_view target) {
  if (target.size() > kDrivePathMax) return ENAMETOOLONG;
  if (target.empty() || target.find('\0') != std::string_view::npos) return EINVAL;
  return 0;
}

bool childOf(std::string_view path, std::string_view dir) {
  const size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return false;
  // Spelled exactly as joinPath spells it: "//a" is no entry of "/".
  const std::string_view head = dir == "/" ? std::string_view() : dir;
  return !dir.empty() && path.substr(0, slash) == head && nameErr(dir, path.substr(slash + 1)) == 0;
}

}  // namespace lv
