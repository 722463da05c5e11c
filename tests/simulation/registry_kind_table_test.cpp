// The kind table flattened from the loaded registry answers as the registry does, and a
// World over the shipped materials steps without producing non-finite particles.
#include <gtest/gtest.h>

#include <vector>

#include "particle_data/particle_registry.h"
#include "simulation/bonds.h"
#include "simulation/kind_table.h"
#include "simulation/physics_step.h"
#include "simulation/world.h"
#include "simulation/world_borders.h"

namespace sorvane {
namespace {

// Both sides must number the kinds alike, since one index is used for the table and the registry
// throughout. Floats are compared exactly: the flattened table has to give the very same values,
// not close ones.
TEST(RegistryKindTable, MatchesTheRegistryKindByKind) {
  const ParticleRegistry& reg = particle_registry();
  const KindTable& t = registry_kind_table();
  ASSERT_EQ(t.kinds.size(), reg.kinds.size());
  // The values run from far below to far above ordinary temperatures, with closer steps between
  // -40 and -20.
  const float temperatures[] = {-300.0f, -40.0f, -30.0f, -20.0f, 0.0f,   20.0f,  70.0f,
                                80.0f,   200.0f, 320.0f, 620.0f, 1000.0f, 5000.0f};
  for (uint32_t i = 0; i < t.kinds.size(); ++i) {
    const KindPhysics& k = t.kinds[i];
    EXPECT_EQ(k.id, reg.ids[i]);
    EXPECT_EQ(kind_index(t, k.id), i);
    EXPECT_EQ(is_liquid(k), is_liquid(reg, i));
    EXPECT_EQ(k.mass, mass(reg, i));
    for (float temp : temperatures) {
      EXPECT_EQ(transition_proximity(k, temp), transition_proximity(reg, i, temp))
          << k.id << " at " << temp;
    }
    // Pairs are visited in both orders and with themselves, so a rule stored for only one order
    // would show up. Only the presence of a rule is compared here; the stone and pyrite rule below
    // checks a value.
    for (uint32_t j = 0; j < t.kinds.size(); ++j) {
      EXPECT_EQ(bond_rule(t, i, j) != nullptr, bond_rule(reg, i, j) != nullptr);
      EXPECT_EQ(attraction_pair(t, i, j).present, attraction_pair(reg, i, j) != nullptr);
    }
  }
  EXPECT_EQ(t.max_gas_distance, reg.max_gas_distance);
  EXPECT_EQ(t.max_bond_distance, reg.max_bond_distance);
  EXPECT_EQ(t.max_attraction_distance, reg.max_attraction_distance);
  const SimBondRule* sp = bond_rule(t, kind_index(t, "stone"), kind_index(t, "pyrite"));
  // Stops the test before the pointer is read if the rule is missing.
  ASSERT_NE(sp, nullptr);
  EXPECT_EQ(sp->break_force, 450.0f);
  EXPECT_TRUE(t.kinds[kind_index(t, "microbe")].tumbling);
  EXPECT_TRUE(t.kinds[kind_index(t, "water")].is_water);
}

TEST(RegistryKindTable, SmokePatternStaysFinite) {
  World w = make_world();
  extend_particles_from_pattern(w.particles, particle_registry().ids, 0, 3072);
  WorldBounds bounds;  // 32 x 18, wall
  // Bonds are formed once before the first step, so the stepping starts with bonds in place.
  form_bonds(w, bounds);
  StepInputs in;
  in.particle_gravity_enabled = true;
  in.bottom_heat_enabled = true;
  std::vector<BodyVelocity> bodies(w.particles.size());
  for (int frame = 0; frame < 30; ++frame) {
    step(w, bodies, bounds, in);
    // step is given the velocities and the positions are advanced here, after it. The border pass
    // comes last, so that it acts on the moved positions before the next frame reads them.
    for (Particle& p : w.particles) p.position += p.velocity * in.dt;
    apply_border(w, bounds);
  }
  EXPECT_TRUE(first_non_finite_particle(w.particles));
}

}  // namespace
}  // namespace sorvane
