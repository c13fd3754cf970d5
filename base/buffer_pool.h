// Large buffers kept for reuse. A fresh buffer of a few MiB is mapped anew by the allocator and
// every one of its pages faulted in and zeroed on first touch, then handed back to the kernel
// when freed; receiving pieces into kept buffers skips all of that. The pool keeps only buffers
// of at least minBytes, and at most maxIdle bytes of them while they are not in use.
//
// Any thread may call any method; mu is a leaf lock held only to move a buffer in or out.
#pragma once

#include <cstddef>
#include <mutex>
#include <string>
#include <vector>

namespace lv {

class bufferPool {
 public:
  bufferPool(size_t minBytes, size_t maxIdle) : minBytes_(minBytes), maxIdle_(maxIdle) {}

  // An empty string whose capacity is at least want: a kept one when one is large enough.
  std::string take(size_t want);
  // Keeps s's storage for a later take, unless it is below minBytes or the pool is full; s is
  // left empty either way.
  void give(std::string&& s);
  // Capacity of the buffers kept and not in use.
  size_t idleBytes();

  const size_t minBytes_;
  const size_t maxIdle_;

 private:
  std::mutex mu;
  std::vector<std::string> idle_;  // guarded by mu
  size_t idleBytes_ = 0;           // guarded by mu
};

// The process's pool of piece-sized answer buffers: filled by the bulk HTTP client, given back
// by the content reader once a piece is stored (in the local drive service: filled by piece
// reads, given back once the answer is sent). 64 MiB idle at most: the pieces read ahead of one
// sequential reader.
bufferPool& answerBuffers();

}  // namespace lv
