#include "metadata/tasks.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

namespace lv {
namespace {

// A task pushed while another runs gets a worker of its own when the queue allows more: a
// long send must not hold up the ones queued behind it.
TEST(TaskQueue, ATaskQueuedBehindARunningOneStartsAtOnce) {
  taskGroup g;
  taskQueue q(g, 2);
  std::mutex mu;
  std::condition_variable cv;
  bool firstRuns = false, secondRan = false, firstSawIt = false;
  q.push([&] {
    std::unique_lock l(mu);
    firstRuns = true;
    cv.notify_all();
    // Bounded only so that a failure ends: the second task is what ends the wait.
    firstSawIt = cv.wait_for(l, std::chrono::seconds(30), [&] { return secondRan; });
  });
  {
    std::unique_lock l(mu);
    cv.wait(l, [&] { return firstRuns; });
  }
  q.push([&] {
    std::lock_guard l(mu);
    secondRan = true;
    cv.notify_all();
  });
  g.wait();
  EXPECT_TRUE(firstSawIt);
}

// With one worker the tasks run one after another, in order.
TEST(TaskQueue, OneWorkerRunsTasksInTurn) {
  taskGroup g;
  taskQueue q(g, 1);
  std::mutex mu;
  std::vector<int> order;
  for (int i = 0; i < 5; i++) {
    q.push([&, i] {
      std::lock_guard l(mu);
      order.push_back(i);
    });
  }
  g.wait();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
}

}  // namespace
}  // namespace lv
