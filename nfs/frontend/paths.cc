/*
 * Turns path text into the keys the front end uses, by string work alone, without asking the file
 * system. cleanPath and joinParts share one cleaner, which treats the components as a stack.
 * components, dirOf and baseOf take apart text that is already clean and do no cleaning of their
 * own.
 */
#include "nfs/frontend/paths.h"

namespace lv::nfsfe {

namespace {

// Lexical cleaning of a path; rooted tells whether it began with "/".
std::string clean(std::string_view p, bool rooted) {
  // The views point into p, which must live until the join below. For "a/./b/../c" the stack goes
  // a, a b, a, a c, giving "a/c".
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i <= p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view c = p.substr(i, j - i);
    if (c.empty() || c == ".") {
    } else if (c == "..") {
      // A ".." on the stack cannot be cancelled by another, so the relative "../.." keeps both.
      if (!out.empty() && out.back() != "..") {
        out.pop_back();
      } else if (!rooted) {
        out.push_back(c);
      }
    } else {
      out.push_back(c);
    }
    i = j + 1;
  }
  std::string s = rooted ? "/" : "";
  for (size_t k = 0; k < out.size(); k++) {
    if (k) s += '/';
    s += out[k];
  }
  if (s.empty()) s = ".";
  return s;
}

}  // namespace

std::string cleanPath(std::string_view p) { return clean(std::string("/") + std::string(p), true); }

std::vector<std::string> components(std::string_view c) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < c.size()) {
    size_t j = c.find('/', i);
    if (j == std::string_view::npos) j = c.size();
    if (j > i) out.emplace_back(c.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

std::string joinParts(const std::vector<std::string>& parts) {
  std::string s;
  for (auto& p : parts) {
    if (p.empty()) continue;
    if (!s.empty()) s += '/';
    s += p;
  }
  if (s.empty()) return "";
  return clean(s, s[0] == '/');
}

std::string dirOf(std::string_view c) {
  size_t k = c.rfind('/');
  // With the only slash in front, as in "/a", the cut would leave an empty string, so the root is
  // returned.
  if (k == std::string_view::npos || k == 0) return "/";
  return std::string(c.substr(0, k));
}

std::string baseOf(std::string_view c) {
  size_t k = c.rfind('/');
  return std::string(k == std::string_view::npos ? c : c.substr(k + 1));
}

}  // namespace lv::nfsfe
