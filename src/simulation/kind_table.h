// The per-kind physics data that the step reads, flattened from the particle registry.
//
// The registry answers questions by id; the step asks them per particle and per pair in
// every pass. A `KindTable` holds the same facts as plain records indexed by kind index
// (the registry's kind order), with the pair tables for bond rules and attractions, so
// the hot loops hash each particle's id once per pass and then only index arrays.
// `registry_kind_table()` builds it from the loaded registry; tests build small ones by hand.
#pragma once

#include <cstdint>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace sorvane {

struct PhaseRamp {
  bool at_or_above = true;
  float threshold = 0.0f;
};

struct KindPhysics {
  std::string_view id;  // the registry's interned id: lives as long as the process
  // behaviour
  bool fluid = false;
  bool gas = false;
  bool buoyant = false;
  bool solid_or_granular = false;
  bool affected_by_gravity = true;
  float restitution = 0.25f;
  // body
  float mass = 1.0f;
  float collision_radius = 0.44f;
  float density_thermal_coefficient = 0.0025f;
  float temperature_conductance = 0.0f;
  // repulsion and liquids
  float repulsion_distance = 0.0f;
  float repulsion_strength = 0.0f;
  float pressure_response = 0.0f;
  float surface_tension_distance = 0.0f;
  float surface_tension_strength = 0.0f;
  float brownian_acceleration = 0.0f;
  // gases
  float gas_near_distance = 0.0f;
  float gas_mid_distance = 0.0f;
  float gas_close_strength = 0.0f;
  float gas_mid_strength = 0.0f;
  float gas_exponential_rate = 0.0f;
  // polarity
  float end_offset = 0.0f;
  float water_distance = 0.0f;
  float water_strength = 0.0f;
  // thermal window: relaxation only when both ends exist
  bool has_target_window = false;
  float target_minimum = 0.0f;
  float target_maximum = 0.0f;
  float target_rate = 0.0f;
  // phase ramps of transition proximity
  std::vector<PhaseRamp> transitions;
  float transition_percent = 0.0f;
  // bonding and special behaviours
  uint64_t max_bonds = 0;
  bool tumbling = false;
  bool life = false;
  bool is_water = false;  // the id is exactly "water"
};

struct SimBondRule {
  float break_force = 0.0f;
  bool has_maximum_temperature = false;
  float maximum_temperature = 0.0f;
  float capture_margin = 0.0f;
  bool disables_repulsion = false;
  bool disable_side1 = false;  // the particle of the `first` side stops repelling
  bool disable_side2 = false;
  std::vector<uint8_t> in_first;   // per kind: listed on the rule's first side
  std::vector<uint8_t> in_second;  // per kind: listed on the rule's second side
};

struct KindPairAttraction {
  bool present = false;
  float strength = 0.0f;
  float distance = 0.0f;
};

struct KindTable {
  std::vector<KindPhysics> kinds;
  std::vector<SimBondRule> bond_rules;
  std::vector<int32_t> bond_rule_pairs;           // n * n, -1 when no rule pairs them
  std::vector<KindPairAttraction> attraction_pairs;  // n * n, symmetric
  float max_fluid_distance = 0.0f;
  float max_gas_distance = 0.0f;
  float max_bond_distance = 0.0f;
  float max_attraction_distance = 0.0f;
  float max_reaction_distance = 1.0f;
  std::size_t reaction_count = 0;
  std::unordered_map<std::string_view, uint32_t> index_of;
};

// The table of the loaded particle registry (built on first use, lives for the process).
const KindTable& registry_kind_table();

// Index of a kind; an id the table lacks stops the program with the registry's message.
uint32_t kind_index(const KindTable& t, std::string_view id);

// For hand-built tables: sizes the pair tables, fills the id index and the distance maxima
// from `kinds` and `bond_rules` (attractions set with `set_attraction` afterwards count).
void finish_kind_table(KindTable& t);
void set_attraction(KindTable& t, uint32_t a, uint32_t b, float strength, float distance);
// Adds a rule pairing every kind of `first` with every kind of `second` where no earlier
// rule does.
void add_bond_rule(KindTable& t, SimBondRule rule, std::vector<uint32_t> first,
                   std::vector<uint32_t> second);

inline const SimBondRule* bond_rule(const KindTable& t, uint32_t a, uint32_t b) {
  int32_t r = t.bond_rule_pairs[static_cast<std::size_t>(a) * t.kinds.size() + b];
  return r < 0 ? nullptr : &t.bond_rules[static_cast<std::size_t>(r)];
}
inline const KindPairAttraction& attraction_pair(const KindTable& t, uint32_t a, uint32_t b) {
  return t.attraction_pairs[static_cast<std::size_t>(a) * t.kinds.size() + b];
}
inline bool is_liquid(const KindPhysics& k) { return k.fluid && !k.gas; }

// How far past its phase thresholds (or past room temperature) a kind is, in [0, 0.33).
float transition_proximity(const KindPhysics& k, float temperature);

}  // namespace sorvane
