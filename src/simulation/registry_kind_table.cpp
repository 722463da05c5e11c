// Flattening the loaded particle registry into the step's kind table, once per process.
#include <algorithm>

#include "particle_data/particle_registry.h"
#include "simulation/kind_table.h"
#include "simulation/world.h"

namespace sorvane {

namespace {

// Scans linearly for an exact match; build_from_registry runs it twice per kind for each bond
// rule, so the cost falls on the one build and not on the step.
bool listed(const std::vector<std::string>& ids, std::string_view id) {
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

// Kind i here is kind i of the registry: ids, traits and the per-rule flags are all read or
// written by that same index, so reordering or skipping kinds would break every table that refers
// to them by number.
KindTable build_from_registry(const ParticleRegistry& reg) {
  KindTable t;
  const std::size_t n = reg.kinds.size();
  t.kinds.resize(n);
  for (std::size_t i = 0; i < n; ++i) {
    const ParticleDefinition& d = reg.kinds[i];
    KindPhysics& k = t.kinds[i];
    k.id = reg.ids[i];
    k.fluid = d.behavior.fluid;
    k.gas = d.behavior.gas;
    k.buoyant = d.behavior.buoyant;
    k.solid_or_granular = d.behavior.solid_or_granular;
    k.affected_by_gravity = d.behavior.affected_by_gravity;
    k.restitution = d.behavior.restitution;
    k.mass = d.mass;
    k.collision_radius = d.size.collision_radius;
    k.density_thermal_coefficient = d.density_thermal_coefficient;
    k.temperature_conductance = d.temperature_conductance;
    k.repulsion_distance = d.repulsion.distance;
    k.repulsion_strength = d.repulsion.strength;
    k.pressure_response = d.repulsion.pressure_response;
    k.surface_tension_distance = d.liquid_behavior.surface_tension_distance;
    k.surface_tension_strength = d.liquid_behavior.surface_tension_strength;
    k.brownian_acceleration = d.liquid_behavior.brownian_acceleration;
    k.gas_near_distance = d.gas_behavior.near_distance;
    k.gas_mid_distance = d.gas_behavior.mid_distance;
    k.gas_close_strength = d.gas_behavior.close_strength;
    k.gas_mid_strength = d.gas_behavior.mid_strength;
    k.gas_exponential_rate = d.gas_behavior.exponential_rate;
    k.end_offset = d.polarity.end_offset;
    k.water_distance = d.polarity.water_distance;
    k.water_strength = d.polarity.water_strength;
    const ThermalBehavior& th = d.thermal_behavior;
    // The window counts only when both ends are given. With just a minimum of 300, the flag is
    // false while target_minimum still holds 300 and target_maximum holds 0, so the flag has to be
    // tested before the values are used.
    k.has_target_window = th.target_minimum.has_value() && th.target_maximum.has_value();
    k.target_minimum = th.target_minimum.value_or(0.0f);
    k.target_maximum = th.target_maximum.value_or(0.0f);
    k.target_rate = th.target_rate;
    for (const PhaseTransition& tr : d.phase.transitions) {
      // The direction shrinks to a bool: true for AtOrAbove, false for any other direction.
      k.transitions.push_back({tr.direction == TransitionDirection::AtOrAbove, tr.threshold});
    }
    k.transition_percent = d.phase.transition_percent;
    k.max_bonds = d.bonding.max_bonds;
    k.tumbling = reg.traits[i].tumbling;
    k.life = reg.traits[i].life;
    k.is_water = reg.ids[i] == "water";
  }
  for (const BondRule& r : reg.bond_rules) {
    SimBondRule s;
    s.break_force = r.break_force;
    // A rule without a limit stores 0 as its temperature, which only this flag tells apart from a
    // real limit of 0.
    s.has_maximum_temperature = r.maximum_temperature.has_value();
    s.maximum_temperature = r.maximum_temperature.value_or(0.0f);
    s.capture_margin = r.capture_margin;
    s.disables_repulsion = r.disables_repulsion;
    // Sides are numbered from 1, and other numbers are ignored; a list of 1 and 2 sets both flags.
    for (uint8_t side : r.disable_particle_repulsion) {
      if (side == 1) s.disable_side1 = true;
      if (side == 2) s.disable_side2 = true;
    }
    // One flag per kind replaces the id lists, so membership becomes a lookup by kind index. An id
    // that matches no kind leaves no mark, and a kind listed on both sides is set in both.
    s.in_first.assign(n, 0);
    s.in_second.assign(n, 0);
    for (std::size_t i = 0; i < n; ++i) {
      s.in_first[i] = listed(r.first, reg.ids[i]);
      s.in_second[i] = listed(r.second, reg.ids[i]);
    }
    // Rules keep the registry's order, because bond_rule_pairs below refers to them by position.
    t.bond_rules.push_back(std::move(s));
  }
  // The pair tables are flat, n * n long (9 entries for 3 kinds), and copied place by place, so
  // they keep the registry's layout. A pair without a rule stays at -1, since 0 is a valid rule
  // index.
  t.bond_rule_pairs.assign(n * n, -1);
  t.attraction_pairs.assign(n * n, KindPairAttraction{});
  for (std::size_t i = 0; i < n * n; ++i) {
    if (reg.bond_rule_pairs[i]) t.bond_rule_pairs[i] = static_cast<int32_t>(*reg.bond_rule_pairs[i]);
    if (reg.attraction_pairs[i]) {
      t.attraction_pairs[i] = {true, reg.attraction_pairs[i]->strength,
                               reg.attraction_pairs[i]->distance};
    }
  }
  // emplace keeps the first entry, so a repeated id would map to its lowest index.
  for (uint32_t i = 0; i < n; ++i) t.index_of.emplace(t.kinds[i].id, i);
  t.max_fluid_distance = reg.max_fluid_distance;
  t.max_gas_distance = reg.max_gas_distance;
  t.max_bond_distance = reg.max_bond_distance;
  t.max_attraction_distance = reg.max_attraction_distance;
  t.max_reaction_distance = reg.max_reaction_distance;
  t.reaction_count = reg.reactions.size();
  return t;
}

}  // namespace

// The first call builds the table, and concurrent first callers wait for that one build; later
// changes to the registry would not show here.
const KindTable& registry_kind_table() {
  static const KindTable table = build_from_registry(particle_registry());
  return table;
}

// The argument selects the overload taking a kind table, so this does not call itself.
World make_world() { return make_world(registry_kind_table()); }

}  // namespace sorvane
