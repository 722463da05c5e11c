// Every row is laid out afresh from the registry's lists on each call: the palette follows
// the loaded tables and a resized window at once.
#include "ui/palette_layout.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "base/numbers.h"

namespace sorvane {

namespace {

// Places the palette's tabs and tool buttons and the top bar's buttons, and picks their fills,
// labels and label sizes. Both palette rows go through one centring function, which needs the item
// count and the item's place in the list, so each lookup first walks the current list to find that
// place. Finding a button's rectangle and finding the tool under a point make the same call with
// the same constants, and must keep doing so or clicks would miss what is drawn. Colours and names
// come from the registry's category definitions where one exists, with fallbacks where none does.
constexpr float TAB_TOP_FROM_BOTTOM = 116.0f;
// Both distances are to an item's top edge. In a window 720 high, with items 46 high, tabs span
// 604 to 650 and tools 665 to 711.
constexpr float TOOL_TOP_FROM_BOTTOM = 55.0f;
constexpr Color STRIP_FILL = {0.12f, 0.13f, 0.15f, 1.0f};
constexpr Color TOOLS_TAB_FILL = {0.46f, 0.26f, 0.52f, 1.0f};
// Multiplies the colour channels only; alpha is set separately.
constexpr float UNSELECTED_TAB_SHADE = 0.68f;

// Both looks are stored outright, so the unselected fill need not be a darker multiple of the
// selected one.
struct FixedFill {
  ToolKind kind;
  Color selected;
  Color unselected;
};

// Tools with a fixed look; every other tool is drawn in its kind's colour.
constexpr FixedFill FIXED_FILLS[] = {
    {ToolKind::Drag, {0.88f, 0.48f, 0.94f, 1.0f}, {0.48f, 0.22f, 0.56f, 1.0f}},
    {ToolKind::Carbon, {0.28f, 0.31f, 0.35f, 1.0f}, {0.12f, 0.14f, 0.16f, 1.0f}},
    {ToolKind::Sugar, {1.0f, 1.0f, 0.94f, 1.0f}, {0.68f, 0.68f, 0.62f, 1.0f}},
    {ToolKind::Lipid, {0.88f, 0.68f, 0.24f, 1.0f}, {0.46f, 0.34f, 0.08f, 1.0f}},
    {ToolKind::AminoAcid, {0.94f, 0.46f, 0.66f, 1.0f}, {0.54f, 0.2f, 0.34f, 1.0f}},
    {ToolKind::Protein, {0.68f, 0.34f, 0.88f, 1.0f}, {0.3f, 0.13f, 0.42f, 1.0f}},
    {ToolKind::Water, {0.28f, 0.68f, 1.0f, 1.0f}, {0.13f, 0.36f, 0.68f, 1.0f}},
    {ToolKind::Nitrogen, {0.48f, 0.78f, 0.94f, 1.0f}, {0.24f, 0.48f, 0.62f, 1.0f}},
    {ToolKind::H2, {0.76f, 0.86f, 1.0f, 1.0f}, {0.38f, 0.48f, 0.66f, 1.0f}},
    {ToolKind::Oxygen, {0.7f, 0.9f, 1.0f, 1.0f}, {0.34f, 0.52f, 0.66f, 1.0f}},
    {ToolKind::Co2, {0.7f, 0.78f, 0.84f, 1.0f}, {0.34f, 0.4f, 0.45f, 1.0f}},
    {ToolKind::CarbonMonoxide, {0.52f, 0.6f, 0.68f, 1.0f}, {0.26f, 0.3f, 0.35f, 1.0f}},
    {ToolKind::Sand, {0.9f, 0.78f, 0.52f, 1.0f}, {0.54f, 0.44f, 0.26f, 1.0f}},
    {ToolKind::Regolith, {0.48f, 0.44f, 0.42f, 1.0f}, {0.22f, 0.2f, 0.19f, 1.0f}},
    {ToolKind::SodiumBicarbonate, {0.92f, 0.93f, 0.88f, 1.0f}, {0.58f, 0.59f, 0.55f, 1.0f}},
    {ToolKind::Salt, {1.0f, 1.0f, 0.94f, 1.0f}, {0.68f, 0.68f, 0.62f, 1.0f}},
    {ToolKind::Ammonium, {0.84f, 0.96f, 0.82f, 1.0f}, {0.48f, 0.62f, 0.46f, 1.0f}},
    {ToolKind::Phosphate, {1.0f, 0.52f, 0.12f, 1.0f}, {0.66f, 0.24f, 0.04f, 1.0f}},
    {ToolKind::Stone, {0.78f, 0.81f, 0.88f, 1.0f}, {0.4f, 0.43f, 0.49f, 1.0f}},
    {ToolKind::Iron, {0.88f, 0.9f, 0.98f, 1.0f}, {0.48f, 0.51f, 0.6f, 1.0f}},
    {ToolKind::Nickel, {0.8f, 0.91f, 0.86f, 1.0f}, {0.42f, 0.53f, 0.47f, 1.0f}},
    {ToolKind::Zinc, {0.68f, 0.84f, 0.92f, 1.0f}, {0.34f, 0.48f, 0.56f, 1.0f}},
    {ToolKind::Sodium, {0.94f, 0.84f, 0.48f, 1.0f}, {0.56f, 0.46f, 0.18f, 1.0f}},
    {ToolKind::Quartz, {0.54f, 0.84f, 1.0f, 1.0f}, {0.24f, 0.5f, 0.68f, 1.0f}},
    {ToolKind::Sulfate, {0.94f, 0.84f, 0.52f, 1.0f}, {0.62f, 0.52f, 0.22f, 1.0f}},
    {ToolKind::Zaltrium, {0.2f, 0.62f, 1.0f, 1.0f}, {0.08f, 0.3f, 0.68f, 1.0f}},
    {ToolKind::Move, {1.0f, 0.72f, 0.24f, 1.0f}, {0.58f, 0.38f, 0.1f, 1.0f}},
    {ToolKind::Mix, {0.38f, 1.0f, 0.82f, 1.0f}, {0.14f, 0.48f, 0.39f, 1.0f}},
    {ToolKind::Orbit, {0.58f, 0.78f, 1.0f, 1.0f}, {0.22f, 0.36f, 0.58f, 1.0f}},
    {ToolKind::Heat, {1.0f, 0.42f, 0.16f, 1.0f}, {0.62f, 0.2f, 0.08f, 1.0f}},
    {ToolKind::Cool, {0.42f, 0.82f, 1.0f, 1.0f}, {0.18f, 0.44f, 0.62f, 1.0f}},
    {ToolKind::Charge, {1.0f, 0.88f, 0.18f, 1.0f}, {0.56f, 0.44f, 0.06f, 1.0f}},
};

// Looks the category up by its id and returns null when the registry has no such entry, which
// callers must check. The pointer refers to the registry's own entry, so use it at once rather
// than keep it across a change of tables.
const CategoryDefinition* definition_of(const ToolCategory& category) {
  const ParticleRegistry& reg = particle_registry();
  auto it = reg.categories.find(std::string(category.category_id()));
  return it == reg.categories.end() ? nullptr : &it->second;
}

}  // namespace

// Needs n of at least 1, because the width is divided by it, and k counted from 0.
PanelRect palette_row_item(float window_width, std::size_t n, std::size_t k, float max_width,
                           float top) {
  const float count = static_cast<float>(n);
  const float gaps = PALETTE_ROW_GAP * (count - 1.0f);
  // Items share the window's width after the gaps, up to the maximum. Five tools in a width of
  // 1000 could have 196.8 each but get 112.
  const float w = std::fmin((window_width - gaps) / count, max_width);
  // Centres what the row really takes up: those five need 576, so the row starts at 212 and item 1
  // at 328. When items fill the window the remainder is about zero, and the clamp keeps rounding
  // from pushing the row past the left edge.
  const float x0 = std::fmax(window_width - (count * w + gaps), 0.0f) / 2.0f;
  const float left = x0 + static_cast<float>(k) * (w + PALETTE_ROW_GAP);
  return {left, top, left + w, top + PALETTE_ITEM_HEIGHT};
}

// The whole tab list is needed, not just the category, because the number of tabs sets each tab's
// width and where the row starts.
PanelRect category_tab_rect(LogicalScreen screen, const ToolCategory& category) {
  const std::vector<ToolCategory> tabs = palette_categories();
  std::size_t k = 0;
  for (std::size_t i = 0; i < tabs.size(); ++i) {
    if (tabs[i] == category) {
      k = i;
      break;
    }
  }
  return palette_row_item(screen.width, tabs.size(), k, PALETTE_TAB_MAX_WIDTH,
                          screen.height - TAB_TOP_FROM_BOTTOM);
}

// The tool's place in the category's list is its place in the row, so reordering that list moves
// the buttons.
std::optional<PanelRect> tool_button_rect(LogicalScreen screen, const Tool& tool,
                                          const ToolCategory& category) {
  const std::vector<Tool> tools = tools_in_category(category);
  for (std::size_t i = 0; i < tools.size(); ++i) {
    if (tools[i] == tool) {
      return palette_row_item(screen.width, tools.size(), i, PALETTE_TOOL_MAX_WIDTH,
                              screen.height - TOOL_TOP_FROM_BOTTOM);
    }
  }
  return std::nullopt;
}

std::optional<Tool> tool_at_point(LogicalScreen screen, float x, float y,
                                  const ToolCategory& category) {
  const std::vector<Tool> tools = tools_in_category(category);
  for (std::size_t i = 0; i < tools.size(); ++i) {
    const PanelRect r = palette_row_item(screen.width, tools.size(), i, PALETTE_TOOL_MAX_WIDTH,
                                         screen.height - TOOL_TOP_FROM_BOTTOM);
    // A point in the gap between two buttons matches neither, and the search ends with no tool.
    if (contains(r, x, y)) return tools[i];
  }
  return std::nullopt;
}

std::optional<ToolCategory> category_by_name(std::string_view text) {
  for (const ToolCategory& c : palette_categories()) {
    // Returned by value, so the result does not depend on the list walked here.
    if (c.category_id() == text) return c;
  }
  return std::nullopt;
}

Color tool_button_fill(const Tool& tool, bool selected) {
  for (const FixedFill& f : FIXED_FILLS) {
    // The table wins over the tool's own colour, so changing that colour has no effect on a kind
    // listed there.
    if (tool.kind == f.kind) return selected ? f.selected : f.unselected;
  }
  Color c = tool.color();
  if (!selected) {
    // Halves red, green and blue and leaves alpha alone: a channel of 0.8 becomes 0.4.
    for (int i = 0; i < 3; ++i) c[static_cast<std::size_t>(i)] *= 0.5f;
  }
  return c;
}

// The tools tab is settled first and never consults the registry; a category without a definition
// keeps the strip's fill as its base.
Color category_tab_fill(const ToolCategory& category, bool selected) {
  Color c = STRIP_FILL;
  if (category.kind == ToolCategoryKind::Tools) {
    c = TOOLS_TAB_FILL;
  } else if (const CategoryDefinition* d = definition_of(category)) {
    c = d->color;
  }
  // Alpha is forced to 1 here, while a selected tab keeps the alpha of its source colour. The
  // tools tab's red goes from 0.46 to about 0.31.
  if (!selected) c = {c[0] * UNSELECTED_TAB_SHADE, c[1] * UNSELECTED_TAB_SHADE,
                      c[2] * UNSELECTED_TAB_SHADE, 1.0f};
  return c;
}

std::string label_of_category(const ToolCategory& category) {
  if (category.kind == ToolCategoryKind::Tools) return "TOOLS";
  if (const CategoryDefinition* d = definition_of(category)) return d->name;
  // Without a definition the bare id is shown, so the tab still has a label.
  return std::string(category.category_id());
}

unsigned palette_label_size(float width_at_15, float room) {
  float size = 15.0f;
  // Treats text width as proportional to font size: 120 wide at 15 with room for 80 gives size 10,
  // while 200 wide would give 6 and is raised to 9, so such a label can still be wider than its
  // room. The negated test sends a NaN width this way too.
  if (!(width_at_15 <= room)) size = fmax_ignore_nan(15.0f * room / width_at_15, 9.0f);
  return static_cast<unsigned>(to_i32(size));
}

PanelRect top_bar_button_rect(TopBarButton button) {
  // The position comes from the enumerator's value, so the enum must stay in left-to-right order
  // and in step with the labels. Buttons are 86 wide on a step of 90, which leaves gaps of 4;
  // Load, with value 2, spans 198 to 284.
  const float left = 18.0f + 90.0f * static_cast<float>(static_cast<uint8_t>(button));
  return {left, 6.0f, left + 86.0f, 52.0f};
}

}  // namespace sorvane
