#include <gtest/gtest.h>

#include <chrono>
#include <functional>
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


// A clock the test turns by hand.
struct handClock {
  bufferPool::clock::time_point t{};
  std::function<bufferPool::clock::time_point()> fn() {
    return [this] { return t; };
  }
};

TEST(BufferPool, IdleBuffersAgeOut) {
  using std::chrono::seconds;
  // Two buffers are given at the start, 2 MiB at 0 s and 4 MiB at 1 s, to a pool that frees
  // what has been idle for more than 5 s. Each step sets the clock to `at` seconds, then does one
  // thing; idle is the capacity kept afterwards, in MiB.
  enum class Do { trim, give3, take1, cycle4 };  // cycle4: takes 4 MiB and gives it back
  struct Step {
    int at;
    Do what;
    size_t idle;
  };
  struct Case {
    const char* what;
    std::vector<Step> steps;
  };
  const Case cases[] = {
      {"kept up to their age", {{5, Do::trim, 6}}},
      {"the older one goes first", {{5, Do::trim, 6}, {6, Do::trim, 4}, {7, Do::trim, 0}}},
      {"a give frees the aged ones", {{6, Do::give3, 4 + 3}}},
      {"a take frees the aged ones and takes a young one", {{6, Do::take1, 0}}},
      {"a take when all have aged gets a fresh one", {{7, Do::take1, 0}}},
      {"a buffer given back again is young again",
       {{4, Do::cycle4, 6}, {6, Do::trim, 4}, {9, Do::trim, 4}, {10, Do::trim, 0}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    handClock clk;
    bufferPool pool(kMiB, 16 * kMiB, seconds(5), clk.fn());
    pool.give(withCapacity(2 * kMiB));
    clk.t += seconds(1);
    pool.give(withCapacity(4 * kMiB));
    for (const Step& st : c.steps) {
      clk.t = bufferPool::clock::time_point{} + seconds(st.at);
      switch (st.what) {
        case Do::trim:
          pool.trim();
          break;
        case Do::give3:
          pool.give(withCapacity(3 * kMiB));
          break;
        case Do::take1:
          EXPECT_GE(pool.take(kMiB).capacity(), kMiB);
          break;
        case Do::cycle4: {
          std::string s = pool.take(4 * kMiB);
          pool.give(std::move(s));
          break;
        }
      }
      EXPECT_GE(pool.idleBytes(), st.idle * kMiB) << "at " << st.at << " s";
      EXPECT_LT(pool.idleBytes(), (st.idle + 1) * kMiB) << "at " << st.at << " s";
    }
  }
}

}  // namespace
}  // namespace lv
