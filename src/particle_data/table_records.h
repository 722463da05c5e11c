// The records of categories.json, bonds.json and reactions.json.
//
// Rows are read by the readers in record_readers.h; registry loading checks their references
// and fills the `resolved_*` fields; the registry keeps them unchanged afterwards. Default
// member values are the values a key takes when a row leaves it out.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "particle_data/particle_definition.h"

namespace sorvane {

// One material tab of the palette.
struct CategoryDefinition {
  std::string id;
  std::string name;
  Color color{0.0f, 0.0f, 0.0f, 0.0f};
  std::uint8_t order = 0;
};

// Which kinds may bond with which: every kind of `first` with every kind of `second`,
// in either order.
struct BondRule {
  std::vector<std::string> first;
  std::vector<std::string> second;
  float break_force = 0.0f;
  std::optional<float> maximum_temperature;  // bonds live only at or below it
  float capture_margin = 0.0f;
  bool disables_repulsion = false;
  // Sides whose bonded particle stops repelling: 1 = the `first` side, 2 = the `second`.
  std::vector<std::uint8_t> disable_particle_repulsion;
};

struct ReactionIngredient {
  std::string particle;
  std::uint64_t count = 1;
};

// Inclusive bounds; an unset bound does not limit.
struct RangeCondition {
  std::optional<float> minimum;
  std::optional<float> maximum;
};

struct ChargeCondition {
  std::optional<float> minimum;  // none: charge is not checked
  // "all_reactants" needs every reactant charged; anything else needs one. A reaction
  // without a `charge` record has the empty scope (never read, since minimum is none).
  std::string scope;
};

struct CatalystRequirement {
  std::string kind;  // "particle", "bond" or "special_behavior"
  std::vector<std::string> first;
  std::vector<std::string> second;
  // Filled by registry loading, in registry kind order without repeats.
  std::vector<InternedId> resolved_first;
  std::vector<InternedId> resolved_second;
};

// A reaction without an `effects` record has every effect off; an `effects` record that
// leaves `clear_charge` out clears charge (the reader sets that default).
struct ReactionEffects {
  bool clear_charge = false;
  bool violent = false;
  float violent_speed = 0.0f;
  float violent_offset = 0.0f;
  std::vector<std::string> random_products;
  std::uint64_t random_product_count = 0;
};

struct ResolvedReactant {
  InternedId id;
  std::uint64_t count = 0;
};

struct ReactionDefinition {
  std::string id;
  std::vector<ReactionIngredient> reactants;
  std::vector<ReactionIngredient> products;
  RangeCondition temperature;
  RangeCondition pressure;
  float reaction_distance = 0.0f;
  float energy = 0.0f;
  bool requires_liquid_water = false;
  std::vector<CatalystRequirement> catalysts;
  float chance_per_second = 1.0f;
  ChargeCondition charge;
  ReactionEffects effects;
  std::optional<float> interval_seconds;
  // Filled by registry loading.
  std::vector<ResolvedReactant> resolved_reactants;
  std::vector<InternedId> resolved_products;  // each product repeated `count` times
  std::vector<InternedId> resolved_random_products;
};

}  // namespace sorvane
