#include "metadata/tasks.h"

#include <thread>

namespace lv {

taskGroup::taskGroup() : st_(std::make_shared<state>()) {}

taskGroup::~taskGroup() { wait(); }

void taskGroup::go(std::function<void()> fn) {
  {
    std::lock_guard lk(st_->mu);
    st_->running++;
  }
  // The thread keeps the shared state alive, so ending after the group is gone is harmless.
  std::thread([st = st_, fn = std::move(fn)] {
    fn();
    std::lock_guard lk(st->mu);
    if (--st->running == 0) st->cv.notify_all();
  }).detach();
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
