// The interface's text: DejaVu Sans loaded once from the bytes embedded in the program,
// its glyph cache filled at start-up, and one-line texts measured and drawn by the rules
// the overlays share: the position is the start of the baseline, the size is the font
// size in logical pixels, scale 1, no rotation, widths measured with the same font and
// size. The font sits behind an opaque handle so the application state can own it
// without window headers.
#pragma once

#include <glm/vec2.hpp>

#include <memory>
#include <string>
#include <string_view>

#include "particle_data/particle_definition.h"
#include "ui/draw_list.h"

namespace sf {
class RenderTarget;
}

namespace sorvane {

struct OverlayFont;
struct OverlayFontDeleter {
  void operator()(OverlayFont* font) const;
};
using OverlayFontHandle = std::unique_ptr<OverlayFont, OverlayFontDeleter>;

// Empty when the embedded bytes do not load; callers then skip their text.
OverlayFontHandle load_overlay_font();

// Renders character codes 0 to 255 at every size of glyph_cache_sizes(display_scale).
void fill_glyph_cache(OverlayFont& font, float display_scale);

// The pen advance over the whole text (kerning included), in logical pixels.
float text_width(OverlayFont& font, std::string_view utf8, unsigned size);

// The pen advance and the height of the text's glyph bounds, in logical pixels.
TextExtent text_extent(OverlayFont& font, std::string_view utf8, unsigned size);

void draw_text(sf::RenderTarget& target, OverlayFont& font, std::string_view utf8,
               glm::vec2 baseline_start, unsigned size, const Color& color);

}  // namespace sorvane
