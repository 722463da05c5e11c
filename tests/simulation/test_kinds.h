// A small kind table for the simulation tests: a few kinds with the shipped materials'
// numbers, plus kinds that isolate one law (a polar kind, a rock that conducts no heat, a
// dust that only jiggles). Random Brownian kicks are left to the dust, so the other laws
// can be checked to the last digit. Tests see exactly the kind data they set, whatever
// the embedded tables hold.
#pragma once

#include <string_view>

#include "simulation/kind_table.h"
#include "simulation/world.h"

namespace sorvane::test {

// Builds the material table that the simulation tests run on and makes particles that refer to it.
// Each kind starts from default physics or a copy of an earlier kind, then the finished list
// receives its pair attractions and bond rules. The enumerators double as indices into that list,
// both for those calls and when a particle looks up its id. One shared, constant table serves
// callers that don't need to change anything.
enum Kind : uint32_t {
  WATER, VAPOR, STONE, SAND, ORGANIC, MICROBE, ZALTRIUM, POLAR, SUGAR, ROCK, DUST, CLUMP
};

// Returns a fresh table by value, so a test can alter its own copy without touching the shared
// one. Fields not assigned for a kind keep their KindPhysics defaults.
inline KindTable make_test_kinds() {
  KindTable t;
  KindPhysics water;
  water.id = "water";
  water.fluid = true;
  water.buoyant = true;
  water.mass = 1.0f;
  water.collision_radius = 0.3f;
  water.temperature_conductance = 15.0f;
  water.repulsion_distance = 0.7084f;
  water.repulsion_strength = 280.0f;
  water.pressure_response = 12.0f;
  water.surface_tension_distance = 1.3552f;
  water.surface_tension_strength = 24.5f;
  water.transition_percent = 0.2f;
  water.transitions = {{false, -20.0f}, {true, 1000.0f}};
  water.is_water = true;
  water.restitution = 0.08f;

  KindPhysics vapor;
  vapor.id = "vapor";
  vapor.fluid = true;
  vapor.gas = true;
  vapor.affected_by_gravity = false;
  vapor.mass = 0.01f;
  vapor.collision_radius = 0.001f;
  vapor.temperature_conductance = 0.4f;
  vapor.repulsion_distance = 2.2f;
  vapor.repulsion_strength = 50.0f;
  // The gas ranges nest inside the repulsion distance of 2.2: near is 0.3 of it (0.66) and mid is
  // half (1.1). Keep near < mid < repulsion when changing one.
  vapor.gas_near_distance = 0.66f;
  vapor.gas_mid_distance = 1.1f;
  vapor.gas_close_strength = 7.0f;
  vapor.gas_mid_strength = 10.0f;
  vapor.gas_exponential_rate = 2.0f;
  vapor.transition_percent = 0.2f;
  vapor.transitions = {{false, 80.0f}};

  KindPhysics stone;
  stone.id = "stone";
  stone.solid_or_granular = true;
  stone.mass = 3.0f;
  stone.collision_radius = 0.44f;
  stone.temperature_conductance = 9.0f;
  stone.max_bonds = 6;
  stone.transition_percent = 0.2f;
  stone.transitions = {{true, 300.0f}};

  KindPhysics sand;
  sand.id = "sand";
  sand.solid_or_granular = true;
  sand.buoyant = true;
  sand.mass = 1.2f;
  sand.collision_radius = 0.4f;
  sand.temperature_conductance = 9.0f;
  sand.transitions = {{true, 1000.0f}};

  // Starts as a copy of water, so later edits to water's repulsion, surface tension or pressure
  // values carry over here. The transitions must be cleared, or organic would inherit water's two.
  KindPhysics organic = water;
  organic.id = "organic";
  organic.is_water = false;
  organic.temperature_conductance = 4.0f;
  organic.collision_radius = 0.2f;
  organic.transitions.clear();
  organic.transition_percent = 0.0f;

  KindPhysics microbe;
  microbe.id = "microbe";
  microbe.solid_or_granular = true;
  microbe.buoyant = true;
  microbe.mass = 1.2f;
  microbe.collision_radius = 0.4f;
  microbe.temperature_conductance = 9.0f;
  microbe.tumbling = true;
  microbe.max_bonds = 1;

  KindPhysics zaltrium;
  zaltrium.id = "zaltrium";
  zaltrium.solid_or_granular = true;
  zaltrium.mass = 4.0f;
  zaltrium.collision_radius = 0.44f;
  zaltrium.temperature_conductance = 10.0f;
  zaltrium.has_target_window = true;
  zaltrium.target_minimum = 110.0f;
  zaltrium.target_maximum = 150.0f;
  zaltrium.target_rate = 0.02f;

  KindPhysics polar;
  polar.id = "polar";
  polar.mass = 1.0f;
  polar.collision_radius = 0.3f;
  polar.end_offset = 0.3f;
  polar.water_distance = 1.0f;
  polar.water_strength = 10.0f;

  KindPhysics sugar;
  sugar.id = "sugar";
  sugar.solid_or_granular = true;
  sugar.buoyant = true;
  sugar.mass = 1.2f;
  sugar.collision_radius = 0.3f;
  sugar.max_bonds = 1;

  // Keeps stone's mass, radius and 300-degree transition; only conduction and bonding are switched
  // off.
  KindPhysics rock = stone;
  rock.id = "rock";
  rock.temperature_conductance = 0.0f;
  rock.max_bonds = 0;

  KindPhysics dust;
  dust.id = "dust";
  dust.mass = 1.0f;
  dust.collision_radius = 0.2f;
  dust.brownian_acceleration = 50.25f;

  // Attracts its own kind like organic matter, without being a fluid.
  KindPhysics clump;
  clump.id = "clump";
  clump.mass = 1.0f;
  clump.collision_radius = 0.2f;

  // The order must match the Kind enum: particle() reads kinds[k], so a swapped or missing entry
  // would silently give particles another material's id.
  t.kinds = {water, vapor, stone, sand, organic, microbe, zaltrium, polar, sugar, rock, dust, clump};
  finish_kind_table(t);
  set_attraction(t, ORGANIC, ORGANIC, 10.0f, 3.0f);
  // The negative strength has the opposite sign to the organic and clump self-attractions, at the
  // same distance of 3.
  set_attraction(t, SUGAR, ORGANIC, -10.0f, 3.0f);
  set_attraction(t, CLUMP, CLUMP, 10.0f, 3.0f);
  SimBondRule stone_rule;
  stone_rule.break_force = 250.0f;
  stone_rule.capture_margin = 0.066f;
  add_bond_rule(t, stone_rule, {STONE}, {STONE});
  SimBondRule microbe_rule;
  microbe_rule.break_force = 100.0f;
  microbe_rule.has_maximum_temperature = true;
  microbe_rule.maximum_temperature = 40.0f;
  microbe_rule.capture_margin = 0.066f;
  microbe_rule.disable_side1 = true;
  add_bond_rule(t, microbe_rule, {MICROBE}, {SUGAR});
  return t;
}

// Built on the first call and reused for the rest of the program; C++ makes this initialization
// thread-safe.
inline const KindTable& test_kinds() {
  static const KindTable t = make_test_kinds();
  return t;
}

// Stores the kind's id from the shared table, not its index. Fields other than kind, position and
// temperature keep their defaults, so callers set things like charge afterwards.
inline Particle particle(Kind k, float x, float y, float temperature = 20.0f) {
  Particle p;
  p.kind = test_kinds().kinds[k].id;
  p.position = {x, y};
  p.temperature = temperature;
  return p;
}

}  // namespace sorvane::test
