#include "fsops/presplit.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/fileio.h"

namespace lv {

namespace {

// Bytes [base, base + len) of a file, read at offsets from base.
class rangeReader final : public readerAt {
 public:
  rangeReader(int fd, int64_t base, int64_t len) : fd_(fd), base_(base), len_(len) {}
  ioN ReadAt(std::span<char> buf, int64_t off) override {
    if (off >= len_) return {0, buf.empty() ? Error() : eofError()};
    const size_t want = static_cast<size_t>(std::min<int64_t>(buf.size(), len_ - off));
    readCount r = preadFull(fd_, buf.first(want), base_ + off);
    if (r.err) return {r.n, r.err.wrap("presplit")};
    return {r.n, r.n < buf.size() ? eofError() : Error()};
  }

 private:
  int fd_;
  int64_t base_, len_;
};

}  // namespace

presplitter::presplitter(int fd, int64_t size, const gearTable& g)
    : fd_(fd), gear_(g), size_(size) {
  worker_ = std::thread([this] { run(); });
}

presplitter::~presplitter() {
  {
    std::lock_guard lk(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  worker_.join();
}

void presplitter::quit() {
  {
    std::lock_guard lk(mu_);
    stop_ = true;
  }
  cv_.notify_all();
}

void presplitter::changedFrom(int64_t off) {
  if (off >= frontier_) return;
  gen_++;
  while (!pieces_.empty() && pieces_.back().Off + pieces_.back().Len > off) pieces_.pop_back();
  start_ = pieces_.empty() ? 0 : pieces_.back().Off + pieces_.back().Len;
  frontier_ = start_;
}

void presplitter::wrote(int64_t off, int64_t end) {
  {
    std::lock_guard lk(mu_);
    changedFrom(off);
    size_ = std::max(size_, end);
  }
  cv_.notify_one();
}

void presplitter::truncated(int64_t size) {
  {
    std::lock_guard lk(mu_);
    changedFrom(size);
    size_ = size;
  }
  cv_.notify_one();
}

std::vector<cdcPiece> presplitter::known(const gearTable& g) const {
  if (g != gear_) return {};
  std::lock_guard lk(mu_);
  return pieces_;
}

int64_t presplitter::knownEnd() const {
  std::lock_guard lk(mu_);
  return start_;
}

void presplitter::run() {
  std::unique_lock lk(mu_);
  for (;;) {
    cv_.wait(lk, [&] { return stop_ || size_ - start_ >= kRound; });
    if (stop_) return;
    const int64_t s = start_;
    const int64_t len = std::min(size_ - s, kRoundMax);
    const uint64_t gen = gen_;
    // A write below this from now on may change what the round reads.
    frontier_ = std::max(frontier_, s + len);
    lk.unlock();

    rangeReader rr(fd_, s, len);
    auto split = cdcSplitG(rr, len, gear_, kHelpers);
    std::vector<cdcPiece> got;
    int64_t used = 0;
    if (split.ok()) {
      // Only pieces that had the whole cut window behind them are cut as the save would cut them.
      for (cdcPiece& p : *split) {
        if (p.Off + static_cast<int64_t>(kCdcMax) > len) break;
        p.Off += s;
        used += p.Len;
        got.push_back(std::move(p));
      }
    }

    lk.lock();
    if (gen_ != gen || start_ != s) continue;  // changed meanwhile (a truncation may be why it failed)
    if (!split.ok()) return;                   // the save splits what is left itself
    for (cdcPiece& p : got) pieces_.push_back(std::move(p));
    start_ = s + used;
  }
}

}  // namespace lv
