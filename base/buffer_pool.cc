#include "base/buffer_pool.h"

#include <utility>

namespace lv {

std::string bufferPool::take(size_t want) {
  {
    std::lock_guard lk(mu);
    // The most recently given first: its pages are the likeliest to be in the processor's cache.
    for (size_t k = idle_.size(); k-- > 0;) {
      if (idle_[k].capacity() < want) continue;
      std::string s = std::move(idle_[k]);
      idle_.erase(idle_.begin() + static_cast<std::ptrdiff_t>(k));
      idleBytes_ -= s.capacity();
      return s;
    }
  }
  std::string s;
  s.reserve(want);
  return s;
}

void bufferPool::give(std::string&& s) {
  std::string mine = std::move(s);
  s.clear();
  const size_t cap = mine.capacity();
  if (cap < minBytes_) return;
  mine.clear();
  std::lock_guard lk(mu);
  if (idleBytes_ + cap > maxIdle_) return;  // freed as mine goes
  idleBytes_ += cap;
  idle_.push_back(std::move(mine));
}

size_t bufferPool::idleBytes() {
  std::lock_guard lk(mu);
  return idleBytes_;
}

bufferPool& answerBuffers() {
  static bufferPool pool(size_t(1) << 20, size_t(64) << 20);
  return pool;
}

}  // namespace lv
