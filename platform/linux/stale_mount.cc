#include "platform/linux/stale_mount.h"

#include <spawn.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <optional>

#include "base/fileio.h"
#include "base/format.h"
#include "platform/linux/tables.h"

extern char** environ;

namespace lv {

namespace {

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
std::optional<platform::mountEntry> topMount(const std::string& point) {
  auto text = readFile("/proc/self/mountinfo");
  std::optional<platform::mountEntry> top;
  for (auto& e : platform::linuxos::parseMountinfo(text ? *text : std::string())) {
    if (e.on == point) top = std::move(e);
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

Result<staleResult> clearStaleMount(const std::string& dir, std::string_view fsType) {
  const std::string point = canonical(dir);
  staleResult done = staleResult::none;
  // Kills in a row can leave several dead mounts stacked on one point.
  for (int round = 0; round < 8; round++) {
    auto top = topMount(point);
    if (!top) return done;
    if (top->fstype != fsType) {
      return Error::withErrno(
          EBUSY, strf("mount point %s already holds a %s file system", dir, top->fstype));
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
