// Text through the window library: one sf::Font over the embedded DejaVu Sans bytes (the
// bytes live as long as the program, as the library requires), and an sf::Text per draw.
// Glyphs come from the font's cache, which the start-up fills, so a frame only lays out
// quads for characters already rasterised.
#include "ui/overlay_text.h"

#include <SFML/Graphics/Font.hpp>
#include <SFML/Graphics/RenderTarget.hpp>
#include <SFML/Graphics/Text.hpp>

#include "base/numbers.h"
#include "sorvane_default_font.h"
#include "ui/glyph_cache_sizes.h"
#include "ui/mesh_batch.h"

namespace sorvane {

struct OverlayFont {
  sf::Font font;
  sf::Text scratch;  // reused for measuring and drawing so its buffers are kept
};

void OverlayFontDeleter::operator()(OverlayFont* font) const { delete font; }

OverlayFontHandle load_overlay_font() {
  const auto bytes = font_files::embedded_file("DejaVuSans.ttf");
  OverlayFontHandle handle(new OverlayFont);
  if (bytes.empty() || !handle->font.loadFromMemory(bytes.data(), bytes.size())) return {};
  handle->scratch.setFont(handle->font);
  return handle;
}

void fill_glyph_cache(OverlayFont& font, float display_scale) {
  for (uint32_t size : glyph_cache_sizes(display_scale)) {
    for (uint32_t code = 0; code < GLYPH_CACHE_CODES; ++code) {
      (void)font.font.getGlyph(code, size, false);
    }
  }
}

namespace {

sf::Text& prepared(OverlayFont& font, std::string_view utf8, unsigned size) {
  sf::Text& t = font.scratch;
  t.setString(sf::String::fromUtf8(utf8.begin(), utf8.end()));
  t.setCharacterSize(size);
  return t;
}

}  // namespace

float text_width(OverlayFont& font, std::string_view utf8, unsigned size) {
  sf::Text& t = prepared(font, utf8, size);
  // The pen position after the last character, not the ink bounds: a trailing blank
  // counts, and the first glyph's bearing does not shift the start.
  return t.findCharacterPos(t.getString().getSize()).x - t.getPosition().x;
}

TextExtent text_extent(OverlayFont& font, std::string_view utf8, unsigned size) {
  sf::Text& t = prepared(font, utf8, size);
  const float width = t.findCharacterPos(t.getString().getSize()).x - t.getPosition().x;
  return {width, t.getLocalBounds().height};
}

void draw_text(sf::RenderTarget& target, OverlayFont& font, std::string_view utf8,
               glm::vec2 baseline_start, unsigned size, const Color& color) {
  if (utf8.empty()) return;
  sf::Text& t = prepared(font, utf8, size);
  const ColorBytes c = color_bytes(color);
  t.setFillColor(sf::Color(c.r, c.g, c.b, c.a));
  // The library lays the first line's baseline one character size below the position.
  t.setPosition(baseline_start.x, baseline_start.y - static_cast<float>(size));
  target.draw(t);
}

}  // namespace sorvane
