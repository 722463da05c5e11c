// Rectangles and text of the scenario overlays, in logical pixels of the window.
#include "app/scenario_overlays.h"

#include <SFML/Graphics.hpp>
#include <fmt/format.h>

#include <algorithm>

#include "app/app_state.h"
#include "app/top_bar_clicks.h"
#include "ui/mesh_batch.h"
#include "ui/overlay_palette.h"
#include "ui/overlay_text.h"
#include "ui/text_fit.h"

namespace sorvane {

namespace {

// Draws the scenario overlays straight from the application state, with fixed offsets in logical
// pixels. The list hangs at a fixed place, while the dialog and the saving box are centred in the
// window over a dark sheet that covers everything drawn before. Drawing order alone decides what
// lies on top, so fills come before text and outlines. Names are cut to measured widths, so each
// text needs the loaded font.
sf::Color sf_color(const Color& c) {
  const ColorBytes b = color_bytes(c);
  return sf::Color(b.r, b.g, b.b, b.a);
}

// A filled rectangle, optionally outlined inside its edges.
void rect(sf::RenderTarget& target, float x, float y, float w, float h, const Color& fill,
          const Color* outline = nullptr, float thickness = 0.0f) {
  sf::RectangleShape r({w, h});
  r.setPosition(x, y);
  r.setFillColor(sf_color(fill));
  if (outline) {
    r.setOutlineColor(sf_color(*outline));
    // SFML puts a positive outline outside the shape; the negated thickness keeps it within w by
    // h.
    r.setOutlineThickness(-thickness);
  }
  target.draw(r);
}

void outline_rect(sf::RenderTarget& target, float x, float y, float w, float h,
                  const Color& outline, float thickness) {
  sf::RectangleShape r({w, h});
  r.setPosition(x, y);
  // Without a fill, this can go over finished content and cover only the edge.
  r.setFillColor(sf::Color::Transparent);
  r.setOutlineColor(sf_color(outline));
  r.setOutlineThickness(-thickness);
  target.draw(r);
}

void draw_list(sf::RenderTarget& target, OverlayFont& font, const AppState& app) {
  const std::size_t n = app.scenarios.size();
  // At least one row, so that an empty list has 28 pixels of height for its message, and at most
  // SCENARIO_LIST_ROWS; scenarios beyond that are not drawn.
  const std::size_t rows = std::min<std::size_t>(std::max<std::size_t>(n, 1), SCENARIO_LIST_ROWS);
  rect(target, 198.0f, 60.0f, 86.0f, 28.0f * static_cast<float>(rows), OVERLAY_PANEL_FILL);
  for (std::size_t i = 0; i < std::min(n, SCENARIO_LIST_ROWS); ++i) {
    const float top = 60.0f + 28.0f * static_cast<float>(i);
    // Two pixels narrower than the panel on each side: the row spans 200 to 282 within 198 to 284.
    rect(target, 200.0f, top, 82.0f, 28.0f, i % 2 == 0 ? OVERLAY_LIST_ROW_EVEN : OVERLAY_LIST_ROW_ODD);
    // The text starts at 208, so 66 pixels end it at 274, 8 before the row's right edge.
    const std::string name = fit_text_to_width(
        app.scenarios[i].name, 66.0f,
        [&](std::string_view t) { return text_width(font, t, 13); });
    draw_text(target, font, name, {208.0f, top + 19.0f}, 13, OVERLAY_WHITE);
  }
  if (n == 0) draw_text(target, font, "NO SCENARIOS", {208.0f, 80.0f}, 13, OVERLAY_MUTED_TEXT);
  // Drawn after the rows, which reach the panel's top and bottom and would otherwise cover the
  // outline there.
  outline_rect(target, 198.0f, 60.0f, 86.0f, 28.0f * static_cast<float>(rows), OVERLAY_ACCENT,
               2.0f);
}

// Drops whole characters from the front while the text is wider than `max_width`, so the
// end being typed stays visible.
std::string keep_end_within(std::string text, float max_width, OverlayFont& font, unsigned size) {
  while (!text.empty() && text_width(font, text, size) > max_width) {
    // Takes the lead byte plus its continuation bytes, so the rest never starts in the middle of a
    // UTF-8 character.
    std::size_t next = 1;
    while (next < text.size() && (static_cast<unsigned char>(text[next]) & 0xC0) == 0x80) ++next;
    text.erase(0, next);
  }
  return text;
}

void draw_dialog(sf::RenderTarget& target, OverlayFont& font, const AppState& app, float w,
                 float h) {
  const SaveDialog& d = *app.save_name;
  rect(target, 0.0f, 0.0f, w, h, Color{0.0f, 0.0f, 0.0f, 0.7f});
  // Centred: a window 1270 wide gives 400. In one narrower than 470 the value is negative and both
  // sides are cut off.
  const float left = (w - 470.0f) / 2.0f;
  const float top = (h - 220.0f) / 2.0f;
  rect(target, left, top, 470.0f, 220.0f, OVERLAY_PANEL_FILL, &OVERLAY_ACCENT, 2.0f);
  draw_text(target, font, "SAVE SCENARIO", {left + 28.0f, top + 38.0f}, 22, OVERLAY_ACCENT);
  draw_text(target, font, "Enter a name, then press ENTER", {left + 28.0f, top + 68.0f}, 14,
            OVERLAY_WHITE);
  rect(target, left + 28.0f, top + 84.0f, 414.0f, 42.0f, OVERLAY_FIELD_FILL,
       &OVERLAY_FIELD_OUTLINE, 1.5f);
  // The field spans 28 to 442 from the box's left edge. Text from 40 with a width of 390 ends at
  // 430, leaving 12 pixels on either side.
  draw_text(target, font, keep_end_within(d.name, 390.0f, font, 17), {left + 40.0f, top + 112.0f},
            17, OVERLAY_WHITE);
  // The error takes the place of the hint, on the same line.
  if (d.error) {
    draw_text(target, font, *d.error, {left + 28.0f, top + 153.0f}, 13, OVERLAY_ERROR_TEXT);
  } else {
    draw_text(target, font, "ESC cancels", {left + 28.0f, top + 153.0f}, 13, OVERLAY_MUTED_TEXT);
  }
}

void draw_saving(sf::RenderTarget& target, OverlayFont& font, const AppState& app, float w,
                 float h) {
  const RunningSave& s = *app.save_results;
  // Loaded once, so the bar and the figure agree even if the worker moves on during the drawing.
  // The cap keeps the bar inside its track.
  const uint64_t percent = std::min<uint64_t>(s.progress->percent.load(), 100);
  rect(target, 0.0f, 0.0f, w, h, Color{0.0f, 0.0f, 0.0f, 0.72f});
  const float left = (w - 500.0f) / 2.0f;
  const float top = (h - 170.0f) / 2.0f;
  rect(target, left, top, 500.0f, 170.0f, OVERLAY_PANEL_FILL, &OVERLAY_ACCENT, 2.0f);
  draw_text(target, font, "SAVING SCENARIO", {left + 28.0f, top + 40.0f}, 22, OVERLAY_ACCENT);
  const std::string name = fit_text_to_width(
      s.name, 444.0f, [&](std::string_view t) { return text_width(font, t, 14); });
  draw_text(target, font, name, {left + 28.0f, top + 70.0f}, 14, OVERLAY_WHITE);
  rect(target, left + 28.0f, top + 95.0f, 444.0f, 14.0f, OVERLAY_FIELD_OUTLINE);
  // The filled part of the 444-pixel track: 25 percent gives 111 pixels.
  rect(target, left + 28.0f, top + 95.0f, static_cast<float>(percent) / 100.0f * 444.0f, 14.0f,
       OVERLAY_ACCENT);
  draw_text(target, font, fmt::format("{}%", percent), {left + 28.0f, top + 137.0f}, 14,
            OVERLAY_WHITE);
}

}  // namespace

void draw_scenario_overlays(sf::RenderTarget& target, AppState& app) {
  // Before the font is loaded, nothing is drawn, not even the boxes.
  if (!app.font) return;
  OverlayFont& font = *app.font;
  const float w = app.input.window_width;
  const float h = app.input.window_height;
  if (app.scenario_list_open) draw_list(target, font, app);
  if (app.save_name) draw_dialog(target, font, app, w, h);
  if (app.save_results) draw_saving(target, font, app, w, h);
}

}  // namespace sorvane
