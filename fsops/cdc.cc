#include "fsops/cdc.h"

#include <openssl/evp.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

#include "base/format.h"

namespace lv {

namespace {

gearTable makeGear() {
  gearTable t{};
  uint32_t x = 0x9e3779b9u;
  for (auto& e : t) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    e = x;
  }
  return t;
}

const gearTable kDefaultGear = makeGear();

struct eofMark : ErrorDetail {
  std::string text() const override { return "EOF"; }
};

void hexOf(const unsigned char* d, size_t n, std::string& out) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.resize(2 * n);
  for (size_t i = 0; i < n; i++) {
    out[2 * i] = kHex[d[i] >> 4];
    out[2 * i + 1] = kHex[d[i] & 15];
  }
}

// Hashes finished pieces on helper threads while the cut search goes on. A job points into one of
// the splitter's two buffers, which must not change under it: wait(buffer) first.
class pieceHasher {
 public:
  explicit pieceHasher(int threads) {
    for (int i = 0; i < threads; i++) ts_.emplace_back([this] { run(); });
  }
  ~pieceHasher() {
    {
      std::lock_guard lk(mu_);
      stop_ = true;
    }
    work_.notify_all();
    for (auto& t : ts_) t.join();
  }
  bool threaded() const { return !ts_.empty(); }
  void add(int buf, const char* p, size_t n, std::string* out) {
    {
      std::lock_guard lk(mu_);
      jobs_.push_back({buf, p, n, out});
      open_[buf]++;
    }
    work_.notify_one();
  }
  void wait(int buf) {
    std::unique_lock lk(mu_);
    done_.wait(lk, [&] { return open_[buf] == 0; });
  }
  void waitAll() {
    wait(0);
    wait(1);
  }

 private:
  struct job {
    int buf;
    const char* p;
    size_t n;
    std::string* out;
  };
  void run() {
    std::unique_lock lk(mu_);
    for (;;) {
      work_.wait(lk, [&] { return stop_ || !jobs_.empty(); });
      if (jobs_.empty()) return;
      job j = jobs_.front();
      jobs_.pop_front();
      lk.unlock();
      *j.out = sha256Hex(std::string_view(j.p, j.n));
      lk.lock();
      if (--open_[j.buf] == 0) done_.notify_all();
    }
  }

  std::mutex mu_;  // guards jobs_, open_, stop_
  std::condition_variable work_, done_;
  std::deque<job> jobs_;
  size_t open_[2] = {0, 0};  // jobs queued or running, per buffer
  bool stop_ = false;
  std::vector<std::thread> ts_;
};

// Below this, starting threads costs more than hashing on the caller's thread.
constexpr int64_t kThreadedMin = 16 << 20;

}  // namespace

const gearTable& defaultGear() { return kDefaultGear; }

Error eofError() { return Error::detail(std::make_shared<eofMark>()); }
bool isEof(const Error& e) { return e && e.find<eofMark>() != nullptr; }

ioN bytesReader::ReadAt(std::span<char> buf, int64_t off) {
  if (off < 0) return {0, Error::msg("negative offset")};
  if (off >= static_cast<int64_t>(b_.size())) return {0, eofError()};
  const size_t n = std::min(buf.size(), b_.size() - static_cast<size_t>(off));
  std::memcpy(buf.data(), b_.data() + off, n);
  return {n, n < buf.size() ? eofError() : Error()};
}

std::string sha256Hex(std::string_view b) {
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(b.data(), b.size(), d, &n, EVP_sha256(), nullptr);
  std::string out;
  hexOf(d, n, out);
  return out;
}

