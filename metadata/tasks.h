// Background tasks of the file-system core (notifications, tree read-aheads). Each task runs on
// its own detached thread; wait() returns once every task started so far has ended, which is
// what the owner's destructor needs before its fields go away.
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
  ~taskGroup();  // waits
  taskGroup(const taskGroup&) = delete;
  taskGroup& operator=(const taskGroup&) = delete;

  void go(std::function<void()> fn);
  void wait();

 private:
  struct state {
    std::mutex mu;
    std::condition_variable cv;
    size_t running = 0;  // guarded by mu
  };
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
