/*
 * Runs living_particles_pass on small hand-built worlds and checks how life finds water, pulls it,
 * eats it, stores it and divides. Each test fills a LifeWorld through add, runs one pass of 50 ms
 * and reads the particles back by index. The pass returns true in the cases where particles are
 * eaten or born; a mere change of speed shows in life_velocities_changed instead.
 */
#include "app/living_particles.h"

#include <gtest/gtest.h>

#include <cmath>

#include "simulation/kind_table.h"

namespace sorvane {
namespace {

// Water, and the living kind "life" that eats it.
const KindTable& life_kinds() {
  // Built on the first call and kept until the program ends, so every test shares one table. Water
  // is entry 0 and life entry 1.
  static const KindTable table = [] {
    KindTable t;
    KindPhysics water;
    water.id = "water";
    water.collision_radius = 0.3f;
    water.mass = 1.0f;
    KindPhysics life;
    life.id = "life";
    life.life = true;
    life.collision_radius = 0.4f;
    life.mass = 2.0f;
    life.max_bonds = 6;
    t.kinds = {water, life};
    finish_kind_table(t);
    add_bond_rule(t, SimBondRule{}, {1}, {1});
    return t;
  }();
  return table;
}

struct LifeWorld {
  World w = make_world(life_kinds());
  WorldBounds bounds;  // finite 32 x 18 box, walls

