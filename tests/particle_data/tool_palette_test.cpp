// The palette over the shipped registry and over small category tables: tabs, each tab's
// tools in order, labels, colours, orders and the search by label.
#include "particle_data/tool_palette.h"

#include <gtest/gtest.h>

#include "registry_fixture.h"

namespace sorvane {
namespace {

// Checks the palette functions against two sources: calls without a registry argument, whose
// expectations name concrete kinds, colours and orders of the shipped data, and calls given a
// registry built from small JSON tables. Helpers build the expected Tool and ToolCategory values,
// which are compared whole with what the palette returns. A custom registry comes from filling
// test::Tables with rows and passing it to test::load_ok, so its kinds and categories must agree
// before a palette can be asked for. A change to the shipped tables can therefore need a matching
// change in the Shipped tests, but not in the custom ones.
Tool kind_tool(InternedId id) { return Tool{ToolKind::ParticleKind, id}; }
// The id stays empty because the ToolKind alone says which tool this is; kind_id() still yields
// "water" for Water.
Tool fixed(ToolKind k) { return Tool{k, {}}; }

// Fits the tabs that have their own ToolCategoryKind. A tab of kind Other also needs its id, so
// the tests make those with from_category_id.
ToolCategory tab(ToolCategoryKind k) { return ToolCategory{k, {}}; }

TEST(ShippedPalette, TabsAndTheirTools) {
  // Vectors compare element by element, so the order of the tabs is checked as well. Gaseous is
  // not among them, yet it may still be asked for its tools and gives an empty list below.
  EXPECT_EQ(palette_categories(),
            (std::vector<ToolCategory>{tab(ToolCategoryKind::Liquid), tab(ToolCategoryKind::Granular),
                                       tab(ToolCategoryKind::Solid), tab(ToolCategoryKind::Nuclear),
                                       tab(ToolCategoryKind::Tools)}));
  struct Case {
    ToolCategoryKind tab;
    std::vector<Tool> tools;
  };
  const Case cases[] = {
      {ToolCategoryKind::Liquid, {fixed(ToolKind::Water), kind_tool("organic")}},
      {ToolCategoryKind::Granular,
       {fixed(ToolKind::Sand), fixed(ToolKind::Sugar), kind_tool("microbe")}},
      {ToolCategoryKind::Solid, {fixed(ToolKind::Stone), kind_tool("pyrite")}},
      // plasma (order 0) moves ahead of quantium and stardust (order 1).
      {ToolCategoryKind::Nuclear,
       {fixed(ToolKind::Zaltrium), kind_tool("neutronium"), kind_tool("plasma"),
        kind_tool("quantium"), kind_tool("stardust")}},
      {ToolCategoryKind::Tools,
       {fixed(ToolKind::Drag), fixed(ToolKind::Move), fixed(ToolKind::Mix), fixed(ToolKind::Orbit),
        fixed(ToolKind::Heat), fixed(ToolKind::Cool), fixed(ToolKind::Charge)}},
      {ToolCategoryKind::Gaseous, {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(tools_in_category(tab(c.tab)), c.tools) << static_cast<int>(c.tab);
  }
  // A tab without tools falls back to Drag, so the caller gets a usable tool even here; otherwise
  // the result is the head of the tab's list, as for Nuclear.
  EXPECT_EQ(Tool::first_in_category(tab(ToolCategoryKind::Gaseous)), fixed(ToolKind::Drag));
  EXPECT_EQ(Tool::first_in_category(tab(ToolCategoryKind::Nuclear)), fixed(ToolKind::Zaltrium));
}

TEST(ShippedPalette, LabelsColoursAndOrders) {
  EXPECT_EQ(fixed(ToolKind::Water).display_name(), "WATER");
  EXPECT_EQ(fixed(ToolKind::Mix).display_name(), "MIX");
  EXPECT_EQ(kind_tool("organic").display_name(), "ORGANIC");
  EXPECT_EQ(fixed(ToolKind::Heat).color(), (Color{1.0f, 0.3f, 0.1f, 1.0f}));
  EXPECT_EQ(fixed(ToolKind::Water).color(), (Color{0.2f, 0.55f, 1.0f, 1.0f}));
  EXPECT_EQ(fixed(ToolKind::Stone).tool_order(), 1);
  EXPECT_EQ(fixed(ToolKind::Charge).tool_order(), 0);
  EXPECT_EQ(fixed(ToolKind::Water).kind_id(), "water");
  EXPECT_EQ(kind_tool("plasma").kind_id(), "plasma");
  // Orbit acts on particles rather than being one, so the optional is empty.
  EXPECT_FALSE(fixed(ToolKind::Orbit).kind_id());
  // Every fixed material maps back to itself through its kind id.
  for (int k = static_cast<int>(ToolKind::Carbon); k <= static_cast<int>(ToolKind::Life); ++k) {
    // kind_id() is dereferenced unchecked, so each enumerator from Carbon to Life must be a
    // material. One without a kind id placed between them would break this loop.
    Tool t = fixed(static_cast<ToolKind>(k));
    EXPECT_EQ(Tool::from_kind_id(*t.kind_id()), t);
  }
  // Text that matches no fixed material exactly becomes a ParticleKind tool holding that text
  // unchanged.
  EXPECT_EQ(Tool::from_kind_id("Water"), kind_tool("Water")) << "case matters";
}

TEST(ShippedPaletteDeathTest, MaterialMissingFromTheRegistryStops) {
  // Lipid has a ToolKind but no row in the shipped registry. Its label comes from the registry, so
  // asking for it ends the process with this message instead of giving a made-up name.
  EXPECT_DEATH(fixed(ToolKind::Lipid).display_name(),
               "particle kind `lipid` is not in the loaded registry");
}

TEST(ShippedPalette, FindByName) {
  struct Case {
    const char* text;
    std::optional<Tool> tool;
  };
  // Case is ignored, and "Rotate" is a second name for Mix. The whole text must match: the
  // trailing space in "rotate " and the extra letters in "STARDUST I" each make the search fail.
  const Case cases[] = {
      {"water", fixed(ToolKind::Water)},  {"WATER", fixed(ToolKind::Water)},
      {"mix", fixed(ToolKind::Mix)},      {"MIX", fixed(ToolKind::Mix)},
      {"Rotate", fixed(ToolKind::Mix)},   {"rotate ", std::nullopt},
      {"LIFE", std::nullopt},             {"CO2", std::nullopt},
      {"zaltrium", fixed(ToolKind::Zaltrium)}, {"organic", kind_tool("organic")},
      {"", std::nullopt},                 {"STARDUST I", std::nullopt},
  };
  for (const Case& c : cases) {
    // The quotes make an empty text or a trailing space visible in a failure message.
    EXPECT_EQ(Tool::find_by_name(c.text), c.tool) << '"' << c.text << '"';
  }
}

TEST(CategoryIds, FixedTabsAndOthers) {
  for (const char* id : {"granular", "liquid", "gaseous", "nuclear", "solid", "tools"}) {
    ToolCategory c = ToolCategory::from_category_id(id);
    EXPECT_NE(c.kind, ToolCategoryKind::Other) << id;
    EXPECT_EQ(c.category_id(), id);
  }
  // Ids are matched with their case, so "Liquid" is not the liquid tab. It becomes Other and keeps
  // its spelling, which category_id() must give back.
  ToolCategory other = ToolCategory::from_category_id("Liquid");
  EXPECT_EQ(other.kind, ToolCategoryKind::Other);
  EXPECT_EQ(other.category_id(), "Liquid");
  EXPECT_NE(other, ToolCategory::from_category_id("liquid"));
  // Equality has to look at the id an Other tab keeps; comparing kinds alone would merge different
  // custom tabs.
  EXPECT_NE(other, ToolCategory::from_category_id("metal"));
}

// A registry whose categories table is `categories` over kinds in several categories.
ParticleRegistry with_categories(const std::string& categories) {
  test::Tables t;
  // One kind in each of four categories, so `categories` needs a row for metal, solid, gaseous and
  // tools or the load fails.
  t.particles = "[" + test::kind_row("ore", "metal") + "," + test::kind_row("rock", "solid") + "," +
                test::kind_row("steam", "gaseous") + "," + test::kind_row("tool_kind", "tools") + "]";
  t.categories = categories;
  return test::load_ok(t);
}

// Name and colour are constant because the tests using these rows look only at ids and orders.
std::string category(const std::string& id, int order) {
  return "{\"id\": \"" + id + "\", \"name\": \"N\", \"color\": [0, 0, 0, 1], \"order\": " +
         std::to_string(order) + "}";
}

TEST(CustomPalette, TabsFollowTheCategoriesTable) {
  // Sorted by order this gives metal 0, solid 1, gaseous 2, tools 2, solid 3. Gaseous and tools
  // tie and stay in row order.
  ParticleRegistry r = with_categories("[" + category("solid", 1) + "," + category("metal", 0) + "," +
                                       category("gaseous", 2) + "," + category("solid", 3) + "," +
                                       category("tools", 2) + "]");
  std::vector<ToolCategory> tabs = palette_categories(r);
  ASSERT_EQ(tabs.size(), 5u) << "tools defined by the table: no second Tools tab";
  EXPECT_EQ(tabs[0], ToolCategory::from_category_id("metal"));
  EXPECT_EQ(tabs[1], tab(ToolCategoryKind::Solid));
  EXPECT_EQ(tabs[2], tab(ToolCategoryKind::Gaseous));
  EXPECT_EQ(tabs[3], tab(ToolCategoryKind::Tools));
  EXPECT_EQ(tabs[4], tab(ToolCategoryKind::Solid)) << "a repeated id gives the tab twice";

  EXPECT_EQ(tools_in_category(tabs[0], r), std::vector<Tool>{kind_tool("ore")});
  EXPECT_EQ(tools_in_category(tabs[2], r), std::vector<Tool>{kind_tool("steam")});
  EXPECT_EQ(tools_in_category(tabs[4], r), std::vector<Tool>{kind_tool("rock")});
  // The Tools tab never lists kinds, even those whose category is "tools".
  EXPECT_EQ(tools_in_category(tabs[3], r).size(), 7u);
  // The kind in category "tools" is listed in no tab, and the search by label does not find it
  // either.
  EXPECT_EQ(Tool::find_by_name("tool_kind", r), std::nullopt);
  EXPECT_EQ(Tool::find_by_name("ORE", r), kind_tool("ore"));
}

TEST(CustomPalette, EmptyCategoriesTableStillHasTools) {
  test::Tables t;
  t.particles = "[" + test::kind_row("rock", "solid") + "]";
  t.categories = "[" + category("solid", 0) + "]";
  ParticleRegistry r = test::load_ok(t);
  // Loading needs every kind's category, so build the empty-table case by hand.
  r.category_ids.clear();
  r.categories.clear();
  // Tools is added when the table has no row for it, so the palette is not empty.
  EXPECT_EQ(palette_categories(r), std::vector<ToolCategory>{tab(ToolCategoryKind::Tools)});
}

TEST(CustomPalette, EqualOrdersKeepFileOrder) {
  test::Tables t;
  // Orders 2, 1, 2 put a first, then b before c as in the file. The last row's order 0 would lead
  // the list, but its `false` keeps it out.
  t.particles = "[" + test::kind_row("b", "solid", "{}", "\"tool_order\": 2") + "," +
                test::kind_row("a", "solid", "{}", "\"tool_order\": 1") + "," +
                test::kind_row("c", "solid", "{}", "\"tool_order\": 2") + "," +
                test::kind_row("hidden", "solid", "{}", "\"tool_order\": 0", false) + "]";
  t.categories = "[" + category("solid", 0) + "]";
  ParticleRegistry r = test::load_ok(t);
  EXPECT_EQ(tools_in_category(tab(ToolCategoryKind::Solid), r),
            (std::vector<Tool>{kind_tool("a"), kind_tool("b"), kind_tool("c")}));
}

}  // namespace
}  // namespace sorvane
