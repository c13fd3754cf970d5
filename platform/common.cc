/*
 * Formats the result of a connection lookup and runs external commands synchronously. runCommand
 * sends the child's stdout and stderr into one pipe, reads it to the end and only then waits for
 * the child, since a child blocked on a full pipe would never exit. Failures of any step come back
 * in the result's err.
 */
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "base/format.h"
#include "platform/platform.h"

extern char** environ;

namespace lv::platform {

std::string peerStateText(int s) {
  switch (s) {
    case peerListed: return "listed";
    case peerUnlisted: return "unlisted";
    default: return "unknown";
  }
}

std::string pcbScan::text() const {
  // After a failed lookup the counters carry no information, so only the state and the error are
  // printed.
  if (err) return strf("state=%v list_error=%q", peerStateText(state), err.text());
  return strf("state=%v bytes=%d endpoint_records=%d owner_records=%d server_side_pairs=%d "
              "framing_anomaly=%t",
              peerStateText(state), bytes, endpoints, owners, serverSide, badFrame);
}

cmdResult runCommand(const std::vector<std::string>& argv) {
  cmdResult res;
  if (argv.empty()) {
    res.err = Error::msg("no command");
    return res;
  }
  int out[2];
  // Close-on-exec keeps the pipe's own descriptors out of the child; the copies made on 1 and 2
  // below stay open across exec.
  if (::pipe2(out, O_CLOEXEC) != 0) {
    res.err = Error::sys(errno, "pipe");
    return res;
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, out[1], 2);
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  // argv[0] must be a path, as PATH is not searched. The error is the return value, not errno.
  int rc = posix_spawn(&pid, argv[0].c_str(), &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(out[1]);
  if (rc != 0) {
    ::close(out[0]);
    res.err = Error::sys(rc, "exec: " + quote(argv[0]));
    return res;
  }
  char buf[4096];
  // End of file comes only once no write end is open, which is why the parent closes its own copy
  // first.
  for (;;) {
    ssize_t n = ::read(out[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    // Output past 1 MiB is still read but dropped, so the child can keep writing and finish.
    if (res.output.size() < (1 << 20)) res.output.append(buf, static_cast<size_t>(n));
  }
  ::close(out[0]);
  int st = 0;
  pid_t got;
  while ((got = ::waitpid(pid, &st, 0)) < 0 && errno == EINTR) {
  }
  if (got < 0) {
    // Without the child's status its outcome is unknown: never report it as a success.
    res.err = Error::sys(errno, "wait for " + quote(argv[0]));
    return res;
  }
  if (WIFEXITED(st) && WEXITSTATUS(st) != 0) {
    res.err = Error::msg(strf("exit status %d", WEXITSTATUS(st)));
  } else if (WIFSIGNALED(st)) {
    res.err = Error::msg(strf("signal: %d", WTERMSIG(st)));
  }
  return res;
}

}  // namespace lv::platform
