// Background tasks of the file-system core (notifications, tree read-aheads, journal sends). Each
// task starts at once on a thread of its own; a thread that ended its task stays idle for a second
// and takes the next one, so a burst of short tasks does not start a thread for each. wait()
// returns once every task started so far has ended, which is what the owner's destructor needs
// before its fields go away; the destructor also ends the idle threads.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

namespace lv {

class taskGroup {
 public:
  taskGroup();
  ~taskGroup();  // waits, then ends the idle threads
  taskGroup(const taskGroup&) = delete;
  taskGroup& operator=(const taskGroup&) = delete;

  void go(std::function<void()> fn);
  void wait();

 private:
  struct state {
    std::mutex mu;
    std::condition_variable cv;    // running reached 0, or a thread ended
    std::condition_variable work;  // handed holds a task, or closing
    size_t running = 0;            // tasks started and not ended; guarded by mu
    size_t threads = 0;            // threads alive; guarded by mu
    size_t idle = 0;               // of them, those waiting for a task; guarded by mu
    std::deque<std::function<void()>> handed;  // tasks for idle threads; guarded by mu
    bool closing = false;                      // guarded by mu
  };
  static void serve(const std::shared_ptr<state>& st, std::function<void()> fn);
  std::shared_ptr<state> st_;
};

// A queue of short tasks served by at most `workers` threads, started on demand and ended when
// the queue is empty. Pushing never blocks on a task.
class taskQueue {
 public:
  taskQueue(taskGroup& g, size_t workers) : g_(g), max_(workers) {}
  void push(std::function<void()> fn);

 private:
  void serve();

  taskGroup& g_;
  const size_t max_;
  std::mutex mu_;
  std::deque<std::function<void()>> items_;  // guarded by mu_
  size_t busy_ = 0;                          // workers running; guarded by mu_
  size_t running_ = 0;                       // of them, those in a task; guarded by mu_
};

}  // namespace lv
