// Panel anchors come from the current window each time a `PanelLayout` is built (a handful
// of float operations) and are never cached across frames, so a resize cannot leave
// drawing and hit testing looking at different geometry. All values are f32, as drawn.
#include "ui/layout.h"

#include <algorithm>
#include <cmath>

#include "base/numbers.h"
#include "ui/settings_rows.h"

namespace sorvane {
namespace {

constexpr float OPTION_ENTRY_HEIGHT = 28.0f;
constexpr float MIN_THUMB = 36.0f;

// Each thread has its own copy, so a state set on one thread is not seen on another. Until the
// first write it reads as content height 634, scroll 0.
thread_local SettingsScroll current_scroll{};

PanelRect full_width(const PanelLayout& p, float y0, float y1) {
  return {p.left + PANEL_INSET, scrolled_y(p, y0), p.right - PANEL_INSET, scrolled_y(p, y1)};
}

}  // namespace

LogicalScreen logical_screen(float physical_width, float physical_height, float display_scale) {
  return {physical_width / display_scale, physical_height / display_scale};
}

float ui_scale(LogicalScreen screen) {
  // The 24 is the 12 pixel margin on both sides. For 800 x 500 the ratios are 776 / 480 = 1.62 and
  // 476 / 600 = 0.79, so height decides; 1280 x 720 gives 1.16 at the tighter axis and is capped
  // at 1.
  float by_width = (screen.width - 24.0f) / PANEL_WIDTH;
  float by_height = (screen.height - 24.0f) / PANEL_HEIGHT;
  return clamp_keep_nan(fmin_ignore_nan(by_width, by_height), 0.01f, 1.0f);
}

bool contains(const PanelRect& r, float x, float y) {
  // A NaN in the point or the rectangle fails a comparison and gives false.
  return r.x0 <= x && x <= r.x1 && r.y0 <= y && y <= r.y1;
}

float settings_content_height(SettingsTab tab) {
  return tab == SettingsTab::Physics ? 1072.0f : 634.0f;
}

float settings_max_scroll(float content_height) {
  return std::max(content_height - PANEL_BODY_END, 0.0f);
}

SettingsScroll settings_scroll_state(SettingsTab tab, float live_scroll) {
  // A NaN scroll becomes 0 here, so nothing downstream sees it.
  return {settings_content_height(tab), live_scroll > 0.0f ? live_scroll : 0.0f};
}

void set_current_settings_scroll(SettingsScroll state) { current_scroll = state; }
SettingsScroll current_settings_scroll() { return current_scroll; }

PanelLayout panel_layout(LogicalScreen screen, SettingsScroll scroll) {
  PanelLayout p;
  p.scale = ui_scale(screen);
  // Dividing the window by the scale gives its size in design units, in which the panel is
  // centred. At 800 x 500 the height is 500 / 0.793 = 630.25, so top is 15.1 design units, or 12
  // logical pixels.
  p.left = (screen.width / p.scale - PANEL_WIDTH) * 0.5f;
  p.top = (screen.height / p.scale - PANEL_HEIGHT) * 0.5f;
  p.right = p.left + PANEL_WIDTH;
  p.bottom = p.top + PANEL_HEIGHT;
  p.cx = (p.left + p.right) * 0.5f;
  p.content_height = scroll.content_height;
  p.scroll = scroll.scroll;
  return p;
}

// A growing scroll moves content up: with scroll 100, a widget at 164 sits at top + 64.
float scrolled_y(const PanelLayout& p, float panel_y) { return p.top - p.scroll + panel_y; }

PanelCamera panel_camera(LogicalScreen screen) {
  float s = ui_scale(screen);
  float w = screen.width / s;
  float h = screen.height / s;
  // The window's w design units times 2 / w span 2, the full width of normalised device
  // coordinates; the target is the window's centre.
  return {2.0f / w, 2.0f / h, w / 2.0f, h / 2.0f};
}

PanelRect settings_panel_rect(const PanelLayout& p) {
  return {p.left, p.top, p.left + PANEL_WIDTH, p.top + PANEL_HEIGHT};
}

PanelRect settings_tab_rect(const PanelLayout& p, SettingsTab tab) {
  // The added 4 accounts for the missing gap after the last tab: (424 + 4) / 5 = 85.6 per tab,
  // 81.6 of it drawn, so the fifth ends exactly at the right inset.
  float w = ((p.right - PANEL_INSET) - (p.left + PANEL_INSET) + 4.0f) / 5.0f;
  float i = static_cast<float>(static_cast<uint8_t>(tab));
  float x0 = p.left + PANEL_INSET + i * w;
  return {x0, p.top + 60.0f, x0 + w - 4.0f, p.top + 90.0f};
}

float settings_thumb_height(const PanelLayout& p) {
  float track = (p.top + PANEL_BODY_END) - (p.top + PANEL_HEADER);
  // 474 is the visible body height, 570 - 96, so the thumb takes the visible share of the track.
  // Content of 1072 gives 474 * 474 / 1072 = 209.6, and 634 gives 354.4.
  return clamp_keep_nan(474.0f * track / p.content_height, MIN_THUMB, track);
}

PanelRect settings_scrollbar_rect(const PanelLayout& p, float scroll) {
  float track = (p.top + PANEL_BODY_END) - (p.top + PANEL_HEADER);
  float h = settings_thumb_height(p);
  // The divisor is held at 1 or more, so content that fits the body causes no division by zero.
  float f = clamp_keep_nan(scroll / std::max(p.content_height - PANEL_BODY_END, 1.0f), 0.0f, 1.0f);
  // The thumb travels only the track left over beside it. With content 1072 and scroll 251, f is
  // 0.5 and the thumb starts 132.2 below the header.
  float y0 = p.top + PANEL_HEADER + std::max(track - h, 0.0f) * f;
  return {p.right - 22.0f, y0, p.right - 10.0f, y0 + h};
}

float settings_scroll_from_thumb_drag(const PanelLayout& p, float pointer_y) {
  float track = (p.top + PANEL_BODY_END) - (p.top + PANEL_HEADER);
  float h = settings_thumb_height(p);
  // Inverse of settings_scrollbar_rect, with half the thumb taken off to centre it on the pointer.
  // For content 1072, a pointer at top + 333 gives t = 0.5 and a scroll of 251. Change both
  // functions together.
  float t = (pointer_y - (p.top + PANEL_HEADER) - h / 2.0f) / std::max(track - h, 1.0f);
  return clamp_keep_nan(t, 0.0f, 1.0f) * settings_max_scroll(p.content_height);
}

float settings_scroll_from_wheel(float scroll, float wheel, float content_height) {
  // A positive wheel value scrolls back toward the top, 32 units per step; from scroll 20 one step
  // gives -12, clamped to 0.
  return clamp_keep_nan(scroll - 32.0f * wheel, 0.0f, settings_max_scroll(content_height));
}

PanelRect first_row_button_rect(const PanelLayout& p) {
  // The BORDER button of GENERAL and the GRAVITY MODE button of PHYSICS share one row.
  return settings_row_rect(p, SettingsRow::BorderButton);
}
PanelRect finite_canvas_toggle_rect(const PanelLayout& p) {
  return settings_row_rect(p, SettingsRow::FiniteCanvasToggle);
}
PanelRect bottom_heat_toggle_rect(const PanelLayout& p) {
  return settings_row_rect(p, SettingsRow::BottomHeatToggle);
}
PanelRect particle_gravity_toggle_rect(const PanelLayout& p) {
  return settings_row_rect(p, SettingsRow::ParticleGravityToggle);
}
PanelRect light_rays_toggle_rect(const PanelLayout& p) {
  return settings_row_rect(p, SettingsRow::LightRaysToggle);
}
PanelRect canvas_resolution_button_rect(const PanelLayout& p) {
  return settings_row_rect(p, SettingsRow::CanvasResolutionButton);
}
PanelRect aspect_ratio_button_rect(const PanelLayout& p) {
  return settings_row_rect(p, SettingsRow::AspectRatioButton);
}

PanelRect settings_slider_row_rect(const PanelLayout& p, uint8_t row) {
  return settings_row_rect(p, settings_slider_row(row));
}

// The border and gravity-mode lists hang straight below the first row and scroll with it.
PanelRect border_option_rect(const PanelLayout& p, uint8_t border_mode) {
  float i = static_cast<float>(border_mode);
  // Mode 2 spans panel y 220 to 248. Neighbouring entries share an edge, and full_width applies
  // the scroll.
  return full_width(p, 164.0f + OPTION_ENTRY_HEIGHT * i, 192.0f + OPTION_ENTRY_HEIGHT * i);
}

PanelRect gravity_mode_option_rect(const PanelLayout& p, uint8_t gravity_mode) {
  return border_option_rect(p, gravity_mode);
}

float option_list_top(const PanelLayout& p) {
  // top + 320 = bottom - 28 - 9 * 28: the nine entries end 28 units above the panel bottom.
  return std::min(p.top - p.scroll + 438.0f, p.top + 320.0f);
}

PanelRect canvas_resolution_option_rect(const PanelLayout& p, uint8_t canvas_resolution) {
  // The scroll is already in this top, so the entries must not go through scrolled_y again.
  float top = option_list_top(p);
  float i = static_cast<float>(canvas_resolution);
  return {p.left + PANEL_INSET, top + OPTION_ENTRY_HEIGHT * i, p.cx - 6.0f,
          top + OPTION_ENTRY_HEIGHT * (i + 1.0f)};
}

PanelRect aspect_ratio_option_rect(const PanelLayout& p, uint8_t aspect_ratio) {
  float top = option_list_top(p);
  float i = static_cast<float>(aspect_ratio);
  // This column starts 6 right of the centre and the resolution column ends 6 left of it, so the
  // two lists never overlap.
  return {p.cx + 6.0f, top + OPTION_ENTRY_HEIGHT * i, p.right - PANEL_INSET,
          top + OPTION_ENTRY_HEIGHT * (i + 1.0f)};
}

std::optional<WorldPoint> pointer_over_ui(LogicalScreen screen, float mx, float my,
                                          const PointerCamera& camera, bool settings_open,
                                          bool load_list_open, const PointerWorldLimits& world,
                                          bool info_panel_shown) {
  const float w = screen.width;
  const float h = screen.height;
  // Each test is written so that a NaN coordinate fails it and falls through to the world.
  bool full_row = 0.0f <= mx && mx <= w;
  if (full_row && h - 122.0f <= my && my <= h) return std::nullopt;  // palette strip
  if (full_row && 0.0f <= my && my <= 58.0f) return std::nullopt;    // top bar
  // The panel is anchored to the right edge, in logical pixels: a width of 1280 puts it at x 1032
  // to 1262.
  if (info_panel_shown && w - 248.0f <= mx && mx <= w - 18.0f && 72.0f <= my && my <= 398.0f) {
    return std::nullopt;  // particle info panel
  }
  if (load_list_open && 198.0f <= mx && mx <= 284.0f && 60.0f <= my && my <= 396.0f) {
    return std::nullopt;
  }
  if (settings_open) {
    // A default scroll is enough, because the test reads only the scale, left and top, none of
    // which depend on it.
    PanelLayout p = panel_layout(screen, SettingsScroll{});
    // The pointer is in logical pixels and the panel in design units, so it is converted before
    // comparing.
    float dx = mx / p.scale;
    float dy = my / p.scale;
    if (p.left <= dx && dx <= p.left + PANEL_WIDTH && p.top <= dy && dy <= p.top + PANEL_HEIGHT) {
      return std::nullopt;
    }
  }
  // World y grows upward while screen y grows downward, hence the minus. On 1280 x 720 with the
  // camera at the origin and zoom 4, pointer (740, 260) maps to (25, 25).
  WorldPoint pt{camera.center_x + (mx - w / 2.0f) / camera.zoom,
                camera.center_y - (my - h / 2.0f) / camera.zoom};
  // An infinite world returns before the finiteness test, which applies to bounded worlds only.
  if (world.infinite) return pt;
  if (!std::isfinite(pt.x) || !std::isfinite(pt.y)) return std::nullopt;
  if (world.circular) {
    // The circle's radius is the shorter half extent. Flooring it at 0 matters because r is
    // squared below: a radius of -5 would otherwise accept points up to 5 away.
    float r = std::max(fmin_ignore_nan(world.half_width, world.half_height), 0.0f);
    if (r * r >= pt.x * pt.x + pt.y * pt.y) return pt;
    return std::nullopt;
  }
  if (std::abs(pt.x) <= world.half_width && std::abs(pt.y) <= world.half_height) return pt;
  return std::nullopt;
}

}  // namespace sorvane
