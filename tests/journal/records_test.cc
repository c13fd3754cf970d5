#include <gtest/gtest.h>

#include "journal/frame.h"

namespace lv {
namespace {

TEST(Records, Placeholder) { EXPECT_TRUE(parseLog("").recs.empty()); }

}  // namespace
}  // namespace lv
