#include "platform/linux/stale_mount.h"

#include <spawn.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>

#include "base/format.h"

extern char** environ;

namespace lv {

namespace {

// The kernel writes space, tab, newline and backslash in paths as a backslash and three octal
// digits.
std::string unescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); i++) {
    if (s[i] == '\\' && i + 3 < s.size() && s[i + 1] >= '0' && s[i + 1] <= '3' &&
        s[i + 2] >= '0' && s[i + 2] <= '7' && s[i + 3] >= '0' && s[i + 3] <= '7') {
      out.push_back(
          static_cast<char>((s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0')));
      i += 3;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// The mount point the kernel shows for dir: the real path of its parent and its own name. The
// directory itself cannot be resolved while a dead mount covers it.
std::string canonical(const std::string& dir) {
  std::string d = dir;
  while (d.size() > 1 && d.back() == '/') d.pop_back();
  if (d == "/") return d;
  auto slash = d.find_last_of('/');
  std::string parent = slash == std::string::npos ? "." : (slash == 0 ? "/" : d.substr(0, slash));
  std::string name = slash == std::string::npos ? d : d.substr(slash + 1);
  if (name == "." || name == "..") {
    char buf[PATH_MAX];
    return ::realpath(d.c_str(), buf) ? std::string(buf) : d;
  }
  char buf[PATH_MAX];
  if (!::realpath(parent.c_str(), buf)) return d;
  std::string p = buf;
  return (p == "/" ? "" : p) + "/" + name;
}

// The file system on top at point, if any.
std::optional<mountEntry> topMount(const std::string& point) {
  std::ifstream in("/proc/self/mountinfo");
  std::stringstream ss;
  ss << in.rdbuf();
  std::optional<mountEntry> top;
  for (auto& e : parseMountInfo(ss.str())) {
    if (e.point == point) top = std::move(e);
  }
  return top;
}

Error unmount(const std::string& dir, bool lazy) {
  if (geteuid() == 0) {
    if (::umount2(dir.c_str(), lazy ? MNT_DETACH : 0) != 0) {
      return Error::sys(errno, "unmount " + dir);
    }
    return {};
  }
  std::vector<std::string> argv = {"fusermount3", "-u", "-q"};
  if (lazy) argv.push_back("-z");
  argv.push_back("--");
  argv.push_back(dir);
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  pid_t pid;
  if (posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) {
    return Error::msg("unmount " + dir + ": cannot run fusermount3");
  }
  int st = 0;
  while (waitpid(pid, &st, 0) < 0) {
    if (errno != EINTR) return Error::sys(errno, "unmount " + dir);
  }
  if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) {
    return Error::withErrno(EBUSY, strf("unmount %s: fusermount3 -u failed", dir));
  }
  return {};
}

}  // namespace

std::vector<mountEntry> parseMountInfo(std::string_view text) {
  std::vector<mountEntry> out;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    // id parent major:minor root point options [optional fields] - type source super-options
    std::istringstream ls{std::string(line)};
    std::string id, parent, dev, root, point, opts, f;
    if (!(ls >> id >> parent >> dev >> root >> point >> opts)) continue;
    while (ls >> f && f != "-") {
    }
    std::string type;
    if (f != "-" || !(ls >> type)) continue;
    out.push_back({unescape(point), unescape(type)});
  }
  return out;
}

Result<staleResult> clearStaleMount(const std::string& dir, std::string_view fsType) {
  const std::string point = canonical(dir);
  staleResult done = staleResult::none;
  // Kills in a row can leave several dead mounts stacked on one point.
  for (int round = 0; round < 8; round++) {
    auto top = topMount(point);
    if (!top) return done;
    if (top->fsType != fsType) {
      return Error::withErrno(
          EBUSY, strf("mount point %s already holds a %s file system", dir, top->fsType));
    }
    // statfs always reaches the server (stat may be answered from cached attributes), so a
    // connection that is gone shows at once.
    struct statvfs sv;
    if (::statvfs(dir.c_str(), &sv) == 0 || errno != ENOTCONN) {
      return Error::withErrno(EBUSY, strf("mount point %s is already mounted and served", dir));
    }
    Error e = unmount(dir, false);
    if (e) {
      if (Error lazy = unmount(dir, true)) return lazy.wrap("dead mount on " + dir);
      done = staleResult::detached;
    } else if (done == staleResult::none) {
      done = staleResult::unmounted;
    }
  }
  return Error::msg("mount point " + dir + " still holds dead mounts");
}

}  // namespace lv
