/*
 * Pins down how an Error carries its text, errno and typed detail through wrap(), and how a Result
 * holds a value or an Error. An Error is true when something failed, the opposite of ok().
 */
#include <gtest/gtest.h>

#include <cerrno>

#include "base/error.h"

namespace lv {
namespace {

struct Tag : ErrorDetail {
  int n = 0;
  std::string text() const override { return "tag " + std::to_string(n); }
};

TEST(Error, DefaultIsNoError) {
  Error e;
  EXPECT_TRUE(e.ok());
  EXPECT_FALSE(e);
  EXPECT_EQ(e.errnum(), 0);
  // Wrapping no error must not create one.
  EXPECT_EQ(e.wrap("ctx").ok(), true);
}

TEST(Error, WrapKeepsErrnoAndDetailSearchable) {
  auto t = std::make_shared<Tag>();
  t->n = 7;
  Error inner = Error::detail(t);
  Error outer = inner.wrap("upload /a").wrap("journal");
  // Each wrap goes in front, so the last context added, "journal", comes first.
  EXPECT_EQ(outer.text(), "journal: upload /a: tag 7");
  ASSERT_NE(outer.find<Tag>(), nullptr);
  EXPECT_EQ(outer.find<Tag>()->n, 7);

  Error sys = Error::sys(ENOSPC, "write stage").wrap("persist");
  EXPECT_EQ(sys.errnum(), ENOSPC);
  EXPECT_EQ(sys.find<Tag>(), nullptr);
  EXPECT_NE(sys.text().find("persist: write stage: "), std::string::npos);
}

TEST(Result, HoldsValueOrError) {
  Result<int> a = 5;
  Result<int> b = Error::withErrno(ENOENT, "no such entry");
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(*a, 5);
  ASSERT_FALSE(b.ok());
  EXPECT_EQ(b.err().errnum(), ENOENT);
  EXPECT_EQ(b.err().text(), "no such entry");
}

}  // namespace
}  // namespace lv
