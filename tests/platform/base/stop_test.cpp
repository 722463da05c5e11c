// The stop helper's message and exit status, and results carrying a value or a message.
#include "base/stop.h"
#include "base/result.h"

#include <gtest/gtest.h>

namespace sorvane {
namespace {

TEST(StopDeathTest, PrintsMessageAndExitsNonZero) {
  EXPECT_EXIT(stop("kernel `x` missing"), ::testing::ExitedWithCode(1), "^kernel `x` missing\n$");
}

Result<int> parse_positive(int v) {
  if (v <= 0) return error("value must be positive");
  return v;
}

TEST(ResultType, CarriesValueOrMessage) {
  auto good = parse_positive(3);
  ASSERT_TRUE(good.ok());
  EXPECT_EQ(*good, 3);
  auto bad = parse_positive(-1);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error(), "value must be positive");
}

}  // namespace
}  // namespace sorvane
