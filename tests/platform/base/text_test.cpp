// Float text that reads back exactly, its JSON form, and message templates filled by {fmt}.
#include "base/text.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <limits>

namespace sorvane {
namespace {

TEST(ShortestText, FloatsReadBackExactly) {
  const float values[] = {0.1f, 1.0f / 3.0f, 3.0f, 1e-45f, 3.4028235e38f, -0.88f, 123456.79f};
  for (float v : values) {
    std::string s = shortest(v);
    EXPECT_EQ(std::strtof(s.c_str(), nullptr), v) << s;
  }
  EXPECT_EQ(shortest(0.1f), "0.1");
  EXPECT_EQ(shortest(0.1), "0.1");
}

TEST(ShortestText, JsonFormKeepsPointOnWholeValues) {
  EXPECT_EQ(shortest_json(3.0f), "3.0");
  EXPECT_EQ(shortest_json(-0.0f), "-0.0");
  EXPECT_EQ(shortest_json(0.25f), "0.25");
  EXPECT_EQ(shortest_json(1e20f), "1e+20");
}

TEST(MessageTemplates, FmtFillsLikeTheProgramPrints) {
  EXPECT_EQ(fmt::format("{}", 0.1f), "0.1");
  EXPECT_EQ(fmt::format("{}", 42), "42");
  EXPECT_EQ(fmt::format("{:.2}", 1.0f / 3.0f), "0.33");
}

}  // namespace
}  // namespace sorvane
