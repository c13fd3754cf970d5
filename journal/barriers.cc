/*
 * Turns a barrier record into a predicate over earlier records, by string tests on paths alone.
 * barrierDep picks the scope from the operation: a removed directory's subtree, a git repository's
 * refs and objects, or the directory a renamed file came from. A rename among the earlier records
 * matches by either of its paths.
 */
#include "journal/barriers.h"

#include "base/strings.h"
#include "journal/journal.h"
#include "metadata/paths.h"

namespace lv {

namespace {

std::string_view lastOf(std::string_view p) {
  const size_t at = p.rfind('/');
  return at == std::string_view::npos ? p : p.substr(at + 1);
}

// A record touches what its path, or for a rename its old path, names.
template <class F>
std::function<bool(const jrec&)> either(F f) {
  return [f](const jrec& r) { return f(r.Path) || (!r.From.empty() && f(r.From)); };
}

}  // namespace

bool under(std::string_view p, std::string_view d) { return atOrBelow(p, d); }

std::string gitRepo(std::string_view p) {
  // The first "/.git/" wins, even over a later "/refs/": /a/.git/refs/heads/x.lock gives /a/.git,
  // as at + 5 stops before the slash.
  if (size_t at = p.find("/.git/"); at != std::string_view::npos) {
    return std::string(p.substr(0, at + 5));
  }
  if (size_t at = p.rfind("/refs/"); at != std::string_view::npos) {
    return std::string(p.substr(0, at));
  }
  const std::string parent = parentOf(p);
  if (endsWith(parent, ".git")) return parent;
  return "";
}

bool gitRefOrObject(std::string_view repo, std::string_view p) {
  if (!under(p, repo)) return false;
  // rest keeps its leading slash, so /objects/ directly below the repository matches too.
  const std::string_view rest = p.substr(repo.size());
  if (rest.find("/objects/") != std::string_view::npos ||
      rest.find("/refs/") != std::string_view::npos) {
    return true;
  }
  const std::string_view last = lastOf(p);
  return endsWith(last, "HEAD") || last == "packed-refs" || last == "shallow";
}

std::function<bool(const jrec&)> barrierDep(const jrec& rec) {
  if (rec.Op == "rd") {
    return either([d = rec.Path](const std::string& p) { return under(p, d); });
  }
  if (rec.Op != "mvd") return {};
  if (std::string repo = gitRepo(rec.From); !repo.empty()) {
    // The new name decides here, not the old one.
    if (lastOf(rec.Path) == "config") return {};
    return either([repo](const std::string& p) { return gitRefOrObject(repo, p); });
  }
  return either([d = parentOf(rec.From)](const std::string& p) { return under(p, d); });
}

}  // namespace lv
