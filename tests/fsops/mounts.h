// Mount helpers for tests and benchmarks: whether FUSE can be used here, whether a directory is a
// mount point, running the usual tools on a mount, and libfuse's passthrough_ll example mounted
// over a local directory as a reference.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace lv::fsopstest {

// The kernel's FUSE device can be opened, and we are root (the mounts run as root).
inline bool fuseUsable() {
  int fd = ::open("/dev/fuse", O_RDWR | O_CLOEXEC);
  if (fd < 0) return false;
  ::close(fd);
  return geteuid() == 0;
}

// A shell command's standard output and error, and its exit status.
struct ran {
  std::string out;
  int status = -1;
};
inline ran sh(const std::string& cmd) {
  ran r;
  FILE* p = popen(("(" + cmd + ") 2>&1").c_str(), "r");
  if (!p) return r;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
  int st = pclose(p);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

// s quoted for the shell (s holds no single quote).
inline std::string q(const std::string& s) { return "'" + s + "'"; }

inline bool mounted(const std::string& dir) {
  std::ifstream in("/proc/self/mountinfo");
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream ls(line);
    std::string id, parent, dev, root, point;
    ls >> id >> parent >> dev >> root >> point;
    if (point == dir) return true;
  }
  return false;
}

// Unmounts dir, a mount whose server is gone or going: a plain unmount while something in the
// test still holds a file there refuses, so after a second of refusals it is detached lazily,
// to go once the last file closes. Never leaves it mounted.
inline void unmount(const std::string& dir) {
  for (int i = 0; i < 50 && mounted(dir); i++) {
    sh("fusermount3 -u " + q(dir));
    if (!mounted(dir)) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (mounted(dir)) sh("fusermount3 -uz " + q(dir) + " || umount -l " + q(dir));
}

// passthrough_ll (built in bench/fuse_ref) serving src at dir until destroyed.
class passthroughMount {
 public:
  passthroughMount(const std::string& src, const std::string& dir) : dir_(dir) {
    const char* bin = std::getenv("LV_BINARY_DIR");
    std::string pll = std::string(bin ? bin : ".") + "/bench/fuse_ref/passthrough_ll";
    std::vector<std::string> args = {pll, "-f", "-o", "source=" + src, dir};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, pll.c_str(), nullptr, nullptr, argv.data(), environ) != 0) pid_ = -1;
    for (int i = 0; pid_ > 0 && i < 500 && !mounted(dir); i++) usleep(10'000);
  }
  ~passthroughMount() {
    if (pid_ <= 0) return;
    std::system(("fusermount3 -u '" + dir_ + "'").c_str());
    int st;
    waitpid(pid_, &st, 0);
  }
  passthroughMount(const passthroughMount&) = delete;
  passthroughMount& operator=(const passthroughMount&) = delete;

  bool ok() const { return pid_ > 0 && mounted(dir_); }

 private:
  std::string dir_;
  pid_t pid_ = -1;
};

}  // namespace lv::fsopstest
