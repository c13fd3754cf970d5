// XDR (RFC 4506) encoding into a growable buffer and decoding from a bounded byte source.
// A Reader never reads past its limit: a declared length beyond what is left fails with
// "invalid input" before anything is allocated for it, and large opaques grow only as their
// bytes actually arrive.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"

namespace lv::nfs {

// The error every malformed or truncated input gives.
Error errInvalidInput();
// True when e is the end of input at the very start of a read (a clean close of the peer).
bool isEndOfInput(const Error& e);
Error errEndOfInput();

// A source of bytes: a socket behind a buffer, or memory.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // Reads up to n bytes; 0 bytes read with no error means end of input.
  virtual Result<size_t> readSome(uint8_t* p, size_t n) = 0;
  // Reads exactly n bytes. End of input before the first byte gives errEndOfInput(), after it
  // errInvalidInput().
  Error readFull(uint8_t* p, size_t n);
};

class MemorySource : public ByteSource {
 public:
  explicit MemorySource(std::span<const uint8_t> data) : data_(data) {}
  Result<size_t> readSome(uint8_t* p, size_t n) override;
  size_t remaining() const { return data_.size() - pos_; }

 private:
  std::span<const uint8_t> data_;
  size_t pos_ = 0;
};

// Reads XDR items from at most `limit` bytes of a source.
class Reader {
 public:
  Reader(ByteSource* src, uint64_t limit) : src_(src), left_(limit) {}

  uint64_t remaining() const { return left_; }
  Error raw(uint8_t* p, size_t n);
  Result<uint32_t> u32();
  Result<uint64_t> u64();
  Result<bool> boolean();
  // Variable-length opaque of at most max bytes (padding consumed).
  Result<std::vector<uint8_t>> opaque(uint64_t max);
  Result<std::string> string(uint64_t max);
  // Fixed-length opaque of n bytes (padding consumed).
  Result<std::vector<uint8_t>> fixed(size_t n);
  // Discards everything left within the limit.
  Error drain();

 private:
  Error skip(uint64_t n);
  ByteSource* src_;
  uint64_t left_;
};

// An allocator whose growth leaves new bytes unset, so a large reply (READ data) is not zeroed
// just before it is filled in place.
template <class T>
struct noInitAlloc : std::allocator<T> {
  template <class U>
  struct rebind {
    using other = noInitAlloc<U>;
  };
  noInitAlloc() = default;
  template <class U>
  noInitAlloc(const noInitAlloc<U>&) noexcept {}
  template <class U>
  void construct(U* p) noexcept {
    ::new (static_cast<void*>(p)) U;
  }
  template <class U, class... A>
  void construct(U* p, A&&... a) {
    ::new (static_cast<void*>(p)) U(std::forward<A>(a)...);
  }
};
using Bytes = std::vector<uint8_t, noInitAlloc<uint8_t>>;

// Appends XDR items to a byte buffer.
class Writer {
 public:
  void u32(uint32_t v);
  void u64(uint64_t v);
  void boolean(bool b) { u32(b ? 1 : 0); }
  void opaque(std::span<const uint8_t> b);
  void string(std::string_view s);
  void fixed(std::span<const uint8_t> b);
  void raw(std::span<const uint8_t> b) { buf_.insert(buf_.end(), b.begin(), b.end()); }

  Bytes& bytes() { return buf_; }
  const Bytes& bytes() const { return buf_; }
  size_t size() const { return buf_.size(); }
  // Reserves n bytes at the end, left unset, and returns their offset (for data written in
  // place).
  size_t grow(size_t n);

 private:
  Bytes buf_;
};

}  // namespace lv::nfs
