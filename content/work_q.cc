/*
 * Workers sleep on one condition variable until a task arrives, run it outside the lock, and
 * signal a second one when the queue is empty and the busy count is zero.
 */
#include "content/work_q.h"

namespace lv {

workQ::workQ(int n) {
  if (n < 1) n = 1;
  for (int i = 0; i < n; i++) workers.emplace_back([this] { loop(); });
}

workQ::~workQ() {
  {
    std::lock_guard lk(mu);
    stop = true;
    items.clear();
  }
  cond.notify_all();
  for (auto& w : workers) w.join();
}

void workQ::push(std::function<void()> task) {
  {
    std::lock_guard lk(mu);
    items.push_back(std::move(task));
  }
  cond.notify_one();
}

void workQ::idle() {
  std::unique_lock lk(mu);
  idleCond.wait(lk, [this] { return items.empty() && busy == 0; });
}

void workQ::loop() {
  std::unique_lock lk(mu);
  for (;;) {
    cond.wait(lk, [this] { return stop || !items.empty(); });
    if (stop) return;
    auto t = std::move(items.front());
    items.pop_front();
    busy++;
    lk.unlock();
    t();
    // Destroys the task's captures while busy still counts it, so idle() cannot return before they
    // are gone.
    t = nullptr;
    lk.lock();
    busy--;
    if (items.empty() && busy == 0) idleCond.notify_all();
  }
}

}  // namespace lv