namespace {

constexpr size_t kNone = ~size_t(0);

// The first i in [from, to) whose byte brings the hash below lim, as i + 1; kNone when none does.
// h is the hash before p[from] and after p[to - 1] when nothing passed.
//
// The hash after byte j is the sum of G[p[j - k]] << k over the last 32 bytes only (older terms
// are shifted out), so each quarter of a block can be hashed from its own 32-byte lead-in on a
// chain of its own: independent chains side by side run several times faster than one.
size_t scan(const uint8_t* p, size_t from, size_t to, uint32_t lim, uint32_t& h,
            const gearTable& g) {
  constexpr size_t kLane = 2048;
  size_t i = from;
  uint32_t ha = h;
  while (to - i >= 4 * kLane) {
    const uint8_t* a = p + i;
    const uint8_t* b = a + kLane;
    const uint8_t* c = b + kLane;
    const uint8_t* d = c + kLane;
    uint32_t hb = 0, hc = 0, hd = 0;
    for (int k = 32; k > 0; k--) {
      hb = (hb << 1) + g[b[-k]];
      hc = (hc << 1) + g[c[-k]];
      hd = (hd << 1) + g[d[-k]];
    }
    size_t hit[3] = {kNone, kNone, kNone};
    for (size_t k = 0; k < kLane; k++) {
      ha = (ha << 1) + g[a[k]];
      hb = (hb << 1) + g[b[k]];
      hc = (hc << 1) + g[c[k]];
      hd = (hd << 1) + g[d[k]];
      if (ha < lim) [[unlikely]] {
        return i + k + 1;
      }
      if (hb < lim) [[unlikely]] {
        hit[0] = std::min(hit[0], i + kLane + k + 1);
      }
      if (hc < lim) [[unlikely]] {
        hit[1] = std::min(hit[1], i + 2 * kLane + k + 1);
      }
      if (hd < lim) [[unlikely]] {
        hit[2] = std::min(hit[2], i + 3 * kLane + k + 1);
      }
    }
    for (size_t x : hit) {
      if (x != kNone) return x;
    }
    ha = hd;
    i += 4 * kLane;
  }
  for (; i < to; i++) {
    ha = (ha << 1) + g[p[i]];
    if (ha < lim) return i + 1;
  }
  h = ha;
  return kNone;
}

}  // namespace

size_t cdcCutG(std::span<const uint8_t> b, const gearTable& g) {
  const size_t n = std::min(b.size(), kCdcMax);
  if (b.size() <= kCdcMin) return b.size();
  uint32_t h = 0;
  const size_t strictEnd = std::min(n, kCdcStrictEnd);
  if (size_t c = scan(b.data(), kCdcMin, strictEnd, kCdcStrict, h, g); c != kNone) return c;
  if (size_t c = scan(b.data(), strictEnd, n, kCdcLoose, h, g); c != kNone) return c;
  return n;
}

Result<std::vector<cdcPiece>> cdcSplitG(readerAt& r, int64_t size, const gearTable& g) {
  std::vector<cdcPiece> out;
  if (size <= 0) return out;
  const size_t cap = static_cast<size_t>(std::min<int64_t>(size, kCdcBuffer));
  const int helpers =
      size >= kThreadedMin
          ? static_cast<int>(std::clamp(std::thread::hardware_concurrency(), 2u, 4u)) - 1
          : 0;
  // With helpers the unread rest moves to the other buffer at a refill, so that the cut search
  // never waits for the hashing of the pieces it has just found.
  std::unique_ptr<char[]> bufs[2] = {std::unique_ptr<char[]>(new char[cap]),
                                     helpers ? std::unique_ptr<char[]>(new char[cap]) : nullptr};
  int cur = 0;
  pieceHasher hasher(helpers);
  std::deque<std::string> hashes;  // stable addresses for the helpers to write to
  int64_t start = 0, read = 0;
  size_t head = 0, tail = 0;  // bufs[cur][head, tail) holds the bytes from start to read
  auto fail = [&](Error e) {
    hasher.waitAll();
    return e;
  };
  while (start < size) {
    while (tail - head < kCdcMax && read < size) {
      if (head > 0) {
        const size_t left = tail - head;
        if (helpers) {
          const int next = 1 - cur;
          hasher.wait(next);
          std::memcpy(bufs[next].get(), bufs[cur].get() + head, left);
          cur = next;
        } else {
          std::memmove(bufs[cur].get(), bufs[cur].get() + head, left);
        }
        head = 0;
        tail = left;
      }
      const size_t want = static_cast<size_t>(std::min<int64_t>(size - read, cap - tail));
      ioN x = r.ReadAt(std::span<char>(bufs[cur].get() + tail, want), read);
      if (x.n < want && x.err) return fail(x.err);
      if (x.n == 0) return fail(Error::msg(strf("read at %d gave no bytes", read)));
      tail += x.n;
      read += static_cast<int64_t>(x.n);
    }
    const char* p = bufs[cur].get() + head;
    const size_t c = cdcCutG(std::span(reinterpret_cast<const uint8_t*>(p), tail - head), g);
    out.push_back({start, static_cast<int64_t>(c), {}});
    hashes.emplace_back();
    if (helpers) {
      hasher.add(cur, p, c, &hashes.back());
    } else {
      hashes.back() = sha256Hex(std::string_view(p, c));
    }
    head += c;
    start += static_cast<int64_t>(c);
  }
  hasher.waitAll();
  for (size_t i = 0; i < out.size(); i++) out[i].Hash = std::move(hashes[i]);
  return out;
}

}  // namespace lv
