#include "metadata/tasks.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

#include <unistd.h>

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


// A thread that ended its task takes the next one: a burst of short tasks (the journal starts
// one per record) does not start a thread for each. The kernel's thread ids are not reused soon,
// unlike pthread ids.
TEST(TaskGroup, ANewTaskRunsOnTheThreadThatEndedTheLastOne) {
  taskGroup g;
  pid_t first = 0, second = 0;
  g.go([&] { first = gettid(); });
  g.wait();
  g.go([&] { second = gettid(); });
  g.wait();
  EXPECT_NE(first, 0);
  EXPECT_EQ(first, second);
}

// Idle threads take only as many tasks as there are of them: the others get threads of their
// own, so tasks that wait for each other all run at once.
TEST(TaskGroup, EveryTaskStartsAtOnceWhateverIsIdle) {
  taskGroup g;
  g.go([] {});
  g.wait();  // one thread idle now
  constexpr int n = 4;
  std::mutex mu;
  std::condition_variable cv;
  int started = 0, sawAll = 0;
  for (int i = 0; i < n; i++) {
    g.go([&] {
      std::unique_lock l(mu);
      started++;
      cv.notify_all();
      // Bounded only so that a failure ends: the last task to start is what ends the wait.
      if (cv.wait_for(l, std::chrono::seconds(30), [&] { return started == n; })) sawAll++;
    });
  }
  g.wait();
  EXPECT_EQ(sawAll, n);
}

// What a task held is gone once wait() returns, though its thread lives on; the group's end
// then ends the idle threads (a leak would show under the sanitizers).
TEST(TaskGroup, TheEndEndsIdleThreadsAndTasksLeaveNothingBehind) {
  auto held = std::make_shared<int>(1);
  std::weak_ptr<int> seen = held;
  {
    taskGroup g;
    for (int i = 0; i < 8; i++) g.go([h = held] { (void)*h; });
    held.reset();
    g.wait();
    EXPECT_TRUE(seen.expired());
  }
}

}  // namespace
}  // namespace lv
