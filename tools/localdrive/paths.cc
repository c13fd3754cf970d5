/*
 * Validates, splits and joins drive paths as plain byte strings, without touching a file system or
 * normalizing anything. Splitting and joining are inverses on valid paths, with the root as the
 * pair of empty strings.
 */
#include "tools/localdrive/paths.h"

#include "base/utf8.h"

namespace lv::localdrive {

bool validPath(std::string_view p, bool encrypted) {
  if (p.empty() || p[0] != '/') return false;
  if (p == "/") return true;
  if (p.size() > (encrypted ? kMaxPathEncrypted : kMaxPath)) return false;
  if (p.find('\0') != std::string_view::npos || !validUtf8(p)) return false;
  size_t maxName = encrypted ? kMaxNameEncrypted : kMaxName;
  size_t start = 1;
  // The bound includes p.size() so that a trailing slash yields an empty last component: for "/a/"
  // start reaches 3, c is empty and the path is refused.
  while (start <= p.size()) {
    size_t end = p.find('/', start);
    if (end == std::string_view::npos) end = p.size();
    std::string_view c = p.substr(start, end - start);
    if (c.empty() || c == "." || c == ".." || c.size() > maxName) return false;
    start = end + 1;
  }
  return true;
}

// Only ASCII letters, digits, "-", "_" and "." pass, so a name cannot contain a slash.
bool validDriveName(std::string_view d) {
  if (d.empty() || d.size() > 64 || d == "." || d == "..") return false;
  for (char c : d) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '_' || c == '.';
    if (!ok) return false;
  }
  return true;
}

void splitPath(std::string_view p, std::string* parent, std::string* name) {
  if (p == "/" || p.empty()) {
    parent->clear();
    name->clear();
    return;
  }
  size_t slash = p.rfind('/');
  *parent = slash == 0 ? std::string("/") : std::string(p.substr(0, slash));
  *name = std::string(p.substr(slash + 1));
}

std::string joinPath(std::string_view parent, std::string_view name) {
  // An empty parent belongs to the root alone; its children have the parent "/".
  if (parent.empty()) return "/";
  std::string out(parent);
  if (out != "/") out += '/';
  out += name;
  return out;
}

bool atOrBelow(std::string_view p, std::string_view dir) {
  if (dir == "/") return true;
  // The byte after the prefix must be a slash, so "/ab" is not below "/a" but "/a/b" is.
  return p == dir || (p.size() > dir.size() && p.substr(0, dir.size()) == dir &&
                      p[dir.size()] == '/');
}

}  // namespace lv::localdrive
