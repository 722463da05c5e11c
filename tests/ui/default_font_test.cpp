// The embedded font is a complete TrueType file the window library can load from memory.
#include <SFML/Graphics/Font.hpp>
#include <gtest/gtest.h>

#include "sorvane_default_font.h"

namespace {

TEST(DefaultFont, LoadsFromTheEmbeddedBytes) {
  auto bytes = sorvane::font_files::embedded_file("DejaVuSans.ttf");
  ASSERT_GT(bytes.size(), 100000u);
  sf::Font font;
  ASSERT_TRUE(font.loadFromMemory(bytes.data(), bytes.size()));
  EXPECT_EQ(font.getInfo().family, "DejaVu Sans");
}

}  // namespace
