#include "fsops/resplit.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>
#include <unordered_set>

#include "base/format.h"

namespace lv {

void pieceMemo::set(std::shared_ptr<const pieceList> l) {
  std::lock_guard lk(mu_);
  l_ = std::move(l);
}

std::shared_ptr<const pieceList> pieceMemo::get() const {
  std::lock_guard lk(mu_);
  return l_;
}

bool pieceMemo::claim() {
  std::lock_guard lk(mu_);
  if (l_ || cutting_) return false;
  cutting_ = true;
  return true;
}

void pieceMemo::release(std::shared_ptr<const pieceList> l) {
  {
    std::lock_guard lk(mu_);
    cutting_ = false;
    if (l && !l_) l_ = std::move(l);
  }
  cv_.notify_all();
}

std::shared_ptr<const pieceList> pieceMemo::await() const {
  std::unique_lock lk(mu_);
  cv_.wait(lk, [&] { return !cutting_; });
  return l_;
}

namespace {

// changed, with the change of length, merged into sorted disjoint ranges.
byteRanges allChanges(const pieceList& old, const byteRanges& changed, int64_t size) {
  byteRanges v = changed;
  if (old.size != kHeadOnly && old.size != size) {
    v.emplace_back(std::min(old.size, size), std::max(old.size, size));
  }
  std::sort(v.begin(), v.end());
  byteRanges out;
  for (auto [from, to] : v) {
    if (from >= to) continue;
    if (!out.empty() && from <= out.back().second) {
      out.back().second = std::max(out.back().second, to);
    } else {
      out.emplace_back(from, to);
    }
  }
  return out;
}

// Walks the old pieces in offset order and says which of them a new cut at their start would
// give again: their bytes are all there and unchanged, and a piece that ended the old content
// ends the new one at the same length.
class keeper {
 public:
  keeper(const pieceList& old, const byteRanges& changed, int64_t size)
      : old_(old), ch_(allChanges(old, changed, size)), size_(size) {}
  // The old piece that starts at pos and is kept as it is, or null. pos only grows.
  const cdcPiece* at(int64_t pos) {
    const auto& ps = old_.pieces;
    while (j_ < ps.size() && ps[j_].Off < pos) j_++;
    if (j_ == ps.size() || ps[j_].Off != pos) return nullptr;
    const cdcPiece& o = ps[j_];
    const int64_t end = o.Off + o.Len;
    if (o.Len <= 0 || end > size_) return nullptr;
    if (end == old_.size && old_.size != size_) return nullptr;
    while (k_ < ch_.size() && ch_[k_].second <= o.Off) k_++;
    if (k_ < ch_.size() && ch_[k_].first < end) return nullptr;
    return &o;
  }

 private:
  const pieceList& old_;
  const byteRanges ch_;
  const int64_t size_;
  size_t j_ = 0, k_ = 0;
};

// The bytes of r from some offset on, read as the cuts need them.
class window {
 public:
  explicit window(readerAt& r) : r_(r) {}
  // Makes bytes [from, to) available; the bytes before from are let go.
  Error need(int64_t from, int64_t to) {
    if (from < off_ || from > off_ + static_cast<int64_t>(b_.size())) {
      off_ = from;
      b_.clear();
    } else if (from > off_) {
      b_.erase(0, static_cast<size_t>(from - off_));
      off_ = from;
    }
    const int64_t have = off_ + static_cast<int64_t>(b_.size());
    if (to <= have) return {};
    const size_t was = b_.size();
    const size_t want = static_cast<size_t>(to - have);
    b_.resize(was + want);
    ioN x = r_.ReadAt(std::span<char>(b_.data() + was, want), have);
    if (x.n < want) {
      b_.resize(was + x.n);
      return x.err ? x.err : Error::msg(strf("read at %d gave %d of %d bytes", have, x.n, want));
    }
    read_ += static_cast<int64_t>(want);
    return {};
  }
  // The bytes from `from` (made available by need) to the window's end.
  std::span<const uint8_t> from(int64_t from) const {
    const size_t at = static_cast<size_t>(from - off_);
    return {reinterpret_cast<const uint8_t*>(b_.data()) + at, b_.size() - at};
  }
  int64_t read() const { return read_; }

