#include "app/log_file.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "base/log.h"

namespace lv {

namespace {

int hupPipe[2] = {-1, -1};

void onHup(int) {
  const int saved = errno;
  const char b = 1;
  ssize_t r = ::write(hupPipe[1], &b, 1);
  (void)r;
  errno = saved;
}

}  // namespace

Error reopenLog(const std::string& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return Error::sys(errno, "log file " + path);
  // dup2 swaps the descriptor in one step: no line is written to a closed standard error.
  if (fd != STDERR_FILENO) {
    if (::dup2(fd, STDERR_FILENO) < 0) {
      int e = errno;
      ::close(fd);
      return Error::sys(e, "log file " + path);
    }
    ::close(fd);
  }
  return Error();
}

Error logToFile(const std::string& path) {
  if (Error e = reopenLog(path)) return e;
  if (::pipe2(hupPipe, O_CLOEXEC) != 0) return Error::sys(errno, "log file: pipe");
  ::fcntl(hupPipe[1], F_SETFL, O_NONBLOCK);
  std::thread([path] {
    for (;;) {
      char b[64];
      ssize_t n = ::read(hupPipe[0], b, sizeof b);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      // Kept writing to the old file when the new one cannot be opened.
      if (Error e = reopenLog(path)) logf("%v", e);
    }
  }).detach();
  struct sigaction sa {};
  sa.sa_handler = onHup;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  ::sigaction(SIGHUP, &sa, nullptr);
  return Error();
}

}  // namespace lv
