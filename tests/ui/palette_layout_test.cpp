// The palette's rows at several window widths, hit testing of tabs and tool buttons, the
// tabs the shipped tables give, button fills and label sizes.
#include "ui/palette_layout.h"
#include "ui/strip_drawing.h"

#include <gtest/gtest.h>

#include <limits>

namespace sorvane {
namespace {

TEST(PaletteLayout, RowsAreCentredAndShrinkWithTheWindow) {
  struct Case {
    const char* what;
    float width;
    std::size_t n, k;
    float max_width;
    float left, item_width;
  };
  // Gaps are 4 wide, and an item takes the smaller of its maximum and an equal share of what the
  // gaps leave. For 800 and 5 tabs the row is 5 * 132 + 4 * 4 = 676 wide, so it starts at (800 -
  // 676) / 2 = 62 and the second tab at 62 + 136 = 198. For 10 and 7 tools the share is (10 - 24)
  // / 7 = -2: the width goes negative instead of being clamped, and the row still starts at 0.
  const Case cases[] = {
      {"800 wide, 5 tabs", 800.0f, 5, 0, 132.0f, 62.0f, 132.0f},
      {"800 wide, 5 tabs, the second", 800.0f, 5, 1, 132.0f, 198.0f, 132.0f},
      {"400 wide, 7 tools fill the row", 400.0f, 7, 0, 112.0f, 0.0f, 376.0f / 7.0f},
      {"400 wide, 7 tools, the last", 400.0f, 7, 6, 112.0f, 6.0f * (376.0f / 7.0f + 4.0f), 376.0f / 7.0f},
      {"2000 wide, 7 tools at most 112", 2000.0f, 7, 0, 112.0f, 596.0f, 112.0f},
      {"one item", 300.0f, 1, 0, 132.0f, 84.0f, 132.0f},
      {"narrower than the gaps", 10.0f, 7, 0, 112.0f, 0.0f, -2.0f},
  };
  for (const Case& c : cases) {
    const PanelRect r = palette_row_item(c.width, c.n, c.k, c.max_width, 100.0f);
    EXPECT_NEAR(r.x0, c.left, 1e-3f) << c.what;
    EXPECT_NEAR(r.x1 - r.x0, c.item_width, 1e-3f) << c.what;
    EXPECT_EQ(r.y0, 100.0f);
    EXPECT_EQ(r.y1, 146.0f);
  }
}

TEST(PaletteLayout, ShippedTabsAndTheirPlaces) {
  const std::vector<ToolCategory> tabs = palette_categories();
  std::vector<std::string> labels;
  for (const ToolCategory& t : tabs) labels.push_back(label_of_category(t));
  EXPECT_EQ(labels, (std::vector<std::string>{"LIQUID", "GRANULAR", "SOLID", "RADIOACTIVE", "TOOLS"}));
  const LogicalScreen screen{800.0f, 600.0f};
  const PanelRect granular = category_tab_rect(screen, tabs[1]);
  // Tab 1 is one step of 132 + 4 to the right of 62. The tab row's top is 116 above the window's
  // bottom.
  EXPECT_EQ(granular.x0, 198.0f);
  EXPECT_EQ(granular.y0, 600.0f - 116.0f);
  // A category that is no tab takes the first place.
  EXPECT_EQ(category_tab_rect(screen, ToolCategory::from_category_id("no_such")).x0, 62.0f);

  // Lookup goes by the lower-case id, not by the label shown on the tab, and case must match.
  EXPECT_TRUE(category_by_name("liquid").has_value());
  EXPECT_FALSE(category_by_name("Liquid").has_value());
  EXPECT_EQ(category_by_name("tools")->kind, ToolCategoryKind::Tools);
}

TEST(PaletteLayout, ToolButtonsHitOnTheirEdgesAndNotInTheGaps) {
  const LogicalScreen screen{400.0f, 300.0f};
  const ToolCategory tools = *category_by_name("tools");
  const Tool move{ToolKind::Move, {}};
  const std::optional<PanelRect> r = tool_button_rect(screen, move, tools);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->y0, 300.0f - 55.0f);
  EXPECT_EQ(tool_at_point(screen, r->x0, r->y0, tools), move) << "edges are inside";
  EXPECT_EQ(tool_at_point(screen, r->x1, r->y1, tools), move);
  // 2 to the right is the middle of the 4-wide gap, and 5 down keeps y inside the row, so x alone
  // causes the miss.
  EXPECT_FALSE(tool_at_point(screen, r->x1 + 2.0f, r->y0 + 5.0f, tools).has_value()) << "gap";
  // The tool row starts at 245 and the tab row above it ends at 300 - 116 + 46 = 230, so 244 lies
  // between the two.
  EXPECT_FALSE(tool_at_point(screen, r->x0 + 1.0f, r->y0 - 1.0f, tools).has_value());
  // A tool of another tab has no button in this row.
  const Tool sand = Tool::from_kind_id(particle_registry().ids[kind_index(particle_registry(), "sand")]);
  EXPECT_FALSE(tool_button_rect(screen, sand, tools).has_value());
  EXPECT_TRUE(tool_button_rect(screen, sand, *category_by_name("granular")).has_value());
}

TEST(PaletteLayout, FillsAndLabelSizes) {
  const Tool sand{ToolKind::Sand, {}};
  EXPECT_EQ(tool_button_fill(sand, true), (Color{0.9f, 0.78f, 0.52f, 1.0f}));
  EXPECT_EQ(tool_button_fill(sand, false), (Color{0.54f, 0.44f, 0.26f, 1.0f}));
  // Kinds without a fixed look: their colour, halved when not selected.
  const ParticleRegistry& reg = particle_registry();
  const Tool microbe = Tool::from_kind_id(reg.ids[kind_index(reg, "microbe")]);
  // The halving rule below holds only for a kind without its own ToolKind. If microbe gained one,
  // the test would stop here instead of checking the wrong rule.
  ASSERT_EQ(microbe.kind, ToolKind::ParticleKind);
  const Color c = microbe.color();
  EXPECT_EQ(tool_button_fill(microbe, true), c);
  // Only red, green and blue are halved. Alpha stays, so an unselected button is darker but not
  // more transparent.
  EXPECT_EQ(tool_button_fill(microbe, false), (Color{c[0] * 0.5f, c[1] * 0.5f, c[2] * 0.5f, c[3]}));
  const ToolCategory tools = *category_by_name("tools");
  EXPECT_EQ(category_tab_fill(tools, true), (Color{0.46f, 0.26f, 0.52f, 1.0f}));
  // An unselected tab is dimmed to 0.68, not to half like the button above; alpha again stays.
  EXPECT_EQ(category_tab_fill(tools, false), (Color{0.46f * 0.68f, 0.26f * 0.68f, 0.52f * 0.68f, 1.0f}));

  struct Case {
    float width_at_15, room;
    unsigned size;
  };
  // Sizes run from 15 down to 9: 15 * 100 / 150 = 10, while a width of 200 would give 7.5 and is
  // held at 9. Negative room and a NaN width end at 9 too.
  const Case cases[] = {{40.0f, 100.0f, 15}, {100.0f, 100.0f, 15}, {150.0f, 100.0f, 10},
                        {200.0f, 100.0f, 9},  {100.0f, -5.0f, 9},
                        {std::numeric_limits<float>::quiet_NaN(), 100.0f, 9}};
  for (const Case& k : cases) EXPECT_EQ(palette_label_size(k.width_at_15, k.room), k.size) << k.width_at_15;
}

// The drawn strips mark what is selected and fit their labels: a stand-in measure of 10
// units per character at size 15.
TEST(StripDrawing, SelectionEdgesAndFittedLabels) {
  const LogicalScreen screen{400.0f, 300.0f};
  const ToolCategory granular = *category_by_name("granular");
  const Tool sand{ToolKind::Sand, {}};
  const std::vector<StripButton> buttons = palette_buttons(screen, sand, granular);
  std::size_t selected = 0;
  for (const StripButton& b : buttons) {
    if (!b.selected) continue;
    ++selected;
    EXPECT_TRUE(b.label == "GRANULAR" || b.label == "SAND") << b.label;
  }
  // One tab and one tool. The count catches a list with nothing selected, which the loop alone
  // would accept.
  EXPECT_EQ(selected, 2u);

  const TextMeasure measure = [](std::string_view text, unsigned size) {
    // Width grows in step with size: "SOLID" is 50 wide at 15 and fits its 68.8 of room, while the
    // long label gets 15 * 68.8 / 110 = 9.4.
    return TextExtent{static_cast<float>(text.size()) * 10.0f * static_cast<float>(size) / 15.0f,
                      static_cast<float>(size)};
  };
  DrawList list;
  draw_tool_palette(list, screen, sand, granular, measure);
  for (const DrawCommand& c : list.commands) {
    if (c.op != DrawOp::Text) continue;
    // 400 / 5 tabs leaves 76.8 - 8 of room: "RADIOACTIVE" (110 at 15) shrinks to 9.
    if (c.text == "RADIOACTIVE") {
      EXPECT_EQ(c.size, 9u);
    }
    if (c.text == "SOLID") {
      EXPECT_EQ(c.size, 15u);
    }
  }
  DrawList bar;
  draw_top_bar(bar, screen, true, false, measure);
  // The band spans the whole width, so drawn any later it would cover buttons already in the list.
  EXPECT_EQ(bar.commands.front().op, DrawOp::Rect) << "the bar's band first";
  EXPECT_EQ(bar.commands.front().b.x - bar.commands.front().a.x, 400.0f);
  for (const StripButton& b : top_bar_buttons(true, false)) {
    // Comparing the two booleans checks both ways: SETTINGS must be selected and the other buttons
    // must not.
    EXPECT_EQ(b.selected, b.label == "SETTINGS");
  }
}

}  // namespace
}  // namespace sorvane