 private:
  readerAt& r_;
  std::string b_;     // bytes from off_ on
  int64_t off_ = 0;
  int64_t read_ = 0;  // bytes read in all
};

// Most cuts fall within this of their piece's start: it is read first, the rest of the 4 MiB
// a cut may need only when no cut falls in it.
constexpr int64_t kFirstLook = 2 << 20;
// A rest this long with no earlier piece left to take (a file grown a lot, the part of a new
// file not cut ahead) goes to the splitter, whose helper threads cut it faster.
constexpr int64_t kSplitRest = 16 << 20;

}  // namespace

Result<std::vector<cdcPiece>> cdcResplitG(readerAt& r, int64_t size, const gearTable& g,
                                          const pieceList& old, const byteRanges& changed,
                                          int64_t* cut) {
  std::vector<cdcPiece> out;
  const byteRanges ch = g == old.gear ? changed : byteRanges{{0, std::max(size, int64_t{1})}};
  keeper keep(old, ch, size);
  // Where the last earlier piece that may be taken starts; past it everything is cut anew.
  int64_t lastKept = -1;
  {
    keeper k(old, ch, size);
    for (const cdcPiece& p : old.pieces) {
      if (k.at(p.Off)) lastKept = p.Off;
    }
  }
  window w(r);
  int64_t hashed = 0, rest = 0;
  for (int64_t pos = 0; pos < size;) {
    if (const cdcPiece* o = keep.at(pos)) {
      out.push_back(*o);
      pos += o->Len;
      continue;
    }
    if (pos > lastKept && size - pos >= kSplitRest) {
      offsetReader from(r, pos);
      auto tail = cdcSplitG(from, size - pos, g);
      if (!tail.ok()) return tail.err();
      for (cdcPiece& p : *tail) {
        p.Off += pos;
        out.push_back(std::move(p));
      }
      rest = size - pos;
      break;
    }
    const int64_t most = std::min<int64_t>(size - pos, kCdcMax);
    int64_t look = std::min(most, kFirstLook);
    size_t c = 0;
    for (;;) {
      if (Error e = w.need(pos, pos + look)) return e;
      const std::span<const uint8_t> b = w.from(pos).first(static_cast<size_t>(look));
      c = cdcCutG(b, g);
      // A cut before the end of what was looked at is the cut of the whole: the search up to it
      // saw the same bytes under the same tests.
      if (static_cast<int64_t>(c) < look || look == most) break;
      look = most;
    }
    const std::span<const uint8_t> b = w.from(pos).first(c);
    out.push_back({pos, static_cast<int64_t>(c),
                   sha256Hex(std::string_view(reinterpret_cast<const char*>(b.data()), c))});
    hashed += static_cast<int64_t>(c);
    pos += static_cast<int64_t>(c);
  }
  if (cut) *cut = std::max(w.read(), hashed) + rest;
  return out;
}

int64_t reusableBytes(const pieceList& old, const byteRanges& changed, int64_t size) {
  keeper keep(old, changed, size);
  int64_t n = 0;
  for (const cdcPiece& p : old.pieces) {
    if (keep.at(p.Off)) n += p.Len;
  }
  return n;
}

namespace {

// The hint's earlier content that keeps the most bytes of a content of size bytes cut with g,
// when it keeps at least half of them (below that the threaded whole split is faster).
const pieceBasis* bestBasis(const pieceHint* hint, int64_t size, const gearTable& g,
                            std::shared_ptr<const pieceList>& list) {
  const pieceBasis* from = nullptr;
  int64_t keeps = 0;
  if (!hint) return nullptr;
  for (const pieceBasis& b : hint->from) {
    std::shared_ptr<const pieceList> l = b.memo ? b.memo->get() : nullptr;
    if (!l || l->gear != g) continue;
    const int64_t n = reusableBytes(*l, b.changed, size);
    if (n > keeps) {
      keeps = n;
      list = std::move(l);
      from = &b;
    }
  }
  if (!from || keeps < size / 2) {
    list.reset();
    return nullptr;
  }
  return from;
}

}  // namespace

Result<std::vector<cdcPiece>> splitWith(readerAt& r, int64_t size, const gearTable& g,
                                        const pieceHint* hint, int64_t* cut,
                                        std::optional<std::vector<size_t>>* fresh) {
  std::shared_ptr<const pieceList> best;
  const pieceBasis* from = bestBasis(hint, size, g, best);
  Result<std::vector<cdcPiece>> got = Error::msg("not split");
  // A cut ahead in progress is waited for rather than done twice.
  std::shared_ptr<const pieceList> own;
  bool claimed = false;
  if (hint && hint->own) {
    while (!(claimed = hint->own->claim())) {
      if ((own = hint->own->await())) break;  // else given up: cut here
    }
  }
  if (own && own->gear == g && own->size == size) {
    got = own->pieces;  // cut ahead (cutAhead)
    if (cut) *cut = 0;
  } else if (from) {
    got = cdcResplitG(r, size, g, *best, from->changed, cut);
  } else {
    got = cdcSplitG(r, size, g);
    if (cut) *cut = size;
  }
  if (!got.ok()) {
    if (claimed) hint->own->release(nullptr);
    return got;
  }
  if (fresh && from && !from->ahead) {
    std::unordered_set<std::string_view> had;
    for (const cdcPiece& p : best->pieces) had.insert(p.Hash);
    fresh->emplace();
    for (size_t i = 0; i < got->size(); i++) {
      if (!had.count((*got)[i].Hash)) (*fresh)->push_back(i);
    }
  }
  if (claimed) {
    auto l = std::make_shared<pieceList>();
    l->gear = g;
    l->size = size;
    l->pieces = *got;
    hint->own->release(std::move(l));
  }
  return got;
}

std::shared_ptr<const pieceList> cutAhead(readerAt& r, int64_t size, const gearTable& g,
                                          const pieceHint& hint, int64_t* cut) {
  std::shared_ptr<const pieceList> best;
  const pieceBasis* from = bestBasis(&hint, size, g, best);
  if (!from || !hint.own || hint.own->get()) return nullptr;
  auto got = cdcResplitG(r, size, g, *best, from->changed, cut);
  if (!got.ok()) return nullptr;
  auto l = std::make_shared<pieceList>();
  l->gear = g;
  l->size = size;
  l->pieces = std::move(*got);
  return l;
}

}  // namespace lv
