/*
 * Compares strf's output with fixed strings, then checks that logf and fatalf format their lines
 * the same way. LogCapture gathers lines inside the process, while fatalf ends it and so has to
 * run in a death test's child process.
 */
#include <gtest/gtest.h>

#include <chrono>

#include "base/format.h"
#include "base/log.h"

namespace lv {
namespace {

using namespace std::chrono_literals;

TEST(Format, Verbs) {
  struct Case {
    std::string got, want;
  };
  Error e = Error::msg("boom").wrap("read x");
  Error none;
  // Some results are easy to misjudge. 2.25 is exact in binary, so "%.1f" meets a tie and rounds
  // to the even digit, 2.2. A duration prints with units under %v but as a count of nanoseconds
  // under %d, so 2s gives 2000000000. A missing argument shows up in the text instead of failing.
  const Case cases[] = {
      {strf("%d items", 42), "42 items"},
      {strf("%v", int64_t{-7}), "-7"},
      {strf("%v", uint64_t{18446744073709551615ULL}), "18446744073709551615"},
      {strf("%s/%s", "a", std::string("b")), "a/b"},
      {strf("%q", "say \"hi\"\n"), "\"say \\\"hi\\\"\\n\""},
      {strf("%q", "\x01\x7f"), "\"\\x01\\x7f\""},
      {strf("%q", "caf\xC3\xA9"), "\"caf\xC3\xA9\""},
      {strf("%q", "\xff"), "\"\\xff\""},
      {strf("%v", true), "true"},
      {strf("%v", 2.5), "2.5"},
      {strf("%.1f", 2.25), "2.2"},
      {strf("%5d|%-3d|", 42, 7), "   42|7  |"},
      {strf("%02x", 10), "0a"},
      {strf("%x", std::string("\x01\xab")), "01ab"},
      {strf("%v", e), "read x: boom"},
      {strf("failed: %w", e), "failed: read x: boom"},
      {strf("%v", none), "<nil>"},
      {strf("%q", e), "\"read x: boom\""},
      {strf("100%%"), "100%"},
      {strf("%d %d", 1), "1 %!d(MISSING)"},
      {strf("%v", 120s), "2m0s"},
      {strf("%v", 1500ms), "1.5s"},
      {strf("%v", 3600s), "1h0m0s"},
      {strf("%v", 250ms), "250ms"},
      {strf("%v", 1500us), "1.5ms"},
      {strf("%v", 7ns), "7ns"},
      {strf("%v", 0s), "0s"},
      {strf("%v", -90s), "-1m30s"},
      {strf("%d", 2s), "2000000000"},
      {strf("%-6s|", "ab"), "ab    |"},
  };
  for (auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(Log, CaptureRecordsLinesWithoutPrefix) {
  // Must exist before the first logf, or that line is not captured.
  LogCapture cap;
  logf("journal: %d records", 3);
  // The line's own final newline is not part of the recorded text.
  logf("line with newline\n");
  auto lines = cap.lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "journal: 3 records");
  EXPECT_EQ(lines[1], "line with newline");
  EXPECT_EQ(cap.count("journal: 3 records"), 1);
  EXPECT_EQ(cap.countContaining("journal"), 1);
}

TEST(LogDeathTest, FatalEndsWithStatusOneAndDatedLine) {
  EXPECT_EXIT(fatalf("cannot go on: %v", Error::msg("x")), ::testing::ExitedWithCode(1),
              "^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} cannot go on: x\n$");
}

}  // namespace
}  // namespace lv
