// Large buffers kept for reuse. A fresh buffer of a few MiB is mapped anew by the allocator and
// every one of its pages faulted in and zeroed on first touch, then handed back to the kernel
// when freed; receiving pieces into kept buffers skips all of that. The pool keeps only buffers
// of at least minBytes, and at most maxIdle bytes of them while they are not in use. A buffer
// idle for longer than maxAge is freed (and its memory given back to the system) by the next
// take, give or trim, so that a mount at rest does not hold the buffers of its last large read.
//
// Any thread may call any method; mu is a leaf lock held only to move a buffer in or out.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace lv {

class bufferPool {
 public:
  using clock = std::chrono::steady_clock;

  // now is the pool's clock (tests turn it by hand).
  bufferPool(size_t minBytes, size_t maxIdle, clock::duration maxAge = std::chrono::seconds(5),
             std::function<clock::time_point()> now = clock::now)
      : minBytes_(minBytes), maxIdle_(maxIdle), maxAge_(maxAge), now_(std::move(now)) {}

  // An empty string whose capacity is at least want: a kept one when one is large enough.
  std::string take(size_t want);
  // Keeps s's storage for a later take, unless it is below minBytes or the pool is full; s is
  // left empty either way.
  void give(std::string&& s);
  // Frees the buffers idle for longer than maxAge; for a caller that ticks anyway.
  void trim();
  // Capacity of the buffers kept and not in use.
  size_t idleBytes();

  const size_t minBytes_;
  const size_t maxIdle_;
  const clock::duration maxAge_;

 private:
  struct kept {
    std::string s;
    clock::time_point since;  // given back then
  };
  // Requires mu. Moves the buffers idle past maxAge at t into out.
  void expireLocked(clock::time_point t, std::vector<std::string>& out);
  // Frees what expireLocked took, without mu.
  static void release(std::vector<std::string>& old);

  const std::function<clock::time_point()> now_;
  std::mutex mu;
  std::vector<kept> idle_;  // guarded by mu; in the order given back, the oldest first
  size_t idleBytes_ = 0;    // guarded by mu
};

// The process's pool of piece-sized answer buffers: filled by the bulk HTTP client, given back
// by the content reader once a piece is stored (in the local drive service: filled by piece
// reads, given back once the answer is sent). 64 MiB idle at most: the pieces read ahead of one
// sequential reader.
bufferPool& answerBuffers();

}  // namespace lv
