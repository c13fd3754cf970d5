#include "metadata/tasks.h"

#include <chrono>
#include <thread>

namespace lv {

namespace {
// The group whose thread this is, if any.
thread_local const void* tServing = nullptr;
}  // namespace

taskGroup::taskGroup() : st_(std::make_shared<state>()) {}

taskGroup::~taskGroup() {
  wait();
  std::unique_lock lk(st_->mu);
  st_->closing = true;
  st_->work.notify_all();
  // A group ended by its own task's closure (see serve) does not wait for that thread.
  const size_t self = tServing == st_.get() ? 1 : 0;
  st_->cv.wait(lk, [&] { return st_->threads == self; });
}

// How long a thread that ended its task waits for another before it ends.
constexpr auto kIdleKeep = std::chrono::seconds(1);

void taskGroup::go(std::function<void()> fn) {
  std::unique_lock lk(st_->mu);
  st_->running++;
  // Only as many tasks are handed over as there are idle threads to take them, so none waits.
  if (st_->idle > st_->handed.size()) {
    st_->handed.push_back(std::move(fn));
    st_->work.notify_one();
    return;
  }
  st_->threads++;
  lk.unlock();
  // The thread keeps the shared state alive, so its last steps after the group is gone are harmless.
  std::thread([st = st_, fn = std::move(fn)]() mutable { serve(st, std::move(fn)); }).detach();
}

void taskGroup::serve(const std::shared_ptr<state>& st, std::function<void()> fn) {
  tServing = st.get();
  for (;;) {
    fn();
    {
      // Ready for the next task as soon as this one has ended, so that a go() right after
      // wait() returned finds this thread.
      std::lock_guard lk(st->mu);
      if (--st->running == 0) st->cv.notify_all();
      st->idle++;
    }
    // After the count, as when each task had a thread: what the task holds may be the last hold
    // on the group's owner, whose end then waits for this very task. Before the idle wait, so
    // nothing a task held lives on with its thread.
    fn = nullptr;
    std::unique_lock lk(st->mu);
    st->work.wait_for(lk, kIdleKeep, [&] { return !st->handed.empty() || st->closing; });
    st->idle--;
    if (st->handed.empty()) break;
    fn = std::move(st->handed.front());
    st->handed.pop_front();
  }
  std::lock_guard lk(st->mu);
  if (--st->threads == 0) st->cv.notify_all();
}

void taskGroup::wait() {
  std::unique_lock lk(st_->mu);
  st_->cv.wait(lk, [&] { return st_->running == 0; });
}

void taskQueue::push(std::function<void()> fn) {
  std::lock_guard lk(mu_);
  items_.push_back(std::move(fn));
  // A worker between two tasks takes a queued one; a worker running a task does not.
  if (busy_ < max_ && busy_ - running_ < items_.size()) {
    busy_++;
    g_.go([this] { serve(); });
  }
}

void taskQueue::serve() {
  std::unique_lock lk(mu_);
  while (!items_.empty()) {
    auto fn = std::move(items_.front());
    items_.pop_front();
    running_++;
    lk.unlock();
    fn();
    lk.lock();
    running_--;
  }
  busy_--;
}

}  // namespace lv
