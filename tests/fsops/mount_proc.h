// larkvault-mount run as a real process over FUSE against a local drive service: started with
// extra flags (and a device key file on an encrypted drive), stopped with SIGTERM (an orderly
// drain) or killed with SIGKILL as a crash would be, and restarted on the same cache directory;
// with its status as the status file and the control endpoint show it. Its standard error goes
// to CACHE.log. It gets SIGTERM when the test process ends, and its mount is always unmounted
// (lazily when busy) once it is killed. Needs LV_BINARY_DIR (the build tree), root and /dev/fuse.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/fsops/mounts.h"
#include "tests/testing/localdrive_fixture.h"
#include "tests/testing/parent_bound.h"

extern char** environ;

namespace lv::fsopstest {

inline std::string slurp(const std::string& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void spit(const std::string& path, const std::string& b) {
  std::ofstream(path, std::ios::binary).write(b.data(), static_cast<std::streamsize>(b.size()));
}

// A program of the build tree, by its path there.
inline std::string bin(const std::string& rel) {
  const char* b = std::getenv("LV_BINARY_DIR");
  return std::string(b ? b : ".") + "/" + rel;
}

class mountProc {
 public:
  // keyFile: a device key file approved for an encrypted drive; empty on a plain one.
  mountProc(testing::LocalDrive& d, std::string mnt, std::string cache, std::string keyFile = {})
      : d_(d), mnt_(std::move(mnt)), cache_(std::move(cache)), keyFile_(std::move(keyFile)) {
    std::filesystem::create_directories(mnt_);
  }
  ~mountProc() { kill9(); }
  mountProc(const mountProc&) = delete;
  mountProc& operator=(const mountProc&) = delete;

  // Starts the mount with these extra flags; true once the kernel has it. False when the process
  // ended first (its exit status in exited()).
  bool start(std::vector<std::string> extra = {}) {
    const std::string b = bin("app/larkvault-mount");
    log_ = cache_ + ".log";
    std::vector<std::string> env = {"DRIVE_URL=" + (url.empty() ? d_.baseUrl() : url),
                                    "DRIVE_KEY=" + d_.key()};
    if (!keyFile_.empty()) env.push_back("DRIVE_E2EE_KEY_FILE=" + keyFile_);
    std::vector<char*> envp;
    for (char** e = environ; *e; e++) {
      if (!std::string_view(*e).starts_with("DRIVE_")) envp.push_back(*e);
    }
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<std::string> args = {b, "-nfs=false", "-mount", mnt_, "-cache", cache_,
                                     "-cache-floor=0"};  // whatever the host disk has free
    args.insert(args.end(), extra.begin(), extra.end());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const pid_t self = ::getpid();
    pid_ = fork();
    if (pid_ == 0) {
      // SIGTERM: with the test gone, the mount unmounts itself on its way out.
      testing::boundToParent(self, SIGTERM);
      const int fd = ::open(log_.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
      if (fd >= 0) dup2(fd, 2);
      if (fd > 2) ::close(fd);
      execve(b.c_str(), argv.data(), envp.data());
      _exit(127);
    }
    if (pid_ < 0) {
      pid_ = -1;
      return false;
    }
    for (int i = 0; i < 2000; i++) {
      if (mounted(mnt_)) return true;
      int st;
      if (waitpid(pid_, &st, WNOHANG) == pid_) {
        pid_ = -1;
        exited_ = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  // SIGTERM: unmount, drain, final status. The exit status, or -1.
  int stop(std::chrono::seconds limit = std::chrono::seconds(300)) {
    if (pid_ <= 0) return -1;
    // A busy mount refuses the unmount; ask again until it goes.
    const auto until = std::chrono::steady_clock::now() + limit;
    int st = 0;
    for (int i = 0;; i++) {
      if (i % 100 == 0) ::kill(pid_, SIGTERM);
      if (waitpid(pid_, &st, WNOHANG) == pid_) break;
      if (std::chrono::steady_clock::now() > until) {
        kill9();
        return -1;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    pid_ = -1;
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  }

  // SIGKILL, as a crash would, then the kernel's mount goes too.
  void kill9() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      int st;
      waitpid(pid_, &st, 0);
      pid_ = -1;
    }
    unmount(mnt_);
  }

  nlohmann::json status() const {
    auto j = nlohmann::json::parse(slurp(cache_ + "/status.json"), nullptr, false);
    return j.is_discarded() ? nlohmann::json::object() : j;
  }
  // The running mount's status as its control endpoint answers it now; the status file lags up
  // to a second behind, long enough to miss a short hold.
  nlohmann::json liveStatus() const {
    auto r = sh("curl -s --max-time 5 --unix-socket " + q(cache_ + "/control.sock") +
                " http://localhost/status");
    auto j = nlohmann::json::parse(r.out, nullptr, false);
    return j.is_discarded() ? nlohmann::json::object() : j;
  }
  // Waits until the running mount's status shows nothing pending or uploading.
  bool settled(int ms = 120'000) const {
    // The status file is rewritten once a second: what it shows after that includes every
    // change made before the call.
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    for (int i = 0; i < ms / 50; i++) {
      auto s = status();
      if (s.value("pending", -1) == 0 && s.value("uploading", -1) == 0) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }
  std::string log() const { return slurp(log_); }
  std::string url;  // DRIVE_URL when not empty, else the service's own address
  const std::string& dir() const { return mnt_; }
  const std::string& cache() const { return cache_; }
  int exited() const { return exited_; }

 private:
  testing::LocalDrive& d_;
  const std::string mnt_, cache_, keyFile_;
  std::string log_;
  pid_t pid_ = -1;
  int exited_ = -1;
};

}  // namespace lv::fsopstest
