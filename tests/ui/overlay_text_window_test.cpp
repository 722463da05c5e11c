// Text with the embedded font through the window library: widths as the overlays measure
// them, the status line cut to its width, and text drawn with its baseline at the given
// point in the given colour (read back from an offscreen target).
#include <SFML/Graphics/Image.hpp>
#include <SFML/Graphics/RenderTexture.hpp>
#include <gtest/gtest.h>

#include <string>

#include "ui/overlay_palette.h"
#include "ui/overlay_text.h"
#include "ui/text_fit.h"

namespace sorvane {
namespace {

struct Ink {
  int top = 1 << 20, bottom = -1, left = 1 << 20, right = -1;
  int pixels = 0;
  sf::Color brightest{0, 0, 0};
};

Ink ink_of(const sf::Image& image) {
  Ink ink;
  const sf::Vector2u size = image.getSize();
  for (unsigned y = 0; y < size.y; ++y) {
    for (unsigned x = 0; x < size.x; ++x) {
      const sf::Color c = image.getPixel(x, y);
      const int sum = c.r + c.g + c.b;
      if (sum == 0) continue;
      ink.pixels += 1;
      ink.top = std::min(ink.top, static_cast<int>(y));
      ink.bottom = std::max(ink.bottom, static_cast<int>(y));
      ink.left = std::min(ink.left, static_cast<int>(x));
      ink.right = std::max(ink.right, static_cast<int>(x));
      if (sum > ink.brightest.r + ink.brightest.g + ink.brightest.b) ink.brightest = c;
    }
  }
  return ink;
}

class OverlayText : public ::testing::Test {
 protected:
  void SetUp() override {
    font = load_overlay_font();
    ASSERT_TRUE(font);
  }
  OverlayFontHandle font;
};

TEST_F(OverlayText, WidthsAreThePenAdvance) {
  EXPECT_EQ(text_width(*font, "", 14), 0.0f);
  const float a = text_width(*font, "GPU", 14);
  EXPECT_GT(a, 14.0f);
  EXPECT_LT(a, 42.0f);
  // A trailing blank advances the pen; a larger size is wider.
  EXPECT_GT(text_width(*font, "GPU ", 14), a);
  EXPECT_GT(text_width(*font, "GPU", 22), a);
  // Multi-byte text is read as UTF-8: one character, not two.
  EXPECT_LT(text_width(*font, "\xC3\xA9", 14), text_width(*font, "ee", 14));
}

TEST_F(OverlayText, StatusTextIsCutToTheStatusWidth) {
  const std::string shortest = "GPU initialization pending";
  EXPECT_EQ(fit_text_to_width(shortest, STATUS_TEXT_MAX_WIDTH,
                              [&](std::string_view s) {
                                return text_width(*font, s, STATUS_TEXT_SIZE);
                              }),
            shortest);
  std::string long_name;
  for (int i = 0; i < 12; ++i) long_name += "Software Adapter ";
  const std::string cut = fit_text_to_width(
      long_name, STATUS_TEXT_MAX_WIDTH,
      [&](std::string_view s) { return text_width(*font, s, STATUS_TEXT_SIZE); });
  ASSERT_LT(cut.size(), long_name.size());
  EXPECT_EQ(long_name.substr(0, cut.size()), cut);
  EXPECT_LE(text_width(*font, cut, STATUS_TEXT_SIZE), STATUS_TEXT_MAX_WIDTH);
  EXPECT_GT(text_width(*font, long_name.substr(0, cut.size() + 1), STATUS_TEXT_SIZE),
            STATUS_TEXT_MAX_WIDTH);
}

TEST_F(OverlayText, DrawsFromTheBaselineStartInTheGivenColour) {
  sf::RenderTexture target;
  ASSERT_TRUE(target.create(120, 80));
  fill_glyph_cache(*font, 1.0f);
  target.clear(sf::Color::Black);
  // Capitals sit on the baseline and reach about 0.73 of the size above it.
  draw_text(target, *font, "HE", {20.0f, 50.0f}, 22, OVERLAY_ACCENT);
  target.display();
  const Ink ink = ink_of(target.getTexture().copyToImage());
  ASSERT_GT(ink.pixels, 20);
  EXPECT_NEAR(ink.bottom, 49, 1);
  EXPECT_NEAR(ink.top, 50 - 16, 2);
  EXPECT_NEAR(ink.left, 20 + 2, 2);  // the first glyph's side bearing
  // Fully covered pixels carry the accent colour (0.78, 1.0, 0.24).
  EXPECT_NEAR(ink.brightest.r, 199, 3);
  EXPECT_EQ(ink.brightest.g, 255);
  EXPECT_NEAR(ink.brightest.b, 61, 3);
}

}  // namespace
}  // namespace sorvane
