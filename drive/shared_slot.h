// An atomically replaceable shared value for hot paths: load() never spins or locks (unlike
// std::atomic<std::shared_ptr>, which spins on a lock bit under contention). Every value ever
// stored stays alive as long as the slot, so use it only for values replaced rarely (a drive
// key after a re-key, a name learnt once).
#pragma once

#include <atomic>
#include <deque>
#include <memory>
#include <mutex>

namespace lv {

template <class T>
class sharedSlot {
 public:
  std::shared_ptr<const T> load() const {
    const std::shared_ptr<const T>* p = cur_.load(std::memory_order_acquire);
    return p ? *p : nullptr;
  }
  void store(std::shared_ptr<const T> v) {
    std::lock_guard<std::mutex> g(mu_);
    kept_.push_back(std::move(v));
    cur_.store(&kept_.back(), std::memory_order_release);
  }

 private:
  std::mutex mu_;  // guards kept_ (writers only)
  std::deque<std::shared_ptr<const T>> kept_;  // deque: elements never move
  std::atomic<const std::shared_ptr<const T>*> cur_{nullptr};
};

}  // namespace lv
