// Geometry and look of the two fixed strips around the world view: the tool palette at the
// bottom (a row of category tabs over a row of tool buttons) and the top bar with its four
// buttons. Rectangles are in logical pixels, origin top left, as (left, top, right,
// bottom) with every edge inside. Pure functions of the window size and the registry, so
// drawing and hit testing use the same numbers.
#pragma once

#include <array>
#include <optional>
#include <string_view>

#include "particle_data/tool_palette.h"
#include "ui/layout.h"

namespace sorvane {

inline constexpr float PALETTE_ROW_GAP = 4.0f;
inline constexpr float PALETTE_ITEM_HEIGHT = 46.0f;
inline constexpr float PALETTE_TAB_MAX_WIDTH = 132.0f;
inline constexpr float PALETTE_TOOL_MAX_WIDTH = 112.0f;
inline constexpr float PALETTE_HEIGHT = 122.0f;  // both bands, from the window's bottom
inline constexpr float PALETTE_TOOL_BAND = 64.0f;
inline constexpr float TOP_BAR_HEIGHT = 58.0f;

// Item k of a centred row of n items, at most `max_width` wide with gaps of 4.
PanelRect palette_row_item(float window_width, std::size_t n, std::size_t k, float max_width,
                           float top);

// The tab of `category` (the first place when it is not a palette tab).
PanelRect category_tab_rect(LogicalScreen screen, const ToolCategory& category);

// The button of `tool` in the row of `category`; none when that row does not offer it.
std::optional<PanelRect> tool_button_rect(LogicalScreen screen, const Tool& tool,
                                          const ToolCategory& category);

// The first tool of `category`, in row order, whose button contains (x, y).
std::optional<Tool> tool_at_point(LogicalScreen screen, float x, float y,
                                  const ToolCategory& category);

// The palette tab whose id is exactly `text`.
std::optional<ToolCategory> category_by_name(std::string_view text);

// A tool button's fill, selected or not.
Color tool_button_fill(const Tool& tool, bool selected);

// A tab's fill, selected or not, and its label.
Color category_tab_fill(const ToolCategory& category, bool selected);
std::string label_of_category(const ToolCategory& category);

// The whole-number font size a label is drawn at: 15 when its width at 15 fits `room`,
// else scaled down to fit, but never below 9.
unsigned palette_label_size(float width_at_15, float room);

// The top bar's buttons, left to right.
enum class TopBarButton : uint8_t { Settings, Save, Load, Clear };
inline constexpr std::array<std::string_view, 4> TOP_BAR_LABELS = {"SETTINGS", "SAVE", "LOAD",
                                                                   "CLEAR"};
PanelRect top_bar_button_rect(TopBarButton button);

}  // namespace sorvane