  // Returns the new particle's index, which holds only until a pass removes an earlier particle.
  // Energy is given to life alone; other kinds get 0 whatever is passed.
  std::size_t add(std::string_view kind, Vec2 at, float energy = 10.0f) {
    Particle p;
    p.kind = kind;
    p.position = at;
    p.temperature = 20.0f;
    p.life_energy = kind == "life" ? energy : 0.0f;
    w.particles.push_back(p);
    return w.particles.size() - 1;
  }
};

constexpr float FRAME_MS = 50.0f;

TEST(LivingParticles, FindsWaterWithinReachAndPullsBothTogether) {
  struct Case {
    float distance;
    bool pulled;
  };
  // Both distances exceed the contact distance of 0.3 + 0.4 = 0.7, so nothing is eaten and only
  // the reach, between 2.1 and 2.3, decides.
  for (Case c : {Case{2.1f, true}, Case{2.3f, false}}) {
    LifeWorld t;
    t.add("life", {0.0f, 0.0f});
    t.add("water", {c.distance, 0.0f});
    EXPECT_FALSE(living_particles_pass(t.w, t.bounds, FRAME_MS));
    EXPECT_EQ(t.w.life_velocities_changed, c.pulled);
    if (c.pulled) {
      // Gain 10 / s over 0.05 s towards each other; the living side by the mass ratio 1/2.
      EXPECT_FLOAT_EQ(t.w.particles[1].velocity.x, -0.5f);
      EXPECT_FLOAT_EQ(t.w.particles[0].velocity.x, 0.25f);
    }
    EXPECT_EQ(t.w.particles.size(), 2u);
  }
}

TEST(LivingParticles, EatsTouchingWaterOnceAndStoresIt) {
  LifeWorld t;
  t.add("water", {0.6f, 0.0f});  // touches both; the first in the living list gets it
  t.add("life", {0.0f, 0.0f}, 20.05f);
  t.add("life", {1.2f, 0.0f});
  t.add("water", {-10.0f, 0.0f});
  // One bond ties the water about to be eaten to the distant water, the other joins the two living
  // particles.
  t.w.bonds.push_back({0, 3, 0});
  t.w.bonds.push_back({1, 2, 0});
  EXPECT_TRUE(living_particles_pass(t.w, t.bounds, FRAME_MS));
  ASSERT_EQ(t.w.particles.size(), 3u);
  // Removing entry 0 moves the rest down by one: the distant water from 3 to 2, the living pair
  // from 1 and 2 to 0 and 1. The indices below are the new ones.
  EXPECT_EQ(t.w.particles[2].position.x, -10.0f);
  EXPECT_FLOAT_EQ(t.w.particles[0].life_energy, 19.95f);  // fed, so it does not divide
  EXPECT_EQ(t.w.particles[0].life_storage[4], 1);
  EXPECT_EQ(t.w.particles[1].life_storage[4], 0);
  // The bond to the eaten particle is gone, the other renumbered.
  ASSERT_EQ(t.w.bonds.size(), 1u);
  EXPECT_EQ(t.w.bonds[0].first, 0u);
  EXPECT_EQ(t.w.bonds[0].second, 1u);
}

TEST(LivingParticles, SatisfiedOrWaterlessLifeDoesNothing) {
  LifeWorld t;
  std::size_t fed = t.add("life", {0.0f, 0.0f});
  // A filled slot 4 marks the need for water as met. The water at 0.5 is within contact distance,
  // yet it is neither eaten nor pulled.
  t.w.particles[fed].life_storage[4] = 1;
  t.add("water", {0.5f, 0.0f});
  EXPECT_FALSE(living_particles_pass(t.w, t.bounds, FRAME_MS));
  EXPECT_FALSE(t.w.life_velocities_changed);
  EXPECT_EQ(t.w.particles[1].velocity, Vec2(0.0f, 0.0f));

  LifeWorld dry;
  dry.add("life", {0.0f, 0.0f});
  EXPECT_FALSE(living_particles_pass(dry.w, dry.bounds, FRAME_MS));
}

TEST(LivingParticles, DivisionSplitsEnergyAndStorage) {
  LifeWorld t;
  std::size_t p = t.add("life", {0.0f, 0.0f}, 25.0f);
  t.w.particles[p].life_storage = {3, 0, 0, 0, 1, 5};
  t.w.particles[p].temperature = 31.0f;
  t.w.particles[p].life_membrane_integrity = 0.7f;
  EXPECT_TRUE(living_particles_pass(t.w, t.bounds, FRAME_MS));
  ASSERT_EQ(t.w.particles.size(), 2u);
  const Particle& parent = t.w.particles[0];
  const Particle& child = t.w.particles[1];
  EXPECT_EQ(parent.life_energy, 10.0f);
  EXPECT_EQ(child.life_energy, 10.0f);
  // Each slot is halved and the parent keeps the odd unit: 3 becomes 2 and 1, 5 becomes 3 and 2,
  // and a single unit stays with the parent.
  EXPECT_EQ(parent.life_storage, (std::array<uint8_t, 6>{2, 0, 0, 0, 1, 3}));
  EXPECT_EQ(child.life_storage, (std::array<uint8_t, 6>{1, 0, 0, 0, 0, 2}));
  EXPECT_EQ(child.kind, "life");
  EXPECT_EQ(child.temperature, 31.0f);
  EXPECT_EQ(child.life_membrane_integrity, 0.7f);
  // The direction is random, so only the distance is checked. At 0.9 the two radii of 0.4 leave a
  // gap of 0.1.
  EXPECT_NEAR(glm::distance(child.position, parent.position), 0.9f, 1e-5f);
}

TEST(LivingParticles, NoDivisionAtTheParticleLimit) {
  LifeWorld t;
  t.add("life", {0.0f, 0.0f}, 25.0f);
  Particle filler;
  filler.kind = "water";
  filler.position = {-30.0f, -15.0f};
  // The filler brings the world exactly to capacity and lies far out of reach, so the missing room
  // is what stops a parent with enough energy from dividing.
  t.w.particles.resize(PARTICLE_CAPACITY, filler);
  EXPECT_FALSE(living_particles_pass(t.w, t.bounds, FRAME_MS));
  EXPECT_EQ(t.w.particles.size(), PARTICLE_CAPACITY);
}

TEST(LivingParticles, ChildStaysInsideTheWorld) {
  // Parents at the edge: whatever angle the child is drawn at, it must stay in the world,
  // by the parent's radius, also in the corners of a round canvas' bounding box.
  WorldBounds round;
  round.half_width = round.half_height = 13.5f;
  round.circular = true;
  WorldBounds box;
  for (int seed = 0; seed < 16; ++seed) {
    for (const WorldBounds& b : {round, box}) {
      LifeWorld t;
      t.bounds = b;
      t.w.rng = 977u * static_cast<uint32_t>(seed) + 1u;
      // The round parent is 13.15 from the centre. A child placed straight outwards would be at
      // 14.05, past the limit of 13.1, although each coordinate is only about 9.94, so limiting x
      // and y separately would not catch it. The box parent sits right on both limits, 31.6 and
      // 17.6.
      const Vec2 at = b.circular ? Vec2{9.3f, 9.3f} : Vec2{31.6f, 17.6f};
      t.add("life", at, 25.0f);
      ASSERT_TRUE(living_particles_pass(t.w, t.bounds, FRAME_MS));
      const Vec2 c = t.w.particles[1].position;
      if (b.circular) {
        EXPECT_LE(std::hypot(c.x, c.y), 13.5f - 0.4f + 1e-4f) << seed;
      } else {
        EXPECT_LE(std::fabs(c.x), 32.0f - 0.4f);
        EXPECT_LE(std::fabs(c.y), 18.0f - 0.4f);
      }
    }
  }
  WorldBounds narrow;
  // Here the margin of 0.4 is wider than the half width of 0.2, so the limits for x would cross
  // over. The child goes to the middle in x and keeps its y.
  narrow.half_width = 0.2f;
  EXPECT_EQ(clamp_child_position(narrow, {5.0f, 1.0f}, 0.4f), Vec2(0.0f, 1.0f));
}

}  // namespace
}  // namespace sorvane
