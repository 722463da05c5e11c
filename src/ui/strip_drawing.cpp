// Bands and buttons with their edges, then the fitted labels.
#include "ui/strip_drawing.h"

#include <cmath>

#include "ui/palette_layout.h"

namespace sorvane {

namespace {

constexpr float BAND_EDGE = 2.0f;
constexpr float IDLE_EDGE = 1.5f;
constexpr float SELECTED_EDGE = 2.5f;
constexpr unsigned TOP_BAR_LABEL_SIZE = 14;
// Palette labels are first measured at this one size, and palette_label_size picks the final size
// from that width and the room available.
constexpr unsigned MEASURE_SIZE = 15;

void add_band(DrawList& list, glm::vec2 position, glm::vec2 size) {
  add_rect(list, position, size, STRIP_FILL);
  add_outline(list, position, size, BAND_EDGE, STRIP_EDGE);
}

// Selection changes only the edge's thickness and colour here; the fill was already chosen when
// the button was built.
void add_button(DrawList& list, const StripButton& b) {
  const glm::vec2 position{b.rect.x0, b.rect.y0};
  const glm::vec2 size{b.rect.x1 - b.rect.x0, b.rect.y1 - b.rect.y0};
  add_rect(list, position, size, b.fill);
  add_outline(list, position, size, b.selected ? SELECTED_EDGE : IDLE_EDGE,
              b.selected ? STRIP_SELECTED_EDGE : STRIP_EDGE);
}

void add_label(DrawList& list, const StripButton& b, const TextMeasure& measure) {
  const float width = b.rect.x1 - b.rect.x0;
  const float height = b.rect.y1 - b.rect.y0;
  unsigned size = TOP_BAR_LABEL_SIZE;
  if (b.fit != LabelFit::TopBar) {
    // A tab keeps 4 units free on each side and a tool button 6, so a tool button 70 wide leaves
    // 58. The lower limit of 1 keeps the room positive for tool buttons of 12 units or less.
    const float room = b.fit == LabelFit::Tab ? width - 8.0f : std::fmax(width - 12.0f, 1.0f);
    size = palette_label_size(measure(b.label, MEASURE_SIZE).width, room);
  }
  // Measured again because centring needs the extent at the final size. On a button from x = 10 to
  // 110, a label 40 wide starts at 10 + (100 - 40) / 2 = 40.
  const TextExtent e = measure(b.label, size);
  add_text(list, b.label, {b.rect.x0 + (width - e.width) / 2.0f, b.rect.y0 + (height + e.height) / 2.0f},
           size, STRIP_LABEL);
}

void add_buttons(DrawList& list, const std::vector<StripButton>& buttons,
                 const TextMeasure& measure) {
  for (const StripButton& b : buttons) add_button(list, b);
  for (const StripButton& b : buttons) add_label(list, b, measure);
}

}  // namespace

std::vector<StripButton> palette_buttons(LogicalScreen screen, const Tool& selected_tool,
                                         const ToolCategory& selected_category) {
  std::vector<StripButton> out;
  for (const ToolCategory& tab : palette_categories()) {
    // Selection is by equality, for tabs as for tools below. When the selected tool is not in the
    // selected category, no tool button is marked.
    const bool selected = tab == selected_category;
    out.push_back({category_tab_rect(screen, tab), category_tab_fill(tab, selected), selected,
                   label_of_category(tab), LabelFit::Tab});
  }
  for (const Tool& tool : tools_in_category(selected_category)) {
    std::optional<PanelRect> r = tool_button_rect(screen, tool, selected_category);
    // A tool without a rectangle gets no button, so a position in the result cannot be used as an
    // index into the category's tools.
    if (!r) continue;
    const bool selected = tool == selected_tool;
    out.push_back({*r, tool_button_fill(tool, selected), selected,
                   std::string(tool.display_name()), LabelFit::ToolButton});
  }
  return out;
}

std::vector<StripButton> top_bar_buttons(bool settings_open, bool load_list_open) {
  std::vector<StripButton> out;
  // The loop index is both the button's enum value and its label's position, so TopBarButton and
  // TOP_BAR_LABELS must keep the same order.
  for (uint8_t i = 0; i < TOP_BAR_LABELS.size(); ++i) {
    const TopBarButton which = static_cast<TopBarButton>(i);
    // Settings and Load can be active together, as the two flags are independent; the other
    // buttons stay idle.
    const bool active = (which == TopBarButton::Settings && settings_open) ||
                        (which == TopBarButton::Load && load_list_open);
    out.push_back({top_bar_button_rect(which), active ? TOP_BAR_ACTIVE_FILL : TOP_BAR_IDLE_FILL,
                   active, std::string(TOP_BAR_LABELS[i]), LabelFit::TopBar});
  }
  return out;
}

void draw_tool_palette(DrawList& list, LogicalScreen screen, const Tool& selected_tool,
                       const ToolCategory& selected_category, const TextMeasure& measure) {
  const float w = screen.width, h = screen.height;
  // The upper band holds what PALETTE_TOOL_BAND leaves of the palette's height, so the two bands
  // meet at h - PALETTE_TOOL_BAND and end at the window's bottom. Both must be appended before the
  // buttons, which would otherwise be covered by the band fill.
  add_band(list, {0.0f, h - PALETTE_HEIGHT}, {w, PALETTE_HEIGHT - PALETTE_TOOL_BAND});
  add_band(list, {0.0f, h - PALETTE_TOOL_BAND}, {w, PALETTE_TOOL_BAND});
  add_buttons(list, palette_buttons(screen, selected_tool, selected_category), measure);
}

void draw_top_bar(DrawList& list, LogicalScreen screen, bool settings_open, bool load_list_open,
                  const TextMeasure& measure) {
  add_band(list, {0.0f, 0.0f}, {screen.width, TOP_BAR_HEIGHT});
  add_buttons(list, top_bar_buttons(settings_open, load_list_open), measure);
}

}  // namespace sorvane
