// Cutting a line to a width, with a stand-in measure of 10 pixels per character, and the
// glyph cache's pixel sizes.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "ui/glyph_cache_sizes.h"
#include "ui/text_fit.h"

namespace sorvane {
namespace {

// 10 pixels per UTF-8 character (every byte that is not a continuation byte).
float ten_per_character(std::string_view s) {
  float w = 0.0f;
  for (char c : s) w += (static_cast<unsigned char>(c) & 0xC0u) == 0x80u ? 0.0f : 10.0f;
  return w;
}

TEST(TextFit, DropsWholeCharactersFromTheEnd) {
  struct Case {
    std::string text, want;
  };
  const Case cases[] = {
      {"abc", "ab"},
      {"a\xC3\xA9", "a"},            // é, two bytes
      {"x\xE2\x82\xAC", "x"},        // €, three bytes
      {"\xF0\x9F\x94\xA5", ""},      // one four-byte character
      {"", ""},
      {"\x80\x80", ""},              // continuation bytes with no lead byte
  };
  for (const Case& c : cases) {
    std::string t = c.text;
    drop_last_character(t);
    EXPECT_EQ(t, c.want) << c.text;
  }
}

TEST(TextFit, CutsUntilTheMeasuredWidthFits) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    std::string text;
    float max_width;
    std::string want;
  };
  const Case cases[] = {
      {"GPU", 30.0f, "GPU"},                       // exactly as wide fits
      {"GPU pending", 35.0f, "GPU"},               // 3 characters, 30 pixels
      {"Temp\xC3\xA9rature", 50.0f, "Temp\xC3\xA9"},  // é counts once, kept whole
      {"Temp\xC3\xA9rature", 40.0f, "Temp"},       // é removed whole, no stray byte
      {"abc", 5.0f, ""},                           // not even one character fits
      {"", 0.0f, ""},
      {"abc", nan, "abc"},                         // NaN is never exceeded
  };
  for (const Case& c : cases) {
    EXPECT_EQ(fit_text_to_width(c.text, c.max_width, ten_per_character), c.want)
        << c.text << " in " << c.max_width;
  }
}

TEST(GlyphCacheSizes, FollowTheDisplayScaleWithinOneTo65535) {
  using Sizes = std::array<uint32_t, 10>;
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    float scale;
    Sizes want;
  };
  const Case cases[] = {
      {1.0f, {9, 10, 11, 12, 13, 14, 15, 16, 17, 22}},
      {1.5f, {14, 15, 17, 18, 20, 21, 23, 24, 26, 33}},  // ceil(13.5) = 14, ceil(16.5) = 17
      {0.0f, {1, 1, 1, 1, 1, 1, 1, 1, 1, 1}},
      {-2.0f, {1, 1, 1, 1, 1, 1, 1, 1, 1, 1}},
      {nan, {1, 1, 1, 1, 1, 1, 1, 1, 1, 1}},
      {1e9f, {65535, 65535, 65535, 65535, 65535, 65535, 65535, 65535, 65535, 65535}},
  };
  for (const Case& c : cases) EXPECT_EQ(glyph_cache_sizes(c.scale), c.want) << c.scale;
}

}  // namespace
}  // namespace sorvane
