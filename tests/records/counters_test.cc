/*
 * Checks that counts and latencies added under a name come back in a JSON snapshot, that a
 * snapshot can also clear them, and that adds from several threads all arrive. Each test uses its
 * own Counters, so nothing carries over between them.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <thread>
#include <vector>

#include "drive/counters.h"

namespace lv {
namespace {

TEST(Counters, EmptySnapshot) {
  Counters c;
  auto s = c.snapshot(false);
  EXPECT_EQ(s.dump(), R"({"fuseMs":{},"hit":{},"hitTotal":0,"misc":{},"net":{},"netTotal":0})");
}

TEST(Counters, TotalsAndResetGivesEmptySecondSnapshot) {
  Counters c;
  c.net("stat");
  c.net("stat");
  c.net("list");
  c.hit("meta");
  c.misc("bytesDown", 1000);
  c.latMs("lookup", 2);
  auto s = c.snapshot(true);
  EXPECT_EQ(s["net"]["stat"], 2);
  EXPECT_EQ(s["netTotal"], 3);
  EXPECT_EQ(s["hitTotal"], 1);
  EXPECT_EQ(s["misc"]["bytesDown"], 1000);
  // misc mixes units such as bytes, and gets no total. contains() is used because operator[] would
  // insert the missing key.
  EXPECT_FALSE(s.contains("miscTotal"));
  EXPECT_EQ(s["fuseMs"]["lookup"]["n"], 1);
  auto second = c.snapshot(true);
  EXPECT_EQ(second["netTotal"], 0);
  EXPECT_TRUE(second["net"].empty() && second["fuseMs"].empty());
}

TEST(Counters, LatencyOverFiveIsStrict) {
  Counters c;
  c.latMs("read", 5.0);
  c.latMs("read", 5.001);
  c.latMs("read", 1.0);
  auto r = c.snapshot(false)["fuseMs"]["read"];
  EXPECT_EQ(r["n"], 3);
  // Exactly 5.0 does not count as over; only 5.001 does.
  EXPECT_EQ(r["over5ms"], 1);
  EXPECT_DOUBLE_EQ(r["maxMs"].get<double>(), 5.001);
  EXPECT_NEAR(r["sumMs"].get<double>(), 11.001, 1e-9);
}

TEST(Counters, ConcurrentAddsAreNotLost) {
  Counters c;
  std::vector<std::thread> ts;
  for (int t = 0; t < 8; t++) {
    ts.emplace_back([&] {
      for (int i = 0; i < 10000; i++) {
        c.net("stat");
        c.lat("getattr", std::chrono::steady_clock::now());
      }
    });
  }
  // Joining first makes the total exact: 8 threads times 10000 adds is 80000.
  for (auto& t : ts) t.join();
  auto s = c.snapshot(false);
  EXPECT_EQ(s["net"]["stat"], 80000);
  EXPECT_EQ(s["fuseMs"]["getattr"]["n"], 80000);
}

}  // namespace
}  // namespace lv
