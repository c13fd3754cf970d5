// Mount helpers for tests and benchmarks: whether a directory is a mount point, and libfuse's
// passthrough_ll example mounted over a local directory as a reference.
#pragma once

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

namespace lv::fsopstest {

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
