#include "metadata/paths.h"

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
  return path.size() == dir.size() || path[dir.size()] == '/';
}

}  // namespace lv
