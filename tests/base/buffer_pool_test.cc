#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/buffer_pool.h"

namespace lv {
namespace {

constexpr size_t kMiB = size_t(1) << 20;

std::string withCapacity(size_t n) {
  std::string s;
  s.reserve(n);
  s.assign(n / 2, 'x');  // given back holding bytes, as a piece is
  return s;
}

TEST(BufferPool, KeepsOnlyLargeBuffersUpToItsIdleBound) {
  struct Case {
    const char* what;
    std::vector<size_t> given;  // capacities given back in turn
    size_t idle;                // capacity the pool keeps afterwards
  };
  const Case cases[] = {
      {"nothing given", {}, 0},
      {"one large", {4 * kMiB}, 4 * kMiB},
      {"small ones are freed", {64 << 10, kMiB - 1}, 0},
      {"at the bound exactly", {8 * kMiB, 8 * kMiB}, 16 * kMiB},
      {"past the bound", {8 * kMiB, 8 * kMiB, 8 * kMiB, 4 * kMiB}, 16 * kMiB},
      {"a buffer larger than the whole bound", {32 * kMiB, 2 * kMiB}, 2 * kMiB},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    bufferPool pool(kMiB, 16 * kMiB);
    for (size_t n : c.given) {
      std::string s = withCapacity(n);
      pool.give(std::move(s));
      EXPECT_TRUE(s.empty());
    }
    // Capacities may round up; none rounds past the next MiB here.
    EXPECT_GE(pool.idleBytes(), c.idle);
    EXPECT_LT(pool.idleBytes(), c.idle + kMiB);
    EXPECT_LE(pool.idleBytes(), 16 * kMiB);
  }
}

TEST(BufferPool, TakeReusesAKeptBufferThatIsLargeEnough) {
  bufferPool pool(kMiB, 64 * kMiB);
  std::string small = withCapacity(2 * kMiB);
  std::string big = withCapacity(4 * kMiB);
  const char* bigAt = big.data();
  pool.give(std::move(small));
  pool.give(std::move(big));

  std::string got = pool.take(3 * kMiB);
  EXPECT_EQ(got.data(), bigAt);  // the same storage, not a fresh one
  EXPECT_TRUE(got.empty());
  EXPECT_GE(got.capacity(), 3 * kMiB);

  // Only the 2 MiB one is left: a larger wish gets a fresh buffer and leaves it kept.
  std::string fresh = pool.take(3 * kMiB);
  EXPECT_GE(fresh.capacity(), 3 * kMiB);
  EXPECT_GE(pool.idleBytes(), 2 * kMiB);
  std::string rest = pool.take(kMiB);
  EXPECT_GE(rest.capacity(), 2 * kMiB);
  EXPECT_EQ(pool.idleBytes(), 0u);
}

}  // namespace
}  // namespace lv
