// Keeps a drive-key switch apart from the requests checked against the key number: such a
// request holds the gate shared from its check to its answer, and the switch holds it alone, so
// nothing checked against the old number is applied after the new one is in force. A waiting
// switch lets no new request in, so a steady stream of requests cannot hold it off.
#pragma once

#include <condition_variable>
#include <mutex>

namespace lv::localdrive {

class EpochGate {
 public:
  class Shared {
   public:
    explicit Shared(EpochGate& g) : g_(g) {
      std::unique_lock<std::mutex> lk(g_.mu_);
      g_.cv_.wait(lk, [&] { return !g_.switching_ && g_.waiting_ == 0; });
      g_.active_++;
    }
    ~Shared() {
      std::lock_guard<std::mutex> lk(g_.mu_);
      if (--g_.active_ == 0) g_.cv_.notify_all();
    }
    Shared(const Shared&) = delete;
    Shared& operator=(const Shared&) = delete;

   private:
    EpochGate& g_;
  };

  class Alone {
   public:
    explicit Alone(EpochGate& g) : g_(g) {
      std::unique_lock<std::mutex> lk(g_.mu_);
      g_.waiting_++;
      g_.cv_.wait(lk, [&] { return !g_.switching_ && g_.active_ == 0; });
      g_.waiting_--;
      g_.switching_ = true;
    }
    ~Alone() {
      std::lock_guard<std::mutex> lk(g_.mu_);
      g_.switching_ = false;
      g_.cv_.notify_all();
    }
    Alone(const Alone&) = delete;
    Alone& operator=(const Alone&) = delete;

   private:
    EpochGate& g_;
  };

 private:
  std::mutex mu_;  // guards active_, waiting_, switching_
  std::condition_variable cv_;
  int active_ = 0;
  int waiting_ = 0;
  bool switching_ = false;
};

}  // namespace lv::localdrive
