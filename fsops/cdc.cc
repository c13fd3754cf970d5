#include "fsops/cdc.h"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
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

// Helper threads for the splitter: they hash finished pieces and search new bytes for cut
// candidates while the caller goes on. A job belongs to a group (the buffer it reads, or the
// search of one refill) and wait(group) returns once the group's jobs are done.
class splitHelpers {
 public:
  static constexpr int kGroups = 3;
  explicit splitHelpers(int threads) {
    for (int i = 0; i < threads; i++) ts_.emplace_back([this] { run(); });
  }
  ~splitHelpers() {
    {
      std::lock_guard lk(mu_);
      stop_ = true;
    }
    work_.notify_all();
    for (auto& t : ts_) t.join();
  }
  size_t threads() const { return ts_.size(); }
  // Urgent jobs go before those queued.
  void add(int group, std::function<void()> fn, bool urgent = false) {
    {
      std::lock_guard lk(mu_);
      if (urgent) {
        jobs_.push_front({group, std::move(fn)});
      } else {
        jobs_.push_back({group, std::move(fn)});
      }
      open_[group]++;
    }
    work_.notify_one();
  }
  void wait(int group) {
    std::unique_lock lk(mu_);
    done_.wait(lk, [&] { return open_[group] == 0; });
  }
  void waitAll() {
    for (int g = 0; g < kGroups; g++) wait(g);
  }

 private:
  struct job {
    int group;
    std::function<void()> fn;
  };
  void run() {
    std::unique_lock lk(mu_);
    for (;;) {
      work_.wait(lk, [&] { return stop_ || !jobs_.empty(); });
      if (jobs_.empty()) return;
      job j = std::move(jobs_.front());
      jobs_.pop_front();
      lk.unlock();
      j.fn();
      lk.lock();
      if (--open_[j.group] == 0) done_.notify_all();
    }
  }

