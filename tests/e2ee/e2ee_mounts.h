// An encrypted drive of the local drive service for real-process tests: device key files made
// and approved with the keys tool, larkvault-mount processes started on it with a key file, and
// a scan of the service's files for anything readable.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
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

namespace lv::e2eetest {

inline std::string slurp(const std::string& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline std::string bin(const std::string& rel) {
  const char* b = std::getenv("LV_BINARY_DIR");
  return std::string(b ? b : ".") + "/" + rel;
}

// The keys tool on the drive "main" of svc, its state kept under dir.
struct keysTool {
  testing::LocalDrive& svc;
  std::string dir;
  fsopstest::ran run(const std::string& args) const {
    return fsopstest::sh(fsopstest::q(bin("tools/e2ee-keys/larkvault-localdrive-keys")) + " " + args);
  }
  // A new device key file at path.
  bool create(const std::string& path) const { return run("create -out " + fsopstest::q(path)).status == 0; }
  fsopstest::ran approve(const std::string& keyFile) const {
    return run("approve -state " + fsopstest::q(dir + "/state") + " -device " + fsopstest::q(keyFile) + " -url " +
               fsopstest::q(svc.baseUrl()));
  }
  fsopstest::ran rekey(const std::string& remove = "") const {
    return run("rekey -state " + fsopstest::q(dir + "/state") + " -url " + fsopstest::q(svc.baseUrl()) +
               (remove.empty() ? "" : " -remove " + fsopstest::q(remove)));
  }
};

// larkvault-mount over FUSE, write-through unless told otherwise.
class mountProc {
 public:
  mountProc(testing::LocalDrive& d, std::string mnt, std::string cache, std::string keyFile)
      : d_(d), mnt_(std::move(mnt)), cache_(std::move(cache)), keyFile_(std::move(keyFile)) {
    std::filesystem::create_directories(mnt_);
  }
  ~mountProc() { kill9(); }
  mountProc(const mountProc&) = delete;
  mountProc& operator=(const mountProc&) = delete;

  // Starts the mount; true once the kernel has it. False when the process ended first (its
  // exit status in exited()).
  bool start(std::vector<std::string> extra = {"-writeback=false"}) {
    const std::string b = bin("app/larkvault-mount");
    log_ = cache_ + ".log";
    std::vector<std::string> env = {"DRIVE_URL=" + d_.baseUrl(), "DRIVE_KEY=" + d_.key()};
    if (!keyFile_.empty()) env.push_back("DRIVE_E2EE_KEY_FILE=" + keyFile_);
    std::vector<char*> envp;
    for (char** e = environ; *e; e++) {
      if (std::string_view(*e).starts_with("DRIVE_")) continue;
      envp.push_back(*e);
    }
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<std::string> args = {b, "-nfs=false", "-mount", mnt_, "-cache", cache_,
                                     "-cache-floor=0"};  // whatever the host disk has free
    args.insert(args.end(), extra.begin(), extra.end());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 2, log_.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    const int rc = posix_spawn(&pid_, b.c_str(), &fa, nullptr, argv.data(), envp.data());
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
        exited_ = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  // SIGTERM until it has unmounted and ended; its exit status, or -1.
  int stop(std::chrono::seconds limit = std::chrono::seconds(120)) {
    if (pid_ <= 0) return -1;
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

  // Write-back: the running mount's status.json shows nothing pending or uploading.
  bool settled(int ms = 120'000) const {
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));  // rewritten once a second
    for (int i = 0; i < ms / 50; i++) {
      auto st = nlohmann::json::parse(slurp(cache_ + "/status.json"), nullptr, false);
      if (st.is_object() && st.value("pending", -1) == 0 && st.value("uploading", -1) == 0) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }
  std::string log() const { return slurp(log_); }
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

// Every file the service keeps (database, its journal files, chunk files), whole.
inline std::vector<std::pair<std::string, std::string>> serviceFiles(const std::string& dataDir) {
  std::vector<std::pair<std::string, std::string>> out;
  for (auto& e : std::filesystem::recursive_directory_iterator(dataDir)) {
    if (e.is_regular_file()) out.emplace_back(e.path().string(), slurp(e.path().string()));
  }
  return out;
}

}  // namespace lv::e2eetest
