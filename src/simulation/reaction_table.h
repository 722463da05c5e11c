// The reaction table as the reaction pass reads it: every reaction of the registry with
// its kinds resolved to kind indices of the World's `KindTable`.
//
// The pass compares kinds per particle and per neighbour; with indices those tests are
// integer compares and per-kind flag reads instead of string compares. Catalyst kind
// lists become one flag per kind. `registry_reaction_table()` builds it once from the
// loaded registry (kind indices are registry order, the same as the kind table's); tests
// build small ones by hand and call `finish_reaction_table`.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

namespace sorvane {

enum class CatalystKind : uint8_t { particle = 0, bond = 1, special_behavior = 2, unknown = 3 };

struct SimCatalyst {
  CatalystKind kind = CatalystKind::particle;
  std::vector<uint32_t> first;   // kinds that may serve, registry order
  std::vector<uint32_t> second;  // for bond catalysts: the kinds a partner may have
  std::vector<uint8_t> in_first;   // per kind, filled by `finish_reaction_table`
  std::vector<uint8_t> in_second;  // per kind
};

struct SimReactant {
  uint32_t kind = 0;
  uint64_t count = 1;
};

struct SimReaction {
  std::vector<SimReactant> reactants;
  std::vector<uint32_t> products;         // each product repeated by its count
  bool random_products = false;           // the effects list random products
  std::vector<uint32_t> random_choices;   // the resolved random product kinds
  uint64_t random_product_count = 0;
  std::optional<float> temperature_minimum;
  std::optional<float> temperature_maximum;
  std::optional<float> pressure_minimum;
  std::optional<float> pressure_maximum;
  float reaction_distance = 0.0f;
  float energy = 0.0f;
  bool requires_liquid_water = false;
  std::vector<SimCatalyst> catalysts;
  float chance_per_second = 1.0f;
  std::optional<float> charge_minimum;
  bool charge_all_reactants = false;
  bool clear_charge = false;
  bool violent = false;
  float violent_speed = 0.0f;
  float violent_offset = 0.0f;
  std::optional<float> interval_seconds;
  // Derived by `finish_reaction_table`.
  uint64_t reactant_total = 0;  // saturating sum of the counts
  bool needs_neighbours = false;
};

struct ReactionTable {
  std::vector<SimReaction> reactions;  // priority order
  float max_reaction_distance = 1.0f;
};

// Derives the per-kind catalyst flags, reactant totals and neighbour needs for a table over
// `kind_count` kinds. `max_reaction_distance` is left to the builder: the registry has its
// own rule for it, and hand-built tables set it to at least every reaction's distance.
void finish_reaction_table(ReactionTable& t, std::size_t kind_count);

// The table of the loaded registry (built on first use, lives for the process).
const ReactionTable& registry_reaction_table();

}  // namespace sorvane
