/*
 * Puts nginx, launched through a shell script, in front of a local port. start makes a temporary
 * directory, picks a port, forks, and polls until that port accepts a connection. The directory
 * stays until the destructor, which ends the child before deleting the files it uses.
 */
#include "tests/testing/tls_front.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

namespace lv::testing {

namespace {

// Binding to port 0 makes the kernel choose, and getsockname reads the choice back. A result of 0
// means failure.
int freePort() {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  int port = 0;
  if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
    port = ntohs(a.sin_port);
  }
  close(s);
  return port;
}

bool accepts(int port) {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(s);
  return ok;
}

}  // namespace

TlsFront::~TlsFront() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
  if (!dir_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
}

Error TlsFront::start(int upstreamPort) {
  const char* src = std::getenv("LV_SOURCE_DIR");
  std::string script = std::string(src ? src : ".") + "/tests/testing/tls_front.sh";
  char tmpl[] = "/tmp/lv-tls-front-XXXXXX";
  if (!mkdtemp(tmpl)) return Error::sys(errno, "tls front: mkdtemp");
  dir_ = tmpl;
  port_ = freePort();
  if (port_ == 0) return Error::msg("tls front: no free port");
  std::string up = std::to_string(upstreamPort), port = std::to_string(port_);
  pid_ = fork();
  if (pid_ < 0) return Error::sys(errno, "tls front: fork");
  if (pid_ == 0) {
    execl("/bin/bash", "bash", script.c_str(), dir_.c_str(), up.c_str(), port.c_str(), nullptr);
    // Reached only if execl fails. _exit skips the exit handlers and stdio buffers copied from the
    // test process.
    _exit(127);
  }
  // 200 tries 50 ms apart, about 10 s.
  for (int i = 0; i < 200; i++) {
    if (accepts(port_)) return Error();
    int st;
    if (waitpid(pid_, &st, WNOHANG) == pid_) {
      // The child is already reaped, so the destructor must not signal or wait for that pid.
      pid_ = -1;
      return Error::msg("tls front: nginx ended at start; see " + dir_ + "/error.log");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return Error::msg("tls front: nginx did not start listening");
}

}  // namespace lv::testing
