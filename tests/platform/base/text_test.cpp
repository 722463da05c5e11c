// Float text that reads back exactly, its JSON form, message templates filled by {fmt}, and
// the UTF-8 encoder.
#include "base/text.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdint>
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

// Each length's first and last character, so an off-by-one at a boundary shows; values
// that are no Unicode scalar become U+FFFD rather than invalid bytes.
TEST(Utf8Encoding, LengthBoundariesAndNonScalars) {
  struct Case {
    char32_t c;
    const char* utf8;
  };
  const Case cases[] = {
      {U'A', "A"},
      {0x7F, "\x7F"},
      {0x80, "\xC2\x80"},
      {0xE9, "\xC3\xA9"},
      {0x7FF, "\xDF\xBF"},
      {0x800, "\xE0\xA0\x80"},
      {0x20AC, "\xE2\x82\xAC"},
      {0xFFFF, "\xEF\xBF\xBF"},
      {0x10000, "\xF0\x90\x80\x80"},
      {0x1F600, "\xF0\x9F\x98\x80"},
      {0x10FFFF, "\xF4\x8F\xBF\xBF"},
      {0xD800, "\xEF\xBF\xBD"},    // a lone surrogate
      {0xDFFF, "\xEF\xBF\xBD"},
      {0x110000, "\xEF\xBF\xBD"},  // beyond Unicode
  };
  for (const Case& c : cases) {
    std::string out = "x";
    append_utf8(out, c.c);
    EXPECT_EQ(out, std::string("x") + c.utf8) << std::hex << static_cast<uint32_t>(c.c);
  }
}

}  // namespace
}  // namespace sorvane
