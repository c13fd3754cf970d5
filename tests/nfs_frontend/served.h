// The mount program run as a user runs it with -nfs-serve, and libnfs mounting what it prints:
// the NFS route as another client sees it, with nothing played. start() waits for the two lines
// on standard output; stop() is SIGTERM and kill() a crash.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

extern "C" {
#include <nfsc/libnfs.h>
}

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"

namespace lv::nfsfetest {

inline std::string readAll(const std::string& f) {
  std::ifstream in(f, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class servedMount {
 public:
  // dir holds the cache, the output files and names the mount point; extra flags follow ours.
  servedMount(std::string dir, std::string driveUrl, std::string key,
              std::vector<std::string> extra = {})
      : dir_(std::move(dir)), url_(std::move(driveUrl)), key_(std::move(key)),
        extra_(std::move(extra)) {}
  ~servedMount() {
    unmountClient();
    if (pid_ > 0) kill();
  }
  servedMount(const servedMount&) = delete;
  servedMount& operator=(const servedMount&) = delete;

  std::string cache() const { return dir_ + "/cache"; }
  std::string mountPoint() const { return dir_ + "/mnt/Drive"; }
  std::string out() const { return readAll(dir_ + "/stdout"); }
  std::string err() const { return readAll(dir_ + "/stderr"); }
  pid_t pid() const { return pid_; }
  // The first two lines of standard output once start() succeeded.
  const std::string& address() const { return address_; }
  const std::string& command() const { return command_; }
  nfs_context* nfs() const { return nfs_; }

  // Starts the program and mounts the printed address with libnfs.
  Error start() {
    const char* bin = std::getenv("LV_BINARY_DIR");
    if (!bin) return Error::msg("LV_BINARY_DIR not set");
    const std::string prog = std::string(bin) + "/app/larkvault-mount";
    std::vector<std::string> args = {prog, "-nfs-serve", "-mount", mountPoint(), "-cache", cache(),
                                     "-cache-floor=0"};  // whatever the host disk has free
    args.insert(args.end(), extra_.begin(), extra_.end());
    const std::string outF = dir_ + "/stdout", errF = dir_ + "/stderr";
    ::unlink(outF.c_str());  // the lines of an earlier run are not this one's
    pid_ = fork();
    if (pid_ == 0) {
      int o = ::open(outF.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      int e = ::open(errF.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
      int n = ::open("/dev/null", O_RDONLY);
      dup2(o, 1);
      dup2(e, 2);
      dup2(n, 0);
      setenv("DRIVE_URL", url_.c_str(), 1);
      setenv("DRIVE_KEY", key_.c_str(), 1);
      std::vector<char*> av;
      for (auto& a : args) av.push_back(a.data());
      av.push_back(nullptr);
      execv(prog.c_str(), av.data());
      _exit(127);
    }
    for (int i = 0; i < 600; i++) {
      std::string s = readAll(outF);
      size_t a = s.find('\n'), b = a == std::string::npos ? a : s.find('\n', a + 1);
      if (b != std::string::npos) {
        address_ = s.substr(0, a);
        command_ = s.substr(a + 1, b - a - 1);
        return mountClient();
      }
      int st = 0;
      if (waitpid(pid_, &st, WNOHANG) == pid_) {
        pid_ = -1;
        return Error::msg("the program ended: " + err());
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return Error::msg("no address printed: " + err());
  }

  // SIGTERM; the exit status (-1 when it did not exit normally).
  int stop() {
    unmountClient();
    if (pid_ <= 0) return -1;
    ::kill(pid_, SIGTERM);
    int st = 0;
    waitpid(pid_, &st, 0);
    pid_ = -1;
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  }
  // SIGKILL, leaving the client's handles behind (the client itself stays).
  void kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  void unmountClient() {
    if (nfs_) nfs_destroy_context(nfs_);
    nfs_ = nullptr;
  }
  Error mountClient() {
    unmountClient();
    nfs_context* n = nfs_init_context();
    const std::string u = address_ + "&auto-traverse-mounts=0&dircache=0";
    nfs_url* p = nfs_parse_url_dir(n, u.c_str());
    if (!p) {
      Error e = Error::msg(std::string("url: ") + nfs_get_error(n));
      nfs_destroy_context(n);
      return e;
    }
    int rc = nfs_mount(n, p->server, p->path);
    nfs_destroy_url(p);
    if (rc != 0) {
      Error e = Error::msg(std::string("mount: ") + nfs_get_error(n));
      nfs_destroy_context(n);
      return e;
    }
    nfs_ = n;
    return {};
  }

 private:
  std::string dir_, url_, key_;
  std::vector<std::string> extra_;
  pid_t pid_ = -1;
  std::string address_, command_;
  nfs_context* nfs_ = nullptr;
};

}  // namespace lv::nfsfetest
