#include "metadata/tasks.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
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

// A task's closure may hold the last reference to the group's owner: the owner then ends on
// the group's own thread, once the task has ended, and the group's end must not wait for it.
TEST(TaskGroup, AClosureHoldingTheLastReferenceEndsTheOwner) {
  std::promise<void> ended;
  struct signal {
    std::promise<void>* p;
    ~signal() { p->set_value(); }
  };
  struct owner {
    explicit owner(std::promise<void>* p) : s{p} {}
    signal s;  // before g: goes after the group has ended
    taskGroup g;
  };
  std::promise<void> released;
  auto go = released.get_future().share();
  {
    auto o = std::make_shared<owner>(&ended);
    o->g.go([o, go] { go.wait(); });
  }
  released.set_value();
  // Bounded only so that a failure ends.
  EXPECT_EQ(ended.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
}

}  // namespace
}  // namespace lv
