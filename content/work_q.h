// The read-ahead workers: a fixed pool of threads over an unbounded first-in first-out queue.
// The destructor drops what is still queued and joins the workers after their current task.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace lv {

class workQ {
 public:
  explicit workQ(int n);
  ~workQ();
  workQ(const workQ&) = delete;
  workQ& operator=(const workQ&) = delete;

  void push(std::function<void()> task);
  // Returns once the queue is empty and no worker runs a task (tests and shutdown).
  void idle();

 private:
  void loop();

  std::mutex mu;
  std::condition_variable cond;      // one signal per pushed task, and at shutdown
  std::condition_variable idleCond;  // signalled when a worker finds nothing to do
  std::deque<std::function<void()>> items;  // guarded by mu
  int busy = 0;                             // guarded by mu
  bool stop = false;                        // guarded by mu
  std::vector<std::thread> workers;
};

// The newWorkQ of start-up.
inline std::unique_ptr<workQ> newWorkQ(int n) { return std::make_unique<workQ>(n); }

}  // namespace lv
