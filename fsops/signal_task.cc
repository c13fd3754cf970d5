/*
 * Turns SIGINT and SIGTERM into calls on an ordinary thread. The handler writes a byte to a pipe,
 * and a detached thread reads it, waits until an operation is registered, then runs stop if set,
 * otherwise unmount. The registering functions share one stopTask with that thread, under its
 * mutex.
 */
#include "fsops/signal_task.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "base/log.h"

namespace lv {

namespace {

int pipeFds[2] = {-1, -1};

void onSignal(int sig) {
  // The handler can interrupt code that is about to look at errno, so the value is put back after
  // write.
  const int saved = errno;
  const char b = static_cast<char>(sig);
  ssize_t r = ::write(pipeFds[1], &b, 1);
  (void)r;
  errno = saved;
}

// The task's unmount operation, set once the mount exists.
struct stopTask {
  std::once_flag once;
  std::mutex mu;  // guards unmount and stop
  std::condition_variable ready;
  std::function<Error()> unmount;
  std::function<void()> stop;  // replaces unmount once set
};

// Never deleted, because the detached thread may still use it while the process exits.
stopTask& task() {
  static auto* t = new stopTask;
  return *t;
}

}  // namespace

void catchStopSignals() {
  stopTask& t = task();
  std::call_once(t.once, [&t] {
    // The pipe must exist before the thread reads it and before a handler can write to it.
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) fatalf("signals: %v", Error::sys(errno, "pipe"));
    ::fcntl(pipeFds[1], F_SETFL, O_NONBLOCK);
    std::thread([&t] {
      for (;;) {
        // Signals that came while none was being handled count as one.
        char b[64];
        ssize_t n = ::read(pipeFds[0], b, sizeof b);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        std::function<Error()> unmount;
        std::function<void()> stop;
        {
          std::unique_lock lk(t.mu);
          t.ready.wait(lk, [&t] { return bool(t.unmount) || bool(t.stop); });
          // Copied so that the call runs without the mutex; stopOnSignals can then register stop
          // even while an unmount is in progress.
          unmount = t.unmount;
          stop = t.stop;
        }
        if (stop) {
          stop();
          continue;
        }
        logf("unmounting");
        if (Error e = unmount()) logf("%v", e);
      }
    }).detach();
    struct sigaction sa {};
    sa.sa_handler = onSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    ::sigaction(SIGINT, &sa, nullptr);
    ::sigaction(SIGTERM, &sa, nullptr);
  });
}

void unmountOnSignals(std::function<Error()> unmount) {
  catchStopSignals();
  stopTask& t = task();
  {
    std::lock_guard lk(t.mu);
    t.unmount = std::move(unmount);
  }
  t.ready.notify_all();
}

void stopOnSignals(std::function<void()> stop) {
  catchStopSignals();
  stopTask& t = task();
  {
    std::lock_guard lk(t.mu);
    t.stop = std::move(stop);
  }
  t.ready.notify_all();
}

}  // namespace lv
