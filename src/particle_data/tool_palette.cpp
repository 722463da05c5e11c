// The palette model over the registry: the fixed table of tools (label or kind id, colour),
// the tabs from the categories table, each tab's tools and the search by label. Lists are
// built afresh on every call.
#include "particle_data/tool_palette.h"

#include <algorithm>
#include <array>

#include "particle_data/ascii_case.h"

namespace sorvane {

namespace {

// Lists the palette's tabs and tools and resolves a selected tool to its registry record. Tags
// other than ParticleKind index a fixed row that holds either a kind id or a label. A label marks
// a pointer tool, whose name and colour come from the row; a material takes them from the
// registry. Tabs follow the category ids, a material tab's tools come from a scan over the kinds,
// and label search walks the tabs and their tools in display order.
struct ToolRow {
  ToolKind kind;
  std::string_view kind_id;  // fixed materials
  std::string_view label;    // pointer tools
  Color color;               // pointer tools
};

constexpr Color kNoColor{0.0f, 0.0f, 0.0f, 0.0f};

// One row per `ToolKind` except ParticleKind, in declaration order.
constexpr std::array<ToolRow, 44> kTools{{
    {ToolKind::Drag, {}, "DRAG", {0.76f, 0.38f, 0.86f, 1.0f}},
    {ToolKind::Carbon, "carbon", {}, kNoColor},
    {ToolKind::Formate, "formate", {}, kNoColor},
    {ToolKind::Acetate, "acetate", {}, kNoColor},
    {ToolKind::Formamide, "formamide", {}, kNoColor},
    {ToolKind::FormicAcid, "formic_acid", {}, kNoColor},
    {ToolKind::Glycerol, "glycerol", {}, kNoColor},
    {ToolKind::Pyruvate, "pyruvate", {}, kNoColor},
    {ToolKind::Sugar, "sugar", {}, kNoColor},
    {ToolKind::Lipid, "lipid", {}, kNoColor},
    {ToolKind::Micelle, "micelle", {}, kNoColor},
    {ToolKind::AminoAcid, "amino_acid", {}, kNoColor},
    {ToolKind::Peptide, "peptide", {}, kNoColor},
    {ToolKind::Protein, "protein", {}, kNoColor},
    {ToolKind::Nucleotide, "nucleotide", {}, kNoColor},
    {ToolKind::NucleicAcid, "nucleic_acid", {}, kNoColor},
    {ToolKind::Water, "water", {}, kNoColor},
    {ToolKind::Nitrogen, "nitrogen", {}, kNoColor},
    {ToolKind::H2, "h2", {}, kNoColor},
    {ToolKind::Oxygen, "oxygen", {}, kNoColor},
    {ToolKind::Co2, "co2", {}, kNoColor},
    {ToolKind::CarbonMonoxide, "carbon_monoxide", {}, kNoColor},
    {ToolKind::Sand, "sand", {}, kNoColor},
    {ToolKind::Regolith, "regolith", {}, kNoColor},
    {ToolKind::SodiumBicarbonate, "sodium_bicarbonate", {}, kNoColor},
    {ToolKind::Salt, "salt", {}, kNoColor},
    {ToolKind::Ammonium, "ammonium", {}, kNoColor},
    {ToolKind::Phosphate, "phosphate", {}, kNoColor},
    {ToolKind::Stone, "stone", {}, kNoColor},
    {ToolKind::Iron, "iron", {}, kNoColor},
    {ToolKind::Nickel, "nickel", {}, kNoColor},
    {ToolKind::Zinc, "zinc", {}, kNoColor},
    {ToolKind::Sodium, "sodium", {}, kNoColor},
    {ToolKind::Quartz, "quartz", {}, kNoColor},
    {ToolKind::Sulfate, "sulfate", {}, kNoColor},
    {ToolKind::Zaltrium, "zaltrium", {}, kNoColor},
    {ToolKind::Protocell, "protocell", {}, kNoColor},
    {ToolKind::Life, "life", {}, kNoColor},
    {ToolKind::Move, {}, "MOVE", {0.98f, 0.68f, 0.2f, 1.0f}},
    {ToolKind::Mix, {}, "MIX", {0.3f, 0.88f, 0.72f, 1.0f}},
    {ToolKind::Orbit, {}, "ORBIT", {0.48f, 0.7f, 1.0f, 1.0f}},
    {ToolKind::Heat, {}, "HEAT", {1.0f, 0.3f, 0.1f, 1.0f}},
    {ToolKind::Cool, {}, "COOL", {0.35f, 0.85f, 1.0f, 1.0f}},
    {ToolKind::Charge, {}, "CHARGE", {0.95f, 0.85f, 0.2f, 1.0f}},
}};

// Checks at compile time that each row sits at its tag's value, since row() goes by index alone:
// Drag is 0, Carbon 1, Charge 43. A tag added before ParticleKind needs its own row and a larger
// array size.
constexpr bool rows_in_order() {
  for (std::size_t i = 0; i < kTools.size(); ++i) {
    if (static_cast<std::size_t>(kTools[i].kind) != i) return false;
  }
  return true;
}
static_assert(rows_in_order(), "tool rows must follow the ToolKind declaration order");

// ParticleKind is 44, one past the last row, so callers rule it out first.
const ToolRow& row(ToolKind k) { return kTools[static_cast<std::size_t>(k)]; }

struct CategoryName {
  ToolCategoryKind kind;
  std::string_view id;
};
// Rows must keep the enum's order, because category_id() indexes them by tag; Other has no row.
constexpr CategoryName kCategoryNames[] = {
    {ToolCategoryKind::Granular, "granular"}, {ToolCategoryKind::Liquid, "liquid"},
    {ToolCategoryKind::Gaseous, "gaseous"},   {ToolCategoryKind::Nuclear, "nuclear"},
    {ToolCategoryKind::Solid, "solid"},       {ToolCategoryKind::Tools, "tools"},
};

// Only for tools that have a kind id, as the optional is read untested. kind_index() stops if the
// registry lacks that kind, which a fixed tool can meet when the loaded tables leave it out.
const ParticleDefinition& material(const ParticleRegistry& reg, const Tool& t) {
  return reg.kinds[kind_index(reg, *t.kind_id())];
}

}  // namespace

Tool Tool::from_kind_id(InternedId id) {
  for (const ToolRow& r : kTools) {
    // Fixed rows win over ParticleKind, so "water" gives the Water tag with no id attached and
    // equals a Tool built from that tag. The empty test keeps an empty id from matching the DRAG
    // row.
    if (!r.kind_id.empty() && r.kind_id == id) return Tool{r.kind, {}};
  }
  return Tool{ToolKind::ParticleKind, id};
}

std::optional<InternedId> Tool::kind_id() const {
  if (kind == ToolKind::ParticleKind) return particle_kind;
  const ToolRow& r = row(kind);
  if (r.kind_id.empty()) return std::nullopt;
  return r.kind_id;
}

bool Tool::is_pointer_tool() const { return kind != ToolKind::ParticleKind && !row(kind).label.empty(); }

std::string_view Tool::display_name(const ParticleRegistry& reg) const {
  if (is_pointer_tool()) return row(kind).label;
  return material(reg, *this).name;
}

Color Tool::color(const ParticleRegistry& reg) const {
  if (is_pointer_tool()) return row(kind).color;
  return material(reg, *this).color;
}

std::uint16_t Tool::tool_order(const ParticleRegistry& reg) const {
  if (is_pointer_tool()) return 0;
  return material(reg, *this).tool_order;
}

ToolCategory ToolCategory::from_category_id(std::string_view id) {
  for (const CategoryName& c : kCategoryNames) {
    if (c.id == id) return ToolCategory{c.kind, {}};
  }
  // Matching is exact, case included. An unknown id is copied, so it does not depend on the
  // caller's text.
  return ToolCategory{ToolCategoryKind::Other, std::string(id)};
}

std::string_view ToolCategory::category_id() const {
  // This view points into the object itself, so the category must outlive it; the other ids are
  // static text.
  if (kind == ToolCategoryKind::Other) return other_id;
  return kCategoryNames[static_cast<std::size_t>(kind)].id;
}

std::vector<ToolCategory> palette_categories(const ParticleRegistry& reg) {
  std::vector<ToolCategory> tabs;
  bool has_tools = false;
  for (const std::string& id : reg.category_ids) {
    auto it = reg.categories.find(id);
    if (it == reg.categories.end()) continue;
    tabs.push_back(ToolCategory::from_category_id(it->second.id));
    has_tools = has_tools || tabs.back().kind == ToolCategoryKind::Tools;
  }
  // Label search looks only inside tabs, so without this one the pointer tools could not be found
  // by name.
  if (!has_tools) tabs.push_back(ToolCategory{ToolCategoryKind::Tools, {}});
  return tabs;
}

std::optional<Tool> category_tool_next(const ParticleRegistry& reg, const ToolCategory& category,
                                       std::size_t* position) {
  std::string_view c = category.category_id();
  while (*position < reg.ids.size()) {
    // The position moves before the test, so a match at index 2 leaves it at 3 and the next call
    // resumes there. A full pass starts at 0.
    std::size_t i = (*position)++;
    const ParticleDefinition& k = reg.kinds[i];
    if (k.tool_visible && k.category == c) return Tool::from_kind_id(reg.ids[i]);
  }
  return std::nullopt;
}

void sort_tools_by_order(std::vector<Tool>& tools, const ParticleRegistry& reg) {
  // Ties keep registry order: orders 5, 2, 5 for A, B, C give B, A, C.
  std::stable_sort(tools.begin(), tools.end(), [&](const Tool& a, const Tool& b) {
    return a.tool_order(reg) < b.tool_order(reg);
  });
}

std::vector<Tool> tools_in_category(const ToolCategory& category, const ParticleRegistry& reg) {
  // This tab has a fixed order and skips the registry scan, so kinds filed under "tools" are not
  // listed.
  if (category.kind == ToolCategoryKind::Tools) {
    return {Tool{ToolKind::Drag, {}},  Tool{ToolKind::Move, {}}, Tool{ToolKind::Mix, {}},
            Tool{ToolKind::Orbit, {}}, Tool{ToolKind::Heat, {}}, Tool{ToolKind::Cool, {}},
            Tool{ToolKind::Charge, {}}};
  }
  std::vector<Tool> tools;
  std::size_t position = 0;
  while (std::optional<Tool> t = category_tool_next(reg, category, &position)) tools.push_back(*t);
  sort_tools_by_order(tools, reg);
  return tools;
}

Tool Tool::first_in_category(const ToolCategory& category, const ParticleRegistry& reg) {
  std::vector<Tool> tools = tools_in_category(category, reg);
  // Drag is the fallback when the tab has no visible kinds.
  return tools.empty() ? Tool{ToolKind::Drag, {}} : tools.front();
}

std::optional<Tool> Tool::find_by_name(std::string_view text, const ParticleRegistry& reg) {
  for (const ToolCategory& tab : palette_categories(reg)) {
    for (const Tool& t : tools_in_category(tab, reg)) {
      // The whole label must match; kind ids are not compared. When labels repeat, the earliest
      // tab wins, then display order. Hidden kinds are not found, since the tab lists leave them
      // out.
      if (ascii_equal_ignoring_case(t.display_name(reg), text)) return t;
      // Saved scenarios may name the mix tool "rotate".
      if (t.kind == ToolKind::Mix && ascii_equal_ignoring_case(text, "rotate")) return t;
    }
  }
  return std::nullopt;
}

}  // namespace sorvane
