// nfs-ganesha as a reference NFS server in tests and benchmarks: started in the foreground on
// fixed loopback ports with one VFS export of a local directory, after rpcbind (started here, and
// stopped again, when none runs). available() is false when the packages are not installed;
// callers then skip.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

extern "C" {
#include <nfsc/libnfs.h>
}

#include "base/error.h"
#include "base/rand.h"

// Runs an nfs-ganesha server for the lifetime of one object and gives out URLs and mounted libnfs
// contexts for it. The constructor just makes a temporary directory. start() makes sure that port
// 111 answers, picks two ports, writes the configuration and tries real mounts until one succeeds;
// url() and mount() use the ports it stored, so they come after it. The destructor stops the
// processes started here and then removes the directory.
extern char** environ;

namespace lv::nfsfetest {

class ganesha {
 public:
  // The VFS plugin is looked for in two library directories, because the export that start()
  // configures uses that backend.
  static bool available() {
    return ::access("/usr/bin/ganesha.nfsd", X_OK) == 0 && ::access("/usr/sbin/rpcbind", X_OK) == 0 &&
           (std::filesystem::exists("/usr/lib/x86_64-linux-gnu/ganesha/libfsalvfs.so") ||
            std::filesystem::exists("/usr/lib/ganesha/libfsalvfs.so"));
  }

  ganesha() {
    dir_ = (std::filesystem::temp_directory_path() / ("lv-ganesha-" + randHex(4))).string();
    std::filesystem::create_directories(dir_ + "/export");
  }
  ~ganesha() {
    // The server goes before the rpcbind it was started after, and the directory last, since the
    // server's log and export live there.
    stop(ganeshaPid_);
    stop(rpcbindPid_);
    // With an error code a failed removal does not throw out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  // The exported directory.
  std::string exportDir() const { return dir_ + "/export"; }
  uint16_t nfsPort() const { return nfsPort_; }

  Error start() {
    // An rpcbind that already answers is used as it is; rpcbindPid_ then stays -1 and the
    // destructor leaves that process alone.
    if (!listening(111)) {
      rpcbindPid_ = spawn({"/usr/sbin/rpcbind", "-f"});
      for (int i = 0; i < 100 && !listening(111); i++) sleep(20);
      if (!listening(111)) return Error::msg("rpcbind did not start");
    }
    nfsPort_ = freePort();
    mntPort_ = freePort();
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // the server is spawned.
    std::ofstream(dir_ + "/ganesha.conf")
        << "NFS_CORE_PARAM {\n  NFS_Port = " << nfsPort_ << ";\n  MNT_Port = " << mntPort_
        << ";\n  Bind_addr = 127.0.0.1;\n  Protocols = 3;\n  Enable_NLM = false;\n"
        << "  Enable_RQUOTA = false;\n}\nNFSV4 { Graceless = true; }\n"
        << "EXPORT {\n  Export_Id = 1;\n  Path = " << exportDir() << ";\n  Pseudo = /export;\n"
        << "  Access_Type = RW;\n  Squash = No_Root_Squash;\n  Protocols = 3;\n"
        << "  Transports = TCP;\n  FSAL { Name = VFS; }\n}\n"
        << "LOG { Default_Log_Level = WARN; }\n";
    ganeshaPid_ = spawn({"/usr/bin/ganesha.nfsd", "-F", "-f", dir_ + "/ganesha.conf", "-L",
                         dir_ + "/ganesha.log", "-p", dir_ + "/ganesha.pid"});
    // A mount that works shows that both the mount and the NFS service answer. The pauses add up
    // to 300 times 50 ms, 15 seconds, plus the time of the tries.
    for (int i = 0; i < 300; i++) {
      if (nfs_context* n = mount()) {
        nfs_destroy_context(n);
        return {};
      }
      sleep(50);
    }
    return Error::msg("nfs-ganesha did not start; see " + dir_ + "/ganesha.log");
  }

  // rel follows the export directory directly, so it must start with a slash.
  std::string url(const std::string& rel = "") const {
    return "nfs://127.0.0.1" + exportDir() + rel + "?nfsport=" + std::to_string(nfsPort_) +
           "&mountport=" + std::to_string(mntPort_) + "&version=3&auto-traverse-mounts=0";
  }
  // A mounted libnfs context, or null; with uid, its calls carry that user (and group).
  nfs_context* mount(int uid = -1) const {
    nfs_context* n = nfs_init_context();
    // The ids are set before the mount, so the mount itself carries them too.
    if (uid >= 0) {
      nfs_set_uid(n, uid);
      nfs_set_gid(n, uid);
    }
    nfs_url* u = nfs_parse_url_dir(n, url().c_str());
    // A URL that does not parse takes the same failure path as a refused mount.
    int rc = u ? nfs_mount(n, u->server, u->path) : -1;
    if (u) nfs_destroy_url(u);
    if (rc != 0) {
      nfs_destroy_context(n);
      return nullptr;
    }
    // The caller owns the context and must destroy it.
    return n;
  }

 private:
  static void sleep(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }
  static bool listening(uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
    ::close(fd);
    return ok;
  }
  // Binding to port 0 lets the kernel choose, and getsockname tells which port it was.
  static uint16_t freePort() {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    socklen_t l = sizeof sa;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &l);
    ::close(fd);
    return ntohs(sa.sin_port);
  }
  // argv[0] must be a full path, as posix_spawn does not search PATH. Returns -1 on failure, which
  // stop() ignores.
  static pid_t spawn(const std::vector<std::string>& argv) {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    std::vector<char*> a;
    for (auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
    a.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawn(&pid, argv[0].c_str(), &fa, nullptr, a.data(), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&fa);
    return pid;
  }
  static void stop(pid_t pid) {
    // Besides skipping what was never started, this keeps -1 from kill, where it would mean every
    // process that may be signalled.
    if (pid <= 0) return;
    ::kill(pid, SIGTERM);
    // Waits up to 200 times 25 ms, 5 seconds, for an orderly exit before killing.
    for (int i = 0; i < 200; i++) {
      if (::waitpid(pid, nullptr, WNOHANG) == pid) return;
      sleep(25);
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }

  std::string dir_;
  uint16_t nfsPort_ = 0, mntPort_ = 0;
  pid_t rpcbindPid_ = -1, ganeshaPid_ = -1;
};

}  // namespace lv::nfsfetest
