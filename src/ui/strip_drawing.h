// The two fixed strips as draw lists in logical pixels: the tool palette at the bottom
// (both bands, the category tabs and the selected tab's tool buttons) and the top bar with
// its four buttons. Rectangles and looks come from palette_layout.h, the same functions the
// frame loop hit-tests with; labels are fitted with the measure handed in.
#pragma once

#include <string>
#include <vector>

#include "particle_data/tool_palette.h"
#include "ui/draw_list.h"
#include "ui/layout.h"

namespace sorvane {

inline constexpr Color STRIP_FILL = {0.12f, 0.13f, 0.15f, 1.0f};
inline constexpr Color STRIP_EDGE = {0.34f, 0.37f, 0.42f, 1.0f};
inline constexpr Color STRIP_SELECTED_EDGE = {0.78f, 1.0f, 0.24f, 1.0f};
inline constexpr Color STRIP_LABEL = {1.0f, 1.0f, 1.0f, 1.0f};
inline constexpr Color TOP_BAR_IDLE_FILL = {0.25f, 0.26f, 0.28f, 1.0f};
inline constexpr Color TOP_BAR_ACTIVE_FILL = {0.45f, 0.47f, 0.52f, 1.0f};

// How a label is sized: palette labels are measured at 15 and shrunk to fit the room a tab
// (width - 8) or a tool button (width - 12) leaves, never below 9; top-bar labels are 14.
enum class LabelFit : uint8_t { Tab, ToolButton, TopBar };

struct StripButton {
  PanelRect rect;
  Color fill{0.0f, 0.0f, 0.0f, 1.0f};
  bool selected = false;  // drawn with the thick accent edge
  std::string label;
  LabelFit fit = LabelFit::TopBar;
};

// The palette's tabs, then the selected tab's tool buttons.
std::vector<StripButton> palette_buttons(LogicalScreen screen, const Tool& selected_tool,
                                         const ToolCategory& selected_category);

// SETTINGS, SAVE, LOAD, CLEAR; SETTINGS active while the settings panel is open, LOAD while
// the scenario list is.
std::vector<StripButton> top_bar_buttons(bool settings_open, bool load_list_open);

// Every band and button first, then the labels: no label overlaps another button, so the
// shapes can go to the window in one run.
void draw_tool_palette(DrawList& list, LogicalScreen screen, const Tool& selected_tool,
                       const ToolCategory& selected_category, const TextMeasure& measure);
void draw_top_bar(DrawList& list, LogicalScreen screen, bool settings_open, bool load_list_open,
                  const TextMeasure& measure);

}  // namespace sorvane
