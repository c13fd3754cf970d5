#include "base/buffer_pool.h"

#include <utility>

#ifdef __GLIBC__
#include <malloc.h>
#endif

namespace lv {

void bufferPool::expireLocked(clock::time_point t, std::vector<std::string>& out) {
  size_t n = 0;
  while (n < idle_.size() && t - idle_[n].since > maxAge_) {
    idleBytes_ -= idle_[n].s.capacity();
    out.push_back(std::move(idle_[n].s));
    n++;
  }
  if (n > 0) idle_.erase(idle_.begin(), idle_.begin() + static_cast<std::ptrdiff_t>(n));
}

void bufferPool::release(std::vector<std::string>& old) {
  if (old.empty()) return;
  old.clear();
#ifdef __GLIBC__
  // Buffers of a few MiB mostly come from the heap once the allocator has seen one freed; only a
  // trim hands their pages back.
  malloc_trim(0);
#endif
}

std::string bufferPool::take(size_t want) {
  std::vector<std::string> old;
  std::string s;
  {
    std::lock_guard lk(mu);
    expireLocked(now_(), old);
    // The most recently given first: its pages are the likeliest to be in the processor's cache.
    for (size_t k = idle_.size(); k-- > 0;) {
      if (idle_[k].s.capacity() < want) continue;
      s = std::move(idle_[k].s);
      idle_.erase(idle_.begin() + static_cast<std::ptrdiff_t>(k));
      idleBytes_ -= s.capacity();
      break;
    }
  }
  release(old);
  if (s.capacity() < want) s.reserve(want);
  return s;
}

void bufferPool::give(std::string&& s) {
  std::string mine = std::move(s);
  s.clear();
  const size_t cap = mine.capacity();
  if (cap < minBytes_) return;
  mine.clear();
  std::vector<std::string> old;
  {
    std::lock_guard lk(mu);
    const clock::time_point t = now_();
    expireLocked(t, old);
    if (idleBytes_ + cap <= maxIdle_) {
      idleBytes_ += cap;
      idle_.push_back({std::move(mine), t});
    }
  }
  release(old);  // mine, when the pool is full, goes as the function ends
}

void bufferPool::trim() {
  std::vector<std::string> old;
  {
    std::lock_guard lk(mu);
    expireLocked(now_(), old);
  }
  release(old);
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
