// Widget drawing. Visibility tests are written so that a NaN coordinate fails them and the
// widget is left out, as a rectangle of a degenerate window would be.
#include "ui/settings_widgets.h"

#include <algorithm>
#include <array>

#include "base/numbers.h"

namespace sorvane {
namespace {

// Indexed by the numeric value of SettingsTab, so the order here has to follow that enum.
constexpr std::array<std::string_view, SETTINGS_TAB_COUNT> TAB_LABELS = {
    "GENERAL", "PHYSICS", "PERF", "ADVANCED", "GPU"};

// These edges do not move with the scroll. The rows are tested against them after scrolling, and
// the scroll bar's track runs between them.
float body_top(const PanelLayout& p) { return p.top + PANEL_HEADER; }
float body_bottom(const PanelLayout& p) { return p.top + PANEL_BODY_END; }

// Everything of a slider row once its rectangle has passed its visibility test; the knob
// sits at fraction c of the track, unclamped here.
void slider_row_body(DrawList& list, const TextMeasure& measure, const PanelRect& r,
                     std::string_view label, std::string_view value, float c,
                     std::string_view help) {
  add_text(list, label, {r.x0, r.y0 - 8.0f}, 14, PANEL_WHITE);
  // The value is measured at the size it is drawn with (14); using different sizes would move its
  // right end off x1.
  const float wv = measure(value, 14).width;
  add_text(list, value, {r.x1 - wv, r.y0 - 8.0f}, 14, PANEL_ACCENT);
  add_rect(list, {r.x0, r.y0 + 10.0f}, {r.x1 - r.x0, 6.0f}, PANEL_LINE);
  // With the row from 100 to 500 and c = 0.25 the knob sits at 200 and the fill is 100 wide; c =
  // 1.5 would put it at 700, past the track. The knob is centred at y0 + 13, the middle of a track
  // that runs from y0 + 10 to y0 + 16.
  const float k = r.x0 + c * (r.x1 - r.x0);
  add_rect(list, {r.x0, r.y0 + 10.0f}, {k - r.x0, 6.0f}, PANEL_ACCENT);
  add_polygon(list, {k, r.y0 + 13.0f}, 20, 8.0f, PANEL_WHITE);
  add_text(list, help, {r.x0, r.y1 + 12.0f}, 13, PANEL_HELP);
}

}  // namespace

std::string_view settings_tab_label(SettingsTab tab) {
  // A value past the last tab gets the last label, "GPU", instead of reading beyond the array.
  return TAB_LABELS[std::min<size_t>(static_cast<size_t>(tab), TAB_LABELS.size() - 1)];
}

void draw_slider_row(DrawList& list, const PanelLayout& p, const TextMeasure& measure,
                     const PanelRect& rect, std::string_view label, std::string_view value,
                     float fraction, std::string_view help) {
  // The margins cover the text outside the rectangle: the label's baseline is 8 above it, and the
  // help's is 12 below with 2 more to spare. A row that fits only in part is dropped whole, since
  // nothing here cuts it at the body's edge.
  if (!(rect.y0 - 8.0f >= body_top(p) && rect.y1 + 14.0f <= body_bottom(p))) return;
  slider_row_body(list, measure, rect, label, value, clamp_keep_nan(fraction, 0.0f, 1.0f), help);
}

void draw_indexed_slider_row(DrawList& list, const PanelLayout& p, const TextMeasure& measure,
                             uint8_t row, std::string_view label, std::string_view value,
                             float fraction, std::string_view help) {
  const PanelRect r = settings_slider_row_rect(p, row);
  // The top margin of 22 is 14 more than in draw_slider_row, so while scrolling up these rows
  // vanish 14 units earlier. Using one function in place of the other changes when a row
  // disappears as well as how its fraction is treated.
  if (!(r.y0 - 22.0f >= body_top(p) && r.y1 + 14.0f <= body_bottom(p))) return;
  // Values outside a slider's range (from a scenario file) show past the track's end.
  slider_row_body(list, measure, r, label, value, fraction, help);
}

void draw_toggle_row(DrawList& list, const PanelLayout& p, const TextMeasure& measure,
                     const PanelRect& rect, std::string_view label, bool on) {
  // No margins are needed, because the label and the state are both placed within the box.
  if (!(rect.y0 >= body_top(p) && rect.y1 <= body_bottom(p))) return;
  const glm::vec2 pos{rect.x0, rect.y0};
  const glm::vec2 size{rect.x1 - rect.x0, rect.y1 - rect.y0};
  add_rect(list, pos, size, on ? PANEL_TOGGLE_ON : PANEL_TOGGLE_OFF);
  add_outline(list, pos, size, 1.5f, PANEL_LINE);
  add_text(list, label, {rect.x0 + 16.0f, rect.y0 + 30.0f}, 15, PANEL_WHITE);
  const std::string_view state = on ? "ON" : "OFF";
  const float ws = measure(state, 15).width;
  add_text(list, state, {rect.x1 - ws - 16.0f, rect.y0 + 30.0f}, 15,
           on ? PANEL_ACCENT : PANEL_WHITE);
}

void draw_settings_frame(DrawList& list, const PanelLayout& p, const TextMeasure& measure,
                         SettingsTab selected) {
  const PanelRect panel = settings_panel_rect(p);
  const float width = panel.x1 - panel.x0;
  add_rect(list, {panel.x0, panel.y0}, {width, PANEL_HEADER}, PANEL_FILL);
  // The footer takes whatever height is left below the body, so it follows a change of the panel's
  // height. The body itself is not filled here.
  add_rect(list, {panel.x0, panel.y0 + PANEL_BODY_END},
           {width, (panel.y1 - panel.y0) - PANEL_BODY_END}, PANEL_FILL);
  add_outline(list, {panel.x0, panel.y0}, {width, panel.y1 - panel.y0}, 2.0f, PANEL_LINE);
  add_text(list, "SETTINGS", {panel.x0 + 28.0f, panel.y0 + 42.0f}, 22, PANEL_ACCENT);
  add_text(list, "Scroll for more settings", {panel.x0 + 28.0f, panel.y1 - 16.0f}, 13,
           PANEL_FOOTER_TEXT);
  for (int i = 0; i < SETTINGS_TAB_COUNT; ++i) {
    const SettingsTab tab = static_cast<SettingsTab>(i);
    const PanelRect r = settings_tab_rect(p, tab);
    const bool on = tab == selected;
    add_rect(list, {r.x0, r.y0}, {r.x1 - r.x0, r.y1 - r.y0}, on ? PANEL_TAB_SELECTED : PANEL_TAB);
    const std::string_view label = settings_tab_label(tab);
    const TextExtent e = measure(label, 13);
    // Text is placed by its left end and baseline, so half its height is added to the middle of
    // the tab: a tab from 100 to 140 with text 10 high puts the baseline at 125.
    add_text(list, label, {(r.x0 + r.x1 - e.width) / 2.0f, (r.y0 + r.y1 + e.height) / 2.0f}, 13,
             on ? PANEL_ACCENT : PANEL_WHITE);
  }
  // The track is appended before the thumb so that the thumb lies on top of it.
  add_rect(list, {p.right - 20.0f, body_top(p)}, {8.0f, body_bottom(p) - body_top(p)}, PANEL_FILL);
  const PanelRect thumb = settings_scrollbar_rect(p, p.scroll);
  const glm::vec2 pos{thumb.x0, thumb.y0};
  const glm::vec2 size{thumb.x1 - thumb.x0, thumb.y1 - thumb.y0};
  add_rect(list, pos, size, PANEL_THUMB);
  add_outline(list, pos, size, 1.0f, PANEL_LINE);
}

}  // namespace sorvane
