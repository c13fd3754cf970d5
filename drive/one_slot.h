// A channel of one value: put() once, wait() until it is there. Shared by pointer between the
// side that fills it and the side that waits.
#pragma once

#include <condition_variable>
#include <mutex>
#include <optional>

namespace lv {

template <class T>
class oneSlot {
 public:
  void put(T v) {
    std::lock_guard<std::mutex> g(mu_);
    if (v_) return;  // the slot holds one value; later ones are dropped
    v_ = std::move(v);
    cv_.notify_all();
  }
  T wait() {
    std::unique_lock<std::mutex> g(mu_);
    cv_.wait(g, [&] { return v_.has_value(); });
    return *v_;
  }
  bool ready() const {
    std::lock_guard<std::mutex> g(mu_);
    return v_.has_value();
  }

 private:
  mutable std::mutex mu_;  // guards v_
  std::condition_variable cv_;
  std::optional<T> v_;
};

}  // namespace lv
