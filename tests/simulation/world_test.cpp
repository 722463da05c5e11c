// The World's random source, construction, emptying and spawn helpers.
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "simulation/random_source.h"
#include "simulation/world.h"
#include "test_kinds.h"

namespace sorvane {
namespace {

using test::particle;

// A draw advances the state first and then divides its upper 24 bits by 2^24 - 1: 0x46542305 >> 8
// is 0x465423 = 4609059. A changed step or divisor would give other worlds from the same start.
TEST(RandomSource, FirstDrawFromStartUpIsFixed) {
  uint32_t state = RNG_START;
  float u = rng_unit(state);
  EXPECT_EQ(state, 0x46542305u);
  EXPECT_EQ(u, 4609059.0f / 16777215.0f);
  // The unit value reaches exactly 1 when the upper 24 bits are all ones.
  uint32_t top = 0;
  while (rng_step(top) >> 8 != 0xFFFFFFu) ++top;
  // The search stops at the state before the step, since rng_unit takes that step itself. Code
  // that scales a draw into an index must allow for the value 1.
  EXPECT_EQ(rng_unit(top), 1.0f);
}

TEST(World, FreshWorldHasStartValues) {
  World w = make_world(test::test_kinds());
  EXPECT_TRUE(w.particles.empty());
  EXPECT_TRUE(w.bonds.empty());
  EXPECT_EQ(w.rng, 0xCAFEBABEu);
  for (double ms : w.force_stage_ms) EXPECT_EQ(ms, 0.0);
  // Only capacity is reserved, the lists themselves are empty. A vector may reserve more than it
  // was asked for, hence the lower bound.
  EXPECT_GE(w.particles.capacity(), PARTICLE_CAPACITY);
  EXPECT_GE(w.bonds.capacity(), BOND_CAPACITY);
  EXPECT_EQ(w.gravity_tree.opening_angle, 0.62f);
  EXPECT_EQ(w.advanced.bond_iterations, 8);
  EXPECT_EQ(w.liquid_fidelity, 5);
  EXPECT_TRUE(w.gpu_fluid_forces);
  // The scratch has one member list for each kind in the table, ready before the first step.
  EXPECT_EQ(w.reaction_scratch.kind_members.size(), test::test_kinds().kinds.size());
}

// Each field gets a value that differs from a fresh world's, so a clear that rebuilt the world
// would fail. Particles, bonds, lightning and the thermal cache go; the random state, the pause,
// the gravity and the ray paths stay.
TEST(World, ClearKeepsRandomStateSettingsAndDisplayedRays) {
  World w = make_world(test::test_kinds());
  w.particles.push_back(particle(test::WATER, 0, 0));
  w.bonds.push_back({0, 0, 0});
  w.rng = 1234;
  w.paused = true;
  w.gravity_strength = 3.0f;
  w.ray_paths.push_back(RayPath{});
  w.lightning.push_back(LightningBolt{});
  w.thermal_cache.push_back({1, 1});
  clear(w);
  EXPECT_TRUE(w.particles.empty());
  EXPECT_TRUE(w.bonds.empty());
  EXPECT_EQ(w.rng, 1234u);
  EXPECT_TRUE(w.paused);
  EXPECT_EQ(w.gravity_strength, 3.0f);
  EXPECT_EQ(w.ray_paths.size(), 1u);
  EXPECT_TRUE(w.lightning.empty());
  EXPECT_TRUE(w.thermal_cache.empty());
}

// The random state shows whether a draw was made. Stone must leave it alone, since an extra draw
// would shift every later random number.
TEST(World, SpinAngleDrawsOnlyForTumblingAndPolarKinds) {
  const KindTable& t = test::test_kinds();
  uint32_t rng = RNG_START;
  EXPECT_EQ(initial_spin_angle(t, "stone", rng), 0.0f);
  EXPECT_EQ(rng, RNG_START);
  float microbe = initial_spin_angle(t, "microbe", rng);
  EXPECT_EQ(rng, 0x46542305u);
  // One draw covers a full turn in radians: 0.2747 * 6.2831855 is about 1.73.
  EXPECT_EQ(microbe, 4609059.0f / 16777215.0f * 6.2831855f);
  initial_spin_angle(t, "polar", rng);
  // The state is now two steps from the start, so the polar kind drew exactly once.
  EXPECT_EQ(rng, rng_step(0x46542305u));
}

TEST(World, KindIndicesFollowEveryParticlesKindWhenKindsAlternate) {
  // Kinds that change from particle to particle, named through the table's own strings and
  // through copies of the same text elsewhere in memory, on one thread and on the pool: a
  // remembered answer must never be given to another string.
  const KindTable& table = test::test_kinds();
  // The particles hold views into these strings. The list is therefore filled before the first
  // view is taken, because growing it would move the strings, and it outlives the worlds.
  std::vector<std::string> copies;
  for (const KindPhysics& k : table.kinds) copies.emplace_back(k.id);
  for (std::size_t n : {std::size_t{300}, std::size_t{6000}}) {
    SCOPED_TRACE(n);
    World w = make_world(table);
    for (std::size_t i = 0; i < n; ++i) {
      // Neighbouring particles step by 7 through the table, and by 8 after every fifth one, so the
      // sequence is not one plain cycle.
      const std::size_t k = (i * 7 + i / 5) % table.kinds.size();
      Particle p;
      // Every third particle names its kind through the copy, so equal text arrives at two
      // addresses.
      p.kind = (i % 3 == 0) ? std::string_view(copies[k]) : table.kinds[k].id;
      w.particles.push_back(p);
    }
    refresh_kind_indices(w);
    ASSERT_EQ(w.particle_kind_indices.size(), n);
    for (std::size_t i = 0; i < n; ++i) {
      // Comparing the text rather than the address accepts both sources of the name.
      ASSERT_EQ(table.kinds[w.particle_kind_indices[i]].id, w.particles[i].kind) << i;
    }
  }
}

TEST(World, KindIndicesNoteGasAndOtherKindsAndAreKeptOnlyWhileHeld) {
  // Whether gas and other kinds are present, and polar, Brownian, solid or granular ones, on
  // one thread and on the pool, with the one particle of the rarer sort anywhere in the list.
  const KindTable& table = test::test_kinds();
  // The flags describe the whole list, so one odd particle at the front, in the middle or at the
  // end must be enough to set them. The last three default to false, and a row names them only
  // where one is true.
  struct Case {
    std::size_t n;
    std::size_t odd_one;  // index of the particle of the other sort (n: none)
    std::string_view most;
    std::string_view odd;
    bool gas;
    bool other;
    bool polar = false;
    bool brownian = false;
    bool solid_or_granular = false;
  };
  const Case cases[] = {
      {0, 0, "stone", "stone", false, false},
      {5, 5, "stone", "stone", false, true, false, false, true},
      {5, 5, "vapor", "vapor", true, false},
      {6000, 5999, "stone", "vapor", true, true, false, false, true},
      {6000, 0, "vapor", "sand", true, true, false, false, true},
      {6000, 3000, "vapor", "vapor", true, false},
      {6000, 4321, "water", "polar", false, true, true, false, false},
      {6000, 0, "dust", "water", false, true, false, true, false},
      {6000, 5999, "water", "dust", false, true, false, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.n << " " << c.most << " " << c.odd_one);
    World w = make_world(table);
    for (std::size_t i = 0; i < c.n; ++i) {
      Particle p;
      // The name is taken from the table, so the view stays valid however the row was written.
      p.kind = table.kinds[kind_index(table, i == c.odd_one ? c.odd : c.most)].id;
      w.particles.push_back(p);
    }
    // Every flag starts as the opposite of what is expected. A refresh that left one untouched
    // would fail, also for the empty list, where all must become false.
    w.kinds_with_gas = !c.gas;
    w.kinds_without_gas = !c.other;
    w.kinds_polar = !c.polar;
    w.kinds_brownian = !c.brownian;
    w.kinds_solid_or_granular = !c.solid_or_granular;
    refresh_kind_indices(w);
    EXPECT_EQ(w.kinds_with_gas, c.gas);
    EXPECT_EQ(w.kinds_without_gas, c.other);
    EXPECT_EQ(w.kinds_polar, c.polar);
    EXPECT_EQ(w.kinds_brownian, c.brownian);
    EXPECT_EQ(w.kinds_solid_or_granular, c.solid_or_granular);
  }

  // Held, a kind change is not looked at; a change in the number of particles or the end
  // of the hold is.
  World w = make_world(table);
  Particle p;
  p.kind = table.kinds[kind_index(table, "stone")].id;
  w.particles.assign(3, p);
  refresh_kind_indices(w);
  const uint32_t stone = w.particle_kind_indices[0];
  w.kind_indices_held = true;
  w.particles[1].kind = table.kinds[kind_index(table, "vapor")].id;
  ensure_kind_indices(w);
  EXPECT_EQ(w.particle_kind_indices[1], stone);
  EXPECT_FALSE(w.kinds_with_gas);
  // The hold still applies, but three indices cannot serve four particles, so the change in number
  // forces a refresh.
  w.particles.push_back(w.particles[1]);
  ensure_kind_indices(w);
  ASSERT_EQ(w.particle_kind_indices.size(), 4u);
  EXPECT_EQ(table.kinds[w.particle_kind_indices[3]].id, "vapor");
  w.particles.pop_back();
  w.kind_indices_held = false;
  ensure_kind_indices(w);
  ASSERT_EQ(w.particle_kind_indices.size(), 3u);
  EXPECT_EQ(table.kinds[w.particle_kind_indices[1]].id, "vapor");
  EXPECT_TRUE(w.kinds_with_gas);
}

TEST(World, UnknownKindStopsWithTheRegistryMessage) {
  uint32_t rng = RNG_START;
  // The call runs in a child process whose error output is matched against the text, so the stop
  // does not end the test program.
  EXPECT_DEATH(initial_spin_angle(test::test_kinds(), "unobtainium", rng),
               "particle kind `unobtainium` is not in the loaded registry");
}

TEST(World, PatternFillsTheSmokeTestLattice) {
  std::vector<Particle> ps;
  const std::string_view kinds[] = {"water", "sand", "stone"};
  // The 3072 particles form 48 rows of 64, spaced 0.55. Index 64 starts row 1, and index 3071 = 47
  // * 64 + 63 ends row 47, at x = -17.6 + 63 * 0.55 = 17.05 and y = -12.65 + 46 * 0.55 = 12.65.
  extend_particles_from_pattern(ps, kinds, 0, 3072);
  ASSERT_EQ(ps.size(), 3072u);
  EXPECT_EQ(ps[0].kind, "water");
  EXPECT_EQ(ps[4].kind, "sand");
  EXPECT_EQ(ps[64].position.x, -17.6f);
  EXPECT_FLOAT_EQ(ps[64].position.y, -12.65f);
  EXPECT_FLOAT_EQ(ps[3071].position.x, 17.05f);
  EXPECT_FLOAT_EQ(ps[3071].position.y, 12.65f);
  EXPECT_EQ(ps[5].temperature, 20.0f);
}

TEST(World, FinitenessLooksAtPositionVelocityAndTemperatureOnly) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // Despite the name, a true result means that no such particle was found, which also holds for an
  // empty list.
  EXPECT_TRUE(first_non_finite_particle({}));
  Particle p = particle(test::WATER, 0, 0);
  p.charge = nan;
  p.pressure = std::numeric_limits<float>::infinity();
  std::vector<Particle> ps{p};
  EXPECT_TRUE(first_non_finite_particle(ps));
  // The bad value sits in the second particle, so the scan has to go past the first.
  ps.push_back(particle(test::WATER, 0, 0));
  ps.back().velocity.y = nan;
  EXPECT_FALSE(first_non_finite_particle(ps));
  // The velocity is made finite again so that the temperature alone must cause the next failure.
  ps.back().velocity.y = 0;
  ps.back().temperature = -std::numeric_limits<float>::infinity();
  EXPECT_FALSE(first_non_finite_particle(ps));
}

}  // namespace
}  // namespace sorvane
