// larkvault-mount run as a real process over FUSE against a local drive service, for the
// write-back tests: started, stopped with SIGTERM (an orderly drain) or killed with SIGKILL, and
// restarted on the same cache directory; plus a second, write-through mount with an empty cache
// that shows what the drive holds.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/fsops/mounts.h"
#include "tests/testing/localdrive_fixture.h"

extern char** environ;

namespace lv::wbtest {

inline std::string slurp(const std::string& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void spit(const std::string& path, const std::string& b) {
  std::ofstream(path, std::ios::binary).write(b.data(), static_cast<std::streamsize>(b.size()));
}

class mountProc {
 public:
  // keyFile: path of a device key file approved for an encrypted drive; empty on a plain one.
  mountProc(testing::LocalDrive& d, std::string mnt, std::string cache, std::string keyFile = {})
      : d_(d), mnt_(std::move(mnt)), cache_(std::move(cache)), keyFile_(std::move(keyFile)) {
    std::filesystem::create_directories(mnt_);
  }
  ~mountProc() {
    if (pid_ > 0) kill9();
  }
  mountProc(const mountProc&) = delete;
  mountProc& operator=(const mountProc&) = delete;

  // Starts the mount with these extra flags and waits until the kernel has it.
  bool start(std::vector<std::string> extra = {}) {
    const std::string bin = std::string(std::getenv("LV_BINARY_DIR")) + "/app/larkvault-mount";
    log_ = cache_ + ".log";
    std::vector<std::string> env = {"DRIVE_URL=" + (url.empty() ? d_.baseUrl() : url),
                                    "DRIVE_KEY=" + d_.key()};
    if (!keyFile_.empty()) env.push_back("DRIVE_E2EE_KEY_FILE=" + keyFile_);
    std::vector<char*> envp;
    for (char** e = environ; *e; e++) envp.push_back(*e);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<std::string> args = {bin, "-nfs=false", "-mount", mnt_, "-cache", cache_,
                                     "-cache-floor=0"};  // whatever the host disk has free
    args.insert(args.end(), extra.begin(), extra.end());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 2, log_.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    const int rc = posix_spawn(&pid_, bin.c_str(), &fa, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) {
      pid_ = -1;
      return false;
    }
    for (int i = 0; i < 2000; i++) {
      if (fsopstest::mounted(mnt_)) return true;
      int st;
      if (waitpid(pid_, &st, WNOHANG) == pid_) {
        pid_ = -1;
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
    for (int i = 0; i < 100 && fsopstest::mounted(mnt_); i++) {
      fsopstest::sh("fusermount3 -u " + fsopstest::q(mnt_));
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

  nlohmann::json status() const {
    auto j = nlohmann::json::parse(slurp(cache_ + "/status.json"), nullptr, false);
    return j.is_discarded() ? nlohmann::json::object() : j;
  }
  // The running mount's status as its control endpoint answers it now; the status file lags up
  // to a second behind, long enough to miss a short hold.
  nlohmann::json liveStatus() const {
    auto r = fsopstest::sh("curl -s --max-time 5 --unix-socket " +
                           fsopstest::q(cache_ + "/control.sock") + " http://localhost/status");
    auto j = nlohmann::json::parse(r.out, nullptr, false);
    return j.is_discarded() ? nlohmann::json::object() : j;
  }
  // Waits until the running mount's status shows nothing pending.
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

 private:
  testing::LocalDrive& d_;
  const std::string mnt_, cache_, keyFile_;
  std::string log_;
  pid_t pid_ = -1;
};

// A scratch directory removed with everything in it.
struct scratch {
  scratch() {
    path = (std::filesystem::temp_directory_path() / ("lv-wb-" + std::to_string(::getpid()) +
                                                      "-" + std::to_string(n++)))
               .string();
    std::filesystem::create_directories(path);
  }
  ~scratch() {
    if (keep) {
      std::fprintf(stderr, "kept %s for a look\n", path.c_str());
      return;
    }
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
  std::string path;
  bool keep = false;  // leave it behind (a failed test's evidence)
  static inline int n = 0;
};

}  // namespace lv::wbtest
