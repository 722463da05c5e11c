// Geometry of the user interface: logical pixels and the UI scale, the 480 x 600 settings
// panel laid out in design units, every settings rectangle the panel draws and the frame
// loop hit-tests, and whether the pointer is over a panel or over the world.
//
// Everything here is a pure function of plain records: the window size in logical pixels,
// the settings scroll state and, for `pointer_over_ui`, the pointer, camera and world
// limits. Drawing and hit testing call the same functions, so they cannot disagree.
#pragma once

#include <cstdint>
#include <optional>

namespace sorvane {

// Window size in logical pixels (physical pixels divided by the display scale).
struct LogicalScreen {
  float width = 0.0f;
  float height = 0.0f;
};

// Physical window size and display scale -> logical pixels. A zero scale gives non-finite
// sizes, which make every later hit test false.
LogicalScreen logical_screen(float physical_width, float physical_height, float display_scale);

// clamp(min((W - 24) / 480, (H - 24) / 600), 0.01, 1): the panel keeps 12 logical pixels
// of window on each side of its tighter axis until the floor is reached. The min ignores
// one NaN ratio; with both NaN the scale is NaN.
float ui_scale(LogicalScreen screen);

// A rectangle in design units; both edges belong to it.
struct PanelRect {
  float x0 = 0.0f;
  float y0 = 0.0f;
  float x1 = 0.0f;
  float y1 = 0.0f;
};

bool contains(const PanelRect& r, float x, float y);

enum class SettingsTab : uint8_t { General = 0, Physics = 1, Perf = 2, Advanced = 3, Gpu = 4 };
inline constexpr int SETTINGS_TAB_COUNT = 5;

// Design-unit constants of the panel.
inline constexpr float PANEL_WIDTH = 480.0f;
inline constexpr float PANEL_HEIGHT = 600.0f;
inline constexpr float PANEL_HEADER = 96.0f;   // body starts here, below the tab strip
inline constexpr float PANEL_BODY_END = 570.0f;  // footer starts here
inline constexpr float PANEL_INSET = 28.0f;

// Height of a tab's content measured from the panel top.
float settings_content_height(SettingsTab tab);

// max(content - 570, 0): 502 on PHYSICS, 64 elsewhere.
float settings_max_scroll(float content_height);

// The scroll state the rectangle functions read. `scroll` is stored as max(live, 0) with
// NaN becoming 0, which `settings_scroll_state` applies.
struct SettingsScroll {
  float content_height = 634.0f;
  float scroll = 0.0f;
};
SettingsScroll settings_scroll_state(SettingsTab tab, float live_scroll);

// The per-frame copy of the scroll state on the main thread: the frame loop writes it before
// panel handling, the panel drawing writes the content height of the tab it draws, and
// drawing code that is not handed the state reads it here.
void set_current_settings_scroll(SettingsScroll state);
SettingsScroll current_settings_scroll();

// The panel's anchors for one window and scroll state, in design units.
struct PanelLayout {
  float scale = 1.0f;
  float left = 0.0f;
  float top = 0.0f;
  float right = 0.0f;
  float bottom = 0.0f;
  float cx = 0.0f;
  float content_height = 634.0f;
  float scroll = 0.0f;
};
PanelLayout panel_layout(LogicalScreen screen, SettingsScroll scroll);

// Design-unit y of a widget at panel-relative y (before scrolling).
float scrolled_y(const PanelLayout& p, float panel_y);

// The 2-D camera that shows design units on the whole window: zoom and target.
struct PanelCamera {
  float zoom_x = 0.0f;
  float zoom_y = 0.0f;
  float target_x = 0.0f;
  float target_y = 0.0f;
};
PanelCamera panel_camera(LogicalScreen screen);

// The rectangles. Fixed ones ignore the scroll; scrolled ones move with the body.
PanelRect settings_panel_rect(const PanelLayout& p);
PanelRect settings_tab_rect(const PanelLayout& p, SettingsTab tab);
PanelRect settings_scrollbar_rect(const PanelLayout& p, float scroll);
PanelRect first_row_button_rect(const PanelLayout& p);
PanelRect finite_canvas_toggle_rect(const PanelLayout& p);
PanelRect bottom_heat_toggle_rect(const PanelLayout& p);
PanelRect particle_gravity_toggle_rect(const PanelLayout& p);
PanelRect canvas_resolution_button_rect(const PanelLayout& p);
PanelRect aspect_ratio_button_rect(const PanelLayout& p);
PanelRect light_rays_toggle_rect(const PanelLayout& p);
// Row 0..9: PERF rows 0-3, ADVANCED rows 4-9. Stops the program for a row of 10 or more.
PanelRect settings_slider_row_rect(const PanelLayout& p, uint8_t row);
PanelRect border_option_rect(const PanelLayout& p, uint8_t border_mode);
PanelRect gravity_mode_option_rect(const PanelLayout& p, uint8_t gravity_mode);
PanelRect canvas_resolution_option_rect(const PanelLayout& p, uint8_t canvas_resolution);
PanelRect aspect_ratio_option_rect(const PanelLayout& p, uint8_t aspect_ratio);

// Top of the canvas-resolution and aspect-ratio lists: below their buttons, but never so
// low that the nine entries leave the panel.
float option_list_top(const PanelLayout& p);

// Thumb height of the scroll bar for the layout's content height.
float settings_thumb_height(const PanelLayout& p);

// Scroll offset after dragging the thumb to pointer y (design units), thumb centred on it.
float settings_scroll_from_thumb_drag(const PanelLayout& p, float pointer_y);

// Scroll offset after a wheel movement over the panel.
float settings_scroll_from_wheel(float scroll, float wheel, float content_height);

// What `pointer_over_ui` needs of the world camera and the world's limits.
struct PointerCamera {
  float center_x = 0.0f;
  float center_y = 0.0f;
  float zoom = 1.0f;  // logical pixels per world unit
};
struct PointerWorldLimits {
  float half_width = 0.0f;
  float half_height = 0.0f;
  bool infinite = false;
  bool circular = false;
};
struct WorldPoint {
  float x = 0.0f;
  float y = 0.0f;
};

// The world point under the pointer (logical pixels), or none when the pointer is over a
// panel (palette strip, top bar, particle info panel, the open scenario list, the open
// settings panel) or outside a finite world. The info panel's place takes the pointer only
// while the panel is drawn.
std::optional<WorldPoint> pointer_over_ui(LogicalScreen screen, float mouse_x, float mouse_y,
                                          const PointerCamera& camera, bool settings_open,
                                          bool load_list_open, const PointerWorldLimits& world,
                                          bool info_panel_shown = true);

}  // namespace sorvane
