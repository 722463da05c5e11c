// The palette model: what the user can select (`Tool`), the palette's tabs (`ToolCategory`),
// which tools each tab offers and in which order, labels, colours and label search.
//
// Nothing is cached: every list is computed afresh from the registry on each call, so the
// palette follows the loaded tables. Each function takes the registry to read; the default is
// the process-wide one.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "particle_data/particle_registry.h"

namespace sorvane {

// Declaration order matters: it is the tag order of `Tool`.
enum class ToolKind : std::uint8_t {
  Drag,
  Carbon,
  Formate,
  Acetate,
  Formamide,
  FormicAcid,
  Glycerol,
  Pyruvate,
  Sugar,
  Lipid,
  Micelle,
  AminoAcid,
  Peptide,
  Protein,
  Nucleotide,
  NucleicAcid,
  Water,
  Nitrogen,
  H2,
  Oxygen,
  Co2,
  CarbonMonoxide,
  Sand,
  Regolith,
  SodiumBicarbonate,
  Salt,
  Ammonium,
  Phosphate,
  Stone,
  Iron,
  Nickel,
  Zinc,
  Sodium,
  Quartz,
  Sulfate,
  Zaltrium,
  Protocell,
  Life,
  Move,
  Mix,
  Orbit,
  Heat,
  Cool,
  Charge,
  ParticleKind,
};

struct ToolCategory;

struct Tool {
  ToolKind kind = ToolKind::Drag;
  // Only for ToolKind::ParticleKind: the interned id of the registry kind it paints.
  InternedId particle_kind;

  static Tool from_kind_id(InternedId id);
  static Tool first_in_category(const ToolCategory& category,
                                const ParticleRegistry& reg = particle_registry());
  static std::optional<Tool> find_by_name(std::string_view text,
                                          const ParticleRegistry& reg = particle_registry());

  // The kind id a material tool paints; none for pointer tools.
  std::optional<InternedId> kind_id() const;
  bool is_pointer_tool() const;
  std::string_view display_name(const ParticleRegistry& reg = particle_registry()) const;
  Color color(const ParticleRegistry& reg = particle_registry()) const;
  std::uint16_t tool_order(const ParticleRegistry& reg = particle_registry()) const;

  friend bool operator==(const Tool& a, const Tool& b) {
    return a.kind == b.kind &&
           (a.kind != ToolKind::ParticleKind || a.particle_kind == b.particle_kind);
  }
};

enum class ToolCategoryKind : std::uint8_t {
  Granular,
  Liquid,
  Gaseous,
  Nuclear,
  Solid,
  Tools,
  Other,
};

struct ToolCategory {
  ToolCategoryKind kind = ToolCategoryKind::Tools;
  std::string other_id;  // only for ToolCategoryKind::Other

  static ToolCategory from_category_id(std::string_view id);
  std::string_view category_id() const;

  friend bool operator==(const ToolCategory& a, const ToolCategory& b) {
    return a.kind == b.kind && (a.kind != ToolCategoryKind::Other || a.other_id == b.other_id);
  }
};

// The tabs: the registry's categories in `order`, then Tools unless a category is "tools".
std::vector<ToolCategory> palette_categories(const ParticleRegistry& reg = particle_registry());

// The tools of one tab in display order.
std::vector<Tool> tools_in_category(const ToolCategory& category,
                                    const ParticleRegistry& reg = particle_registry());

// One step of the tab filter: the next tool of `category` at or after `*position` in the
// registry's ids, advancing the position past it; none at the end.
std::optional<Tool> category_tool_next(const ParticleRegistry& reg, const ToolCategory& category,
                                       std::size_t* position);

// Stable sort by `Tool::tool_order`, ascending.
void sort_tools_by_order(std::vector<Tool>& tools,
                         const ParticleRegistry& reg = particle_registry());

}  // namespace sorvane
