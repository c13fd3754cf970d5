#include "content/verify.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "base/format.h"
#include "base/sha256.h"

namespace lv {

namespace {

Error mismatch(std::string_view what, std::string_view want) {
  return Error::withErrno(EIO, strf("content of %s does not match its hash %s", what, want));
}

}  // namespace

hashCheck::hashCheck(std::string_view want) {
  if (!isSha256Hex(want)) return;
  want_ = std::string(want);
  h_.emplace();
}

void hashCheck::update(std::string_view slice) {
  if (h_) h_->add(slice);
}

Error hashCheck::check(std::string_view what) {
  if (!h_) return {};
  const std::string got = h_->hex();
  h_.reset();
  if (got == want_) return {};
  return mismatch(what, want_);
}

// The worker hashes copies of what it is given, in slots of this size, at most this many
// waiting: the caller's bytes last only for the call. Each side wakes the other only when it
// waits, which with slots this large is seldom.
constexpr size_t kHashSlot = 128 << 10;
constexpr size_t kHashSlots = 16;
// Workers kept between bodies: starting a thread for each piece costs about as much as hashing
// its first slot.
constexpr size_t kIdleWorkers = 4;

// A thread that hashes one body at a time: begin, put its bytes, end.
struct bodyHash::worker {
  void begin(std::string_view want) {
    std::lock_guard l(mu);
    h.emplace(want);
    ending = false;
    busy = true;
  }

  void put(std::string_view s) {
    while (!s.empty()) {
      std::string b;
      {
        std::unique_lock l(mu);
        if (spare.empty() && made == kHashSlots) {
          putWaits = true;
          cv.wait(l, [&] { return !spare.empty(); });
          putWaits = false;
        }
        if (!spare.empty()) {
          b = std::move(spare.back());
          spare.pop_back();
        } else {
          made++;
        }
      }
      size_t k = std::min(s.size(), kHashSlot);
      b.assign(s.data(), k);
      s.remove_prefix(k);
      std::lock_guard l(mu);
      full.push_back(std::move(b));
      if (runWaits) cv.notify_all();
    }
  }

  // Waits until everything put is hashed; h is the caller's again. The slots are let go.
  void end() {
    std::unique_lock l(mu);
    if (!busy) return;
    ending = true;
    if (runWaits) cv.notify_all();
    cv.wait(l, [&] { return !busy; });
    spare.clear();
    made = 0;
  }

  void run() {
    std::string b;
    std::unique_lock l(mu);
    for (;;) {
      if (!b.empty()) {
        b.clear();
        spare.push_back(std::move(b));
        if (putWaits) cv.notify_all();
      }
      if (full.empty()) {
        if (busy && ending) {
          busy = false;
          cv.notify_all();
        }
        if (quit) return;
        runWaits = true;
        cv.wait(l, [&] { return !full.empty() || quit || (busy && ending); });
        runWaits = false;
        continue;
      }
      b = std::move(full.front());
      full.pop_front();
      l.unlock();
      h->update(b);
      l.lock();
    }
  }

  void stop() {
    {
      std::lock_guard l(mu);
      quit = true;
      cv.notify_all();
    }
    t.join();
  }

  std::mutex mu;  // guards everything below but t; h while busy is the thread's alone
  std::condition_variable cv;
  std::optional<hashCheck> h;
  std::deque<std::string> full;
  std::vector<std::string> spare;
  size_t made = 0;
  bool busy = false, ending = false, quit = false;
  bool runWaits = false, putWaits = false;
  std::thread t;
};

namespace {

std::mutex idleMu;  // guards idleWorkers
// Never destroyed: its threads wait for work until the process ends.
auto* idleWorkers = new std::vector<std::unique_ptr<bodyHash::worker>>();

}  // namespace

std::unique_ptr<bodyHash::worker> bodyHash::takeWorker() {
  {
    std::lock_guard l(idleMu);
    if (!idleWorkers->empty()) {
      auto w = std::move(idleWorkers->back());
      idleWorkers->pop_back();
      return w;
    }
  }
  auto w = std::make_unique<worker>();
  try {
    w->t = std::thread([p = w.get()] { p->run(); });
  } catch (const std::system_error&) {
    return nullptr;  // no thread to spare: hashed on the caller's
  }
  return w;
}

void bodyHash::giveWorker(std::unique_ptr<worker> w) {
  w->end();
  {
    std::lock_guard l(idleMu);
    if (idleWorkers->size() < kIdleWorkers) {
      idleWorkers->push_back(std::move(w));
      return;
    }
  }
  w->stop();
}

bodyHash::bodyHash(std::string_view want, bool apart) : want_(want), h_(want) {
  if (!apart || !isSha256Hex(want)) return;
  w_ = takeWorker();
  if (w_) w_->begin(want);
}

bodyHash::~bodyHash() {
  if (w_) giveWorker(std::move(w_));
}

void bodyHash::take(size_t at, std::string_view bytes) {
  if (at != next_) gap_ = true;
  next_ = at + bytes.size();
  if (gap_) return;
  if (w_) {
    w_->put(bytes);
  } else {
    h_.update(bytes);
  }
}

Error bodyHash::check(std::string_view what, std::string_view body) {
  if (w_) w_->end();
  if (gap_ || next_ != body.size()) return checkHash(what, want_, body);
  return w_ ? w_->h->check(what) : h_.check(what);
}

bool isSha256Hex(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

Error checkHash(std::string_view what, std::string_view want, std::string_view data) {
  if (!isSha256Hex(want) || sha256Hex(data) == want) return {};
  return mismatch(what, want);
}

std::string_view promisedHash(std::string_view cacheName) {
  // Both prefixes are two characters long. The result is a view into cacheName and must not
  // outlive its storage.
  if (cacheName.starts_with("c_") || cacheName.starts_with("i_")) return cacheName.substr(2);
  return {};
}

}  // namespace lv