  std::mutex mu_;  // guards jobs_, open_, stop_
  std::condition_variable work_, done_;
  std::deque<job> jobs_;
  size_t open_[kGroups] = {};  // jobs queued or running, per group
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

namespace {

// A byte whose windowed hash (over it and the 31 bytes before it) passes the loose test; the
// strict test is then decided by h.
struct cutCandidate {
  int64_t at;  // offset of the byte in the content
  uint32_t h;
};

// The windowed hash of byte i is the hash the search has after i once 32 bytes of the piece are
// behind it, whatever came before. So the bytes of a whole buffer can be searched for such bytes
// in slices, on several threads, before the pieces' starts are known. p[from - 31] must exist.
void findCandidates(const uint8_t* p, size_t from, size_t to, int64_t base, const gearTable& g,
                    std::vector<cutCandidate>& out) {
  auto leadIn = [&](size_t at) {
    uint32_t h = 0;
    for (size_t k = at - 31; k < at; k++) h = (h << 1) + g[p[k]];
    return h;
  };
  auto one = [&](size_t a, size_t b, uint32_t h, std::vector<cutCandidate>& o) {
    for (size_t i = a; i < b; i++) {
      h = (h << 1) + g[p[i]];
      if (h < kCdcLoose) [[unlikely]] {
        o.push_back({base + static_cast<int64_t>(i), h});
      }
    }
  };
  const size_t len = (to - from) / 4;
  if (len < 64) {
    one(from, to, leadIn(from), out);
    return;
  }
  // Four independent chains side by side run several times faster than one.
  const size_t s0 = from, s1 = from + len, s2 = from + 2 * len, s3 = from + 3 * len;
  uint32_t h0 = leadIn(s0), h1 = leadIn(s1), h2 = leadIn(s2), h3 = leadIn(s3);
  std::vector<cutCandidate> o1, o2, o3;
  for (size_t k = 0; k < len; k++) {
    h0 = (h0 << 1) + g[p[s0 + k]];
    h1 = (h1 << 1) + g[p[s1 + k]];
    h2 = (h2 << 1) + g[p[s2 + k]];
    h3 = (h3 << 1) + g[p[s3 + k]];
    if ((h0 < kCdcLoose) | (h1 < kCdcLoose) | (h2 < kCdcLoose) | (h3 < kCdcLoose)) [[unlikely]] {
      if (h0 < kCdcLoose) out.push_back({base + static_cast<int64_t>(s0 + k), h0});
      if (h1 < kCdcLoose) o1.push_back({base + static_cast<int64_t>(s1 + k), h1});
      if (h2 < kCdcLoose) o2.push_back({base + static_cast<int64_t>(s2 + k), h2});
      if (h3 < kCdcLoose) o3.push_back({base + static_cast<int64_t>(s3 + k), h3});
    }
  }
  out.insert(out.end(), o1.begin(), o1.end());
  out.insert(out.end(), o2.begin(), o2.end());
  out.insert(out.end(), o3.begin(), o3.end());
  one(s3 + len, to, h3, out);
}

// cdcCutG of the len bytes at p, which start at offset `start` of the content, from the
// candidates of every byte from 32 bytes past the smallest piece on. Candidates that no later
// cut can need are dropped.
size_t cutWith(const uint8_t* p, size_t len, int64_t start, std::deque<cutCandidate>& cands,
               const gearTable& g) {
  const size_t n = std::min(len, kCdcMax);
  if (len <= kCdcMin) return len;
  const size_t strictEnd = std::min(n, kCdcStrictEnd);
  const size_t lead = std::min(n, kCdcMin + 32);
  // The first 32 bytes searched see a hash of fewer bytes than the window.
  uint32_t h = 0;
  for (size_t i = kCdcMin; i < lead; i++) {
    h = (h << 1) + g[p[i]];
    if (h < (i < strictEnd ? kCdcStrict : kCdcLoose)) return i + 1;
  }
  while (!cands.empty() && cands.front().at < start + static_cast<int64_t>(lead)) cands.pop_front();
  for (const cutCandidate& c : cands) {
    const size_t at = static_cast<size_t>(c.at - start);
    if (at >= n) break;
    if (c.h < (at < strictEnd ? kCdcStrict : kCdcLoose)) return at + 1;
  }
  return n;
}

// Slices of a refill's search smaller than this cost more to hand out than to search.
constexpr size_t kSearchSlice = 512 << 10;

}  // namespace

Result<std::vector<cdcPiece>> cdcSplitG(readerAt& r, int64_t size, const gearTable& g) {
  return cdcSplitG(r, size, g, static_cast<int>(std::clamp(std::thread::hardware_concurrency(), 2u, 8u)) - 1);
}

Result<std::vector<cdcPiece>> cdcSplitG(readerAt& r, int64_t size, const gearTable& g,
                                        int maxHelpers) {
  std::vector<cdcPiece> out;
  if (size <= 0) return out;
  const size_t cap = static_cast<size_t>(std::min<int64_t>(size, kCdcBuffer));
  const int helpers = size >= kThreadedMin ? std::max(0, maxHelpers) : 0;
  // With helpers the unread rest moves to the other buffer at a refill, so that the cut search
  // never waits for the hashing of the pieces it has just found.
  std::unique_ptr<char[]> bufs[2] = {std::unique_ptr<char[]>(new char[cap]),
                                     helpers ? std::unique_ptr<char[]>(new char[cap]) : nullptr};
  int cur = 0;
  constexpr int kSearch = 2;  // the helpers' group of search jobs
  splitHelpers pool(helpers);
  std::deque<std::string> hashes;  // stable addresses for the helpers to write to
  std::deque<cutCandidate> cands;  // in offset order, for the bytes read so far
  int64_t start = 0, read = 0;
  size_t head = 0, tail = 0;  // bufs[cur][head, tail) holds the bytes from start to read
  auto fail = [&](Error e) {
    pool.waitAll();
    return e;
  };
  // Searches the new bytes bufs[cur][from, to) for cut candidates, in slices on the helpers.
  auto search = [&](size_t from, size_t to) {
    from = std::max(from, head + 31);  // earlier bytes are never searched by their window
    if (to <= from) return;
    const auto* p = reinterpret_cast<const uint8_t*>(bufs[cur].get());
    const int64_t base = start - static_cast<int64_t>(head);
    const size_t slices =
        std::clamp<size_t>((to - from) / kSearchSlice, 1, pool.threads() + 1);
    std::vector<std::vector<cutCandidate>> found(slices);
    const size_t step = (to - from) / slices;
    for (size_t k = 1; k < slices; k++) {
      const size_t a = from + k * step, b = k + 1 == slices ? to : a + step;
      pool.add(kSearch, [&, a, b, k] { findCandidates(p, a, b, base, g, found[k]); }, true);
    }
    findCandidates(p, from, slices == 1 ? to : from + step, base, g, found[0]);
    pool.wait(kSearch);
    for (const auto& f : found) cands.insert(cands.end(), f.begin(), f.end());
  };
  // Copies the unread rest to the other buffer, in slices on the helpers: the rest is most of
  // a buffer at every refill.
  auto copySlices = [&](char* dst, const char* src, size_t n) {
    const size_t slices = std::clamp<size_t>(n / kSearchSlice, 1, pool.threads() + 1);
    const size_t step = n / slices;
    for (size_t k = 1; k < slices; k++) {
      const size_t a = k * step, len = k + 1 == slices ? n - a : step;
      pool.add(kSearch, [=] { std::memcpy(dst + a, src + a, len); }, true);
    }
    std::memcpy(dst, src, slices == 1 ? n : step);
    pool.wait(kSearch);
  };
  // Reads want bytes at off into dst, in slices on the helpers: one thread copying out of the
  // page cache is slower than the search behind it. The first slice that comes short decides.
  auto readSlices = [&](char* dst, size_t want, int64_t off) -> ioN {
    const size_t slices = std::clamp<size_t>(want / kSearchSlice, 1, pool.threads() + 1);
    const size_t step = want / slices;
    std::vector<ioN> got(slices);
    auto one = [&, dst, off, step, slices](size_t k) {
      const size_t a = k * step, n = k + 1 == slices ? want - a : step;
      got[k] = r.ReadAt(std::span<char>(dst + a, n), off + static_cast<int64_t>(a));
      if (got[k].n < n && !got[k].err) {
        got[k].err = Error::msg(strf("read at %d gave %d of %d bytes", off + int64_t(a),
                                     got[k].n, n));
      }
    };
    for (size_t k = 1; k < slices; k++) pool.add(kSearch, [&one, k] { one(k); }, true);
    one(0);
    pool.wait(kSearch);
    ioN total;
    for (size_t k = 0; k < slices; k++) {
      total.n += got[k].n;
      if (got[k].err) {
        total.err = got[k].err;
        break;
      }
    }
    return total;
  };
  while (start < size) {
    while (tail - head < kCdcMax && read < size) {
      if (head > 0) {
        const size_t left = tail - head;
        if (helpers) {
          const int next = 1 - cur;
          pool.wait(next);
          copySlices(bufs[next].get(), bufs[cur].get() + head, left);
          cur = next;
        } else {
          std::memmove(bufs[cur].get(), bufs[cur].get() + head, left);
        }
        head = 0;
        tail = left;
      }
      const size_t want = static_cast<size_t>(std::min<int64_t>(size - read, cap - tail));
      ioN x = helpers ? readSlices(bufs[cur].get() + tail, want, read)
                      : r.ReadAt(std::span<char>(bufs[cur].get() + tail, want), read);
      if (x.n < want && x.err) return fail(x.err);
      if (x.n == 0) return fail(Error::msg(strf("read at %d gave no bytes", read)));
      if (helpers) search(tail, tail + x.n);
      tail += x.n;
      read += static_cast<int64_t>(x.n);
    }
    const char* p = bufs[cur].get() + head;
    const auto* u = reinterpret_cast<const uint8_t*>(p);
    const size_t c = helpers ? cutWith(u, tail - head, start, cands, g)
                             : cdcCutG(std::span(u, tail - head), g);
    out.push_back({start, static_cast<int64_t>(c), {}});
    hashes.emplace_back();
    if (helpers) {
      std::string* dst = &hashes.back();
      pool.add(cur, [p, c, dst] { *dst = sha256Hex(std::string_view(p, c)); });
    } else {
      hashes.back() = sha256Hex(std::string_view(p, c));
    }
    head += c;
    start += static_cast<int64_t>(c);
  }
  pool.waitAll();
  for (size_t i = 0; i < out.size(); i++) out[i].Hash = std::move(hashes[i]);
  return out;
}

}  // namespace lv
