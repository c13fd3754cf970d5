/*
 * Maps each drive to its registered sinks and fans events out to them. The map holds weak
 * pointers, so registration does not keep a sink alive.
 */
#include "tools/localdrive/feed.h"

namespace lv::localdrive {

void FeedHub::add(int64_t drive, const std::shared_ptr<FeedSink>& s) {
  std::lock_guard<std::mutex> lk(mu_);
  sinks_[drive][s.get()] = s;
}

void FeedHub::remove(int64_t drive, const FeedSink* s) {
  std::lock_guard<std::mutex> lk(mu_);
  auto it = sinks_.find(drive);
  if (it == sinks_.end()) return;
  it->second.erase(s);
  // Dropping the empty inner map keeps drives without sinks out of sinks_.
  if (it->second.empty()) sinks_.erase(it);
}

void FeedHub::publish(int64_t drive, const std::vector<std::string>& events) {
  std::vector<std::shared_ptr<FeedSink>> to;
  {
    std::lock_guard<std::mutex> lk(mu_);
    auto it = sinks_.find(drive);
    if (it == sinks_.end()) return;
    for (auto& [p, w] : it->second) {
      if (auto s = w.lock()) to.push_back(std::move(s));
    }
  }
  // Pushes run after mu_ is released, on strong pointers taken under it, so a sink may call remove
  // from here without deadlock.
  for (auto& s : to) {
    for (const auto& e : events) s->push(e);
  }
}

void FeedHub::dropAll() {
  std::vector<std::shared_ptr<FeedSink>> all;
  {
    std::lock_guard<std::mutex> lk(mu_);
    for (auto& [d, m] : sinks_) {
      for (auto& [p, w] : m) {
        if (auto s = w.lock()) all.push_back(std::move(s));
      }
    }
  }
  for (auto& s : all) s->drop();
}

size_t FeedHub::connections() {
  std::lock_guard<std::mutex> lk(mu_);
  size_t n = 0;
  // Counts registrations, including expired sinks not yet removed.
  for (auto& [d, m] : sinks_) n += m.size();
  return n;
}

}  // namespace lv::localdrive
