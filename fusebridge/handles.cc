/*
 * Maps handle ids to open files under one mutex; ids count up from 1, which leaves 0 to mean no
 * handle.
 */
#include "fusebridge/handles.h"

namespace lv::fusebridge {

uint64_t HandleTable::add(std::shared_ptr<OpenFile> f) {
  std::lock_guard<std::mutex> l(mu_);
  uint64_t fh = next_++;
  open_.emplace(fh, std::move(f));
  return fh;
}

std::shared_ptr<OpenFile> HandleTable::get(uint64_t fh) const {
  std::lock_guard<std::mutex> l(mu_);
  auto it = open_.find(fh);
  return it == open_.end() ? nullptr : it->second;
}

// Of two calls with one id, only the first gets the entry; the second gets null, as for an unknown
// id.
std::shared_ptr<OpenFile> HandleTable::take(uint64_t fh) {
  std::lock_guard<std::mutex> l(mu_);
  auto it = open_.find(fh);
  if (it == open_.end()) return nullptr;
  auto f = std::move(it->second);
  open_.erase(it);
  return f;
}

size_t HandleTable::size() const {
  std::lock_guard<std::mutex> l(mu_);
  return open_.size();
}

}  // namespace lv::fusebridge
