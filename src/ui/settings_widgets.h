// The settings panel's four widgets: the frame (header, footer, outline, title, footer
// text, tab buttons, scroll bar), a slider row in a given rectangle, the slider row of a
// PERF or ADVANCED row index, and an ON/OFF toggle row. They only append to a draw list in
// design units; clicks and drags on them are the frame loop's, with the same rectangles
// (layout.h), so what is drawn is what takes the pointer.
#pragma once

#include <cstdint>
#include <string_view>

#include "ui/draw_list.h"
#include "ui/layout.h"

namespace sorvane {

// The widgets' colours.
inline constexpr Color PANEL_WHITE = {1.0f, 1.0f, 1.0f, 1.0f};
inline constexpr Color PANEL_ACCENT = {0.78f, 1.0f, 0.24f, 1.0f};
inline constexpr Color PANEL_LINE = {0.34f, 0.37f, 0.42f, 1.0f};
inline constexpr Color PANEL_HELP = {0.65f, 0.67f, 0.72f, 1.0f};
inline constexpr Color PANEL_FILL = {0.12f, 0.13f, 0.15f, 1.0f};
inline constexpr Color PANEL_FOOTER_TEXT = {0.62f, 0.66f, 0.74f, 1.0f};
inline constexpr Color PANEL_TAB = {0.20f, 0.21f, 0.24f, 1.0f};
inline constexpr Color PANEL_TAB_SELECTED = {0.30f, 0.32f, 0.36f, 1.0f};
inline constexpr Color PANEL_TOGGLE_OFF = {0.20f, 0.21f, 0.24f, 1.0f};
inline constexpr Color PANEL_TOGGLE_ON = {0.23f, 0.27f, 0.25f, 1.0f};
inline constexpr Color PANEL_THUMB = {0.48f, 0.51f, 0.57f, 1.0f};

// "GENERAL", "PHYSICS", "PERF", "ADVANCED", "GPU".
std::string_view settings_tab_label(SettingsTab tab);

// A slider row: label and right-aligned value 8 units above the row, the track with its
// fill up to the knob (fraction clamped to [0, 1]), the knob, and the help text 12 units
// below the row. Nothing unless the label and help lie wholly inside the body.
void draw_slider_row(DrawList& list, const PanelLayout& p, const TextMeasure& measure,
                     const PanelRect& rect, std::string_view label, std::string_view value,
                     float fraction, std::string_view help);

// The same for a PERF or ADVANCED row index (0..9), with a stricter visibility test (the
// row must start 22 units inside the body) and the fraction unclamped.
void draw_indexed_slider_row(DrawList& list, const PanelLayout& p, const TextMeasure& measure,
                             uint8_t row, std::string_view label, std::string_view value,
                             float fraction, std::string_view help);

// A 44-unit toggle row: box, outline, label, and "ON" (accent) or "OFF" (white) at the
// right. Nothing unless the row lies wholly inside the body.
void draw_toggle_row(DrawList& list, const PanelLayout& p, const TextMeasure& measure,
                     const PanelRect& rect, std::string_view label, bool on);

// Header, footer, outline, title, footer text, the five tabs and the scroll bar at the
// layout's scroll. Drawn after the body so header and footer cover what scrolled out.
void draw_settings_frame(DrawList& list, const PanelLayout& p, const TextMeasure& measure,
                         SettingsTab selected);

}  // namespace sorvane
