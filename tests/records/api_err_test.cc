/*
 * Checks how a refused drive request, a status plus an optional errno name, turns into an errno, a
 * text and a hold decision, and how retry delays and error bodies are read. Tables of cases drive
 * most checks, and a failing row prints its inputs.
 */
#include <gtest/gtest.h>

#include <cerrno>

#include "drive/api_err.h"

namespace lv {
namespace {

using namespace std::chrono_literals;

TEST(ApiErr, TextAndErrnoTable) {
  struct Case {
    int status;
    const char* name;
    int want;
  };
  // A known name wins over the status: 507 alone gives EIO, but 507 with EQUOTA gives EDQUOT. An
  // unknown name such as EWHAT leaves the status to decide, so 404 still gives ENOENT.
  const Case cases[] = {
      {404, "", ENOENT},         {409, "ECONFLICT", EBUSY}, {429, "", EDQUOT},
      {507, "", EIO},            {400, "EEXIST", EEXIST},   {409, "ENOTEMPTY", ENOTEMPTY},
      {400, "EISDIR", EISDIR},   {400, "ENOTDIR", ENOTDIR}, {400, "EINVAL", EINVAL},
      {507, "EQUOTA", EDQUOT},   {404, "EWHAT", ENOENT},    {500, "EIO", EIO},
      {403, "", EIO},            {507, "ENOSPC", ENOSPC},   {400, "ENOSPC", ENOSPC},
  };
  for (auto& c : cases) {
    EXPECT_EQ(toErrno(refusal(c.status, c.name)), c.want) << c.status << " " << c.name;
  }
  EXPECT_EQ(refusal(409, "ECONFLICT").text(), "drive: 409 ECONFLICT");
  EXPECT_EQ(refusal(502, "EIO").wrap("stat /a").text(), "stat /a: drive: 502 EIO");
}

TEST(ApiErr, NonRefusalsAreEioUnlessTheyCarryAnErrno) {
  EXPECT_EQ(toErrno(Error::msg("connection reset by peer")), EIO);
  EXPECT_EQ(toErrno(Error::withErrno(ENOSPC, "stage full")), ENOSPC);
  EXPECT_EQ(toErrno(Error()), 0);
  // A refusal keeps its own translation even when wrapped.
  EXPECT_EQ(toErrno(refusal(404, "").wrap("lookup")), ENOENT);
}

TEST(ApiErr, Holds) {
  struct Case {
    int status;
    const char* name;
    bool holds;
  };
  // Holding is decided apart from the errno: a bare 507 holds although toErrno maps it to EIO.
  const Case cases[] = {{401, "", true},  {423, "", true},       {429, "", true},
                        {507, "", true},  {400, "ENOSPC", true}, {500, "", false},
                        {409, "ECONFLICT", false}};
  for (auto& c : cases) {
    apiErr e;
    e.status = c.status;
    e.errnoName = c.name;
    EXPECT_EQ(e.holds(), c.holds) << c.status << " " << c.name;
  }
}

TEST(ApiErr, RetryAfter) {
  // A positive number of seconds beats the fallback, so 2.5 wins over 9; a zero or a date yields
  // the second argument.
  EXPECT_EQ(retryAfter("2.5", 9), 2500ms);
  EXPECT_EQ(retryAfter("0", 3), 3s);
  EXPECT_EQ(retryAfter("", 0), 0s);
  EXPECT_EQ(retryAfter("Wed, 21 Oct 2015 07:28:00 GMT", 1.5), 1500ms);
  EXPECT_EQ(retryAfter("-4", 0), 0s);
  EXPECT_EQ(retryAfter("abc", 0), 0s);
}

TEST(ApiErr, ErrorAnswerBodies) {
  auto a = parseErrorAnswer(R"({"errno":"EBUSY","retry_after":1.25})");
  EXPECT_EQ(a.errnoName, "EBUSY");
  EXPECT_DOUBLE_EQ(a.retryAfter, 1.25);
  // Broken JSON and members of the wrong type give empty defaults, not an error.
  for (const char* junk : {"", "oops", "[1]", R"({"errno":5})", "null"}) {
    auto b = parseErrorAnswer(junk);
    EXPECT_EQ(b.errnoName, "") << junk;
    EXPECT_EQ(b.retryAfter, 0) << junk;
  }
}

}  // namespace
}  // namespace lv
