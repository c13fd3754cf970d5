/*
 * Decodes and encodes XDR items. Decoding goes through Reader::raw, which checks each request
 * against the bytes left in the limit before pulling them from the ByteSource; integers, opaques
 * and strings are built on it. A failed read can leave the source in the middle of an item, so a
 * caller cannot resume decoding after an error. Encoding appends big-endian words, data and
 * padding to the Writer's buffer.
 */
#include "nfs/server/xdr.h"

#include <algorithm>
#include <cstring>

namespace lv::nfs {

namespace {

struct EndOfInput : ErrorDetail {
  std::string text() const override { return "end of input"; }
};

constexpr size_t kChunk = 1 << 20;  // growth step of large opaques

// The outer mask turns a result of 4 into 0: n = 5 gives 4 - 1 = 3 bytes, n = 8 gives 4 & 3 = 0.
size_t pad(uint64_t n) { return static_cast<size_t>((4 - (n & 3)) & 3); }

}  // namespace

Error errInvalidInput() { return Error::msg("invalid input"); }
Error errEndOfInput() { return Error::detail(std::make_shared<EndOfInput>()); }
bool isEndOfInput(const Error& e) { return e.find<EndOfInput>() != nullptr; }

Error ByteSource::readFull(uint8_t* p, size_t n) {
  size_t got = 0;
  while (got < n) {
    auto r = readSome(p + got, n - got);
    if (!r) return r.err();
    if (*r == 0) return got == 0 ? errEndOfInput() : errInvalidInput();
    got += *r;
  }
  return {};
}

Result<size_t> MemorySource::readSome(uint8_t* p, size_t n) {
  // pos_ never passes the size, so the subtraction cannot wrap. At the end k is 0, which is how
  // readSome signals end of input.
  size_t k = std::min(n, data_.size() - pos_);
  if (k) std::memcpy(p, data_.data() + pos_, k);
  pos_ += k;
  return k;
}

Error Reader::raw(uint8_t* p, size_t n) {
  if (n > left_) return errInvalidInput();
  if (n == 0) return {};
  Error e = src_->readFull(p, n);
  // Within the limit more bytes were promised, so even an end before the first byte is a
  // truncation here and must not look like a clean close.
  if (e) return isEndOfInput(e) ? errInvalidInput() : e;
  left_ -= n;
  return {};
}

Result<uint32_t> Reader::u32() {
  uint8_t b[4];
  if (Error e = raw(b, 4)) return e;
  return (uint32_t(b[0]) << 24) | (uint32_t(b[1]) << 16) | (uint32_t(b[2]) << 8) | b[3];
}

Result<uint64_t> Reader::u64() {
  auto hi = u32();
  if (!hi) return hi.err();
  auto lo = u32();
  if (!lo) return lo.err();
  return (uint64_t(*hi) << 32) | *lo;
}

Result<bool> Reader::boolean() {
  auto v = u32();
  if (!v) return v.err();
  if (*v > 1) return errInvalidInput();
  return *v == 1;
}

Error Reader::skip(uint64_t n) {
  uint8_t tmp[4096];
  while (n > 0) {
    size_t k = static_cast<size_t>(std::min<uint64_t>(n, sizeof tmp));
    if (Error e = raw(tmp, k)) return e;
    n -= k;
  }
  return {};
}

Result<std::vector<uint8_t>> Reader::fixed(size_t n) {
  // Comparing the padding with left_ - n avoids a sum that could overflow; the first test keeps
  // the subtraction valid. With n = 5 and 7 bytes left, padding 3 exceeds 2 and the call fails.
  if (n > left_ || pad(n) > left_ - n) return errInvalidInput();
  std::vector<uint8_t> out;
  while (out.size() < n) {
    size_t at = out.size();
    size_t k = std::min(kChunk, n - at);
    out.resize(at + k);
    if (Error e = raw(out.data() + at, k)) return e;
  }
  if (Error e = skip(pad(n))) return e;
  return out;
}

Result<std::vector<uint8_t>> Reader::opaque(uint64_t max) {
  auto n = u32();
  if (!n) return n.err();
  if (*n > max) return errInvalidInput();
  return fixed(*n);
}

Result<std::string> Reader::string(uint64_t max) {
  auto b = opaque(max);
  if (!b) return b.err();
  return std::string(b->begin(), b->end());
}

Error Reader::drain() { return skip(left_); }

void Writer::u32(uint32_t v) {
  uint8_t b[4] = {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)};
  buf_.insert(buf_.end(), b, b + 4);
}

void Writer::u64(uint64_t v) {
  u32(uint32_t(v >> 32));
  u32(uint32_t(v));
}

void Writer::fixed(std::span<const uint8_t> b) {
  raw(b);
  // The explicit 0 matters: a plain resize through noInitAlloc would leave the padding unset and
  // send stale memory.
  buf_.resize(buf_.size() + pad(b.size()), 0);
}

void Writer::opaque(std::span<const uint8_t> b) {
  u32(static_cast<uint32_t>(b.size()));
  fixed(b);
}

void Writer::string(std::string_view s) {
  opaque({reinterpret_cast<const uint8_t*>(s.data()), s.size()});
}

size_t Writer::grow(size_t n) {
  size_t at = buf_.size();
  buf_.resize(at + n);
  // An offset stays valid when a later append moves the buffer; a pointer would not.
  return at;
}

}  // namespace lv::nfs
