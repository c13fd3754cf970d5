// The change feed's fan-out: every open feed connection of a drive registers a FeedSink; a
// committed change is published to each sink of its drive as one serialized event. The admin
// switches (silence, refuse) live here too. Thread-safe; publish never blocks on the network.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace lv::localdrive {

class FeedSink {
 public:
  virtual ~FeedSink() = default;
  // One event (a JSON object text); the sink queues it and sends it when it can.
  virtual void push(const std::string& eventJson) = 0;
  // Ends the connection at once.
  virtual void drop() = 0;
};

class FeedHub {
 public:
  void add(int64_t drive, const std::shared_ptr<FeedSink>& s);
  void remove(int64_t drive, const FeedSink* s);
  void publish(int64_t drive, const std::vector<std::string>& events);
  void dropAll();
  size_t connections();

  std::atomic<bool> silent{false};   // pings go unanswered
  std::atomic<bool> refusing{false}; // handshakes are refused

 private:
  std::mutex mu_;  // guards sinks_
  std::map<int64_t, std::map<const FeedSink*, std::weak_ptr<FeedSink>>> sinks_;
};

}  // namespace lv::localdrive
