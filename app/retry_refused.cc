/*
 * Writes files kept in the conflicts folder back through a running mount, so that they are saved
 * again like any other write. Each kept file has a sidecar, its own name plus ".json", which gives
 * the path on the drive and the reason it was kept. retryRefused walks the sidecars and copyTo
 * does each copy; the kept pair is deleted only after copyTo reports success, so copyTo must pass
 * on every error it meets.
 */
#include "app/retry_refused.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <nlohmann/json.hpp>
#include <vector>

#include "base/fileio.h"
#include "base/log.h"
#include "base/strings.h"

namespace lv {

namespace {

// Resolves "." and ".." by text alone, and a ".." with nothing left to remove is dropped, so the
// result cannot climb above its start: "/a/../../b" gives just "b".
std::vector<std::string> components(const std::string& p) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i <= p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string::npos) j = p.size();
    std::string c = p.substr(i, j - i);
    if (c == "..") {
      if (!out.empty()) out.pop_back();
    } else if (!c.empty() && c != ".") {
      out.push_back(std::move(c));
    }
    i = j + 1;
  }
  return out;
}

// Closes whatever descriptor it holds at the end, which lets copyTo swap fd while walking down.
// Copying a guard would close the same descriptor twice.
struct fdGuard {
  int fd = -1;
  ~fdGuard() {
    if (fd >= 0) ::close(fd);
  }
};

Error copyFd(int in, int out, const std::string& dst) {
  std::vector<char> buf(1 << 20);
  for (;;) {
    ssize_t n = ::read(in, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Error::sys(errno, "read");
    if (n == 0) return {};
    if (Error e = writeAll(out, std::string_view(buf.data(), static_cast<size_t>(n)), dst)) return e;
  }
}

// A mounted directory is on another device than its parent. The inode test covers "/", whose ".."
// is itself. Without this check, files would be written into the plain directory beneath an absent
// mount and their kept copies deleted.
bool isMountPoint(const std::string& dir) {
  struct stat here, up;
  if (::stat(dir.c_str(), &here) != 0 || !S_ISDIR(here.st_mode)) return false;
  if (::stat((dir + "/..").c_str(), &up) != 0) return false;
  return here.st_dev != up.st_dev || here.st_ino == up.st_ino;
}

}  // namespace

std::string cleanAbs(const std::string& p) {
  std::string out;
  for (auto& c : components(p)) out += "/" + c;
  return out.empty() ? "/" : out;
}

Error copyTo(const std::string& src, const std::string& root, const std::string& rel) {
  fdGuard in{::open(src.c_str(), O_RDONLY | O_CLOEXEC)};
  if (in.fd < 0) return Error::sys(errno, "open " + src);
  std::vector<std::string> parts = components(rel);
  std::string dst = root + cleanAbs(rel);
  if (parts.empty()) return Error::withErrno(EISDIR, "open " + dst + ": is a directory");
  fdGuard dir{::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  if (dir.fd < 0) return Error::sys(errno, "open " + root);
  std::string at = root;
  // Creates and enters each parent in turn, relative to the descriptor of the one above: for
  // "a/b/c.txt" that is "a", then "b". The last component is left for the file itself.
  for (size_t i = 0; i + 1 < parts.size(); i++) {
    at += "/" + parts[i];
    if (::mkdirat(dir.fd, parts[i].c_str(), 0755) != 0 && errno != EEXIST) {
      return Error::sys(errno, "mkdir " + at);
    }
    // An existing name passes mkdirat whatever it is; this open then fails unless it is a real
    // directory, not a symbolic link.
    int next = ::openat(dir.fd, parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0) return Error::sys(errno, "open " + at);
    ::close(dir.fd);
    dir.fd = next;
  }
  // A file already at that path is overwritten.
  int out = ::openat(dir.fd, parts.back().c_str(),
                     O_RDWR | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (out < 0) return Error::sys(errno, "open " + dst);
  Error err = copyFd(in.fd, out, dst);
  // A file system may report a failed write only at close, so this result counts too; an earlier
  // copy error takes precedence.
  if (::close(out) != 0 && !err) err = Error::sys(errno, "close " + dst);
  return err;
}

// A missing conflicts folder yields zero counts, not an error. Sidecars that are skipped count as
// neither sent nor failed.
Result<retryCounts> retryRefused(const std::string& cacheDir, const std::string& mountDir) {
  if (!isMountPoint(mountDir)) {
    return Error::msg(mountDir + " is not a mounted file system; start the mount first");
  }
  std::string folder = cacheDir + "/.larkvault-conflicts";
  std::vector<std::string> sidecars;
  if (DIR* d = ::opendir(folder.c_str())) {
    while (struct dirent* e = ::readdir(d)) {
      std::string n = e->d_name;
      // A bare ".json" is left out, as it would name no content file.
      if (n.size() > 5 && endsWith(n, ".json")) sidecars.push_back(n);
    }
    ::closedir(d);
  }
  std::sort(sidecars.begin(), sidecars.end());
  retryCounts c;
  for (auto& name : sidecars) {
    std::string side = folder + "/" + name;
    auto text = readHead(side, 1 << 20);
    if (!text) continue;
    // With exceptions off, bad JSON gives a discarded value, which is not an object and is skipped
    // below.
    auto j = nlohmann::json::parse(*text, nullptr, false);
    if (!j.is_object()) continue;
    auto p = j.find("path");
    auto r = j.find("reason");
    std::string path = p != j.end() && p->is_string() ? p->get<std::string>() : "";
    std::string reason = r != j.end() && r->is_string() ? r->get<std::string>() : "";
    if (path.empty() || reason.rfind("damaged", 0) == 0) continue;
    // Dropping the five characters of ".json" turns "f1.json" into "f1", the kept content.
    std::string content = side.substr(0, side.size() - 5);
    if (Error e = copyTo(content, mountDir, path)) {
      logf("retry-refused: %s: %v", path, e);
      c.failed++;
      continue;
    }
    ::unlink(content.c_str());
    ::unlink(side.c_str());
    c.sent++;
  }
  return c;
}

}  // namespace lv
