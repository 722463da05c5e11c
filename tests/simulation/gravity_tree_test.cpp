// The gravity quadtree: the pair law, the root size, who takes part, both walks.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "simulation/gravity_tree.h"
#include "simulation/particle.h"

namespace sorvane {
namespace {

// Holds particles, their masses and the tree built over them, index for index with the
// accelerations in `acc`. Both walks rebuild the tree first, so a test can add particles and walk
// again without leftovers from an earlier walk.
struct Scene {
  std::vector<Particle> particles;
  std::vector<float> masses;
  GravityTree tree;
  std::vector<Vec2> acc;

  void add(float x, float y, float mass = 1.0f, bool held = false) {
    Particle p;
    p.position = {x, y};
    p.held = held;
    particles.push_back(p);
    masses.push_back(mass);
  }
  void build() {
    // Zeroed before the early return, so particles that take no part, or a scene without a root,
    // read as no pull.
    acc.assign(particles.size(), Vec2{0.0f, 0.0f});
    if (!reset_gravity_root(tree, particles)) return;
    for (std::size_t i = 0; i < particles.size(); ++i) {
      if (gravity_takes_part(particles[i])) insert(tree, 0, i, particles, masses, 0);
    }
  }
  void walk_pairs(float falloff = 2.0f) {
    build();
    if (tree.nodes.empty()) return;
    // The pair walk has two stages: `interact` starts with the root against itself and has no
    // access to `acc`, so its results wait in the tree until `push_down` hands them to the
    // particles.
    interact(tree, 0, 0, gravity_exponent(falloff));
    push_down(tree, 0, {0.0f, 0.0f}, acc);
  }
  void walk_particles(const WorldBounds& b, float falloff = 2.0f) {
    build();
    if (tree.nodes.empty()) return;
    for (std::size_t i = 0; i < particles.size(); ++i) {
      if (gravity_takes_part(particles[i])) {
        acc[i] = force_at(tree, 0, i, particles[i].position, b, gravity_exponent(falloff));
      }
    }
  }
};

TEST(GravityTree, TwoUnitMassesPullEachOtherByTheSoftenedLaw) {
  Scene s;
  s.add(-1.0f, 0.0f);
  s.add(1.0f, 0.0f);
  s.walk_pairs();
  // Distance 2 gives 4 + 0.1444 under the power: 6.2 / 8.437 = 0.7349.
  const float expected = 3.1f * 2.0f / std::pow(4.1444f, 1.5f);
  EXPECT_NEAR(expected, 0.7349f, 1e-4f);
  EXPECT_NEAR(s.acc[0].x, expected, 1e-6f);
  EXPECT_NEAR(s.acc[1].x, -expected, 1e-6f);
  EXPECT_EQ(s.acc[0].y, 0.0f);
  // The particle-wise walk agrees.
  WorldBounds wall;
  s.walk_particles(wall);
  EXPECT_NEAR(s.acc[0].x, expected, 1e-6f);
}

TEST(GravityTree, FalloffIsClampedBeforeItBecomesTheExponent) {
  // The exponent applies to the squared distance, hence (falloff + 1) / 2: 0.1 is raised to 0.5
  // and gives 0.75, 5 is lowered to 3 and gives 2.
  EXPECT_EQ(gravity_exponent(0.1f), 0.75f);
  EXPECT_EQ(gravity_exponent(5.0f), 2.0f);
  EXPECT_EQ(gravity_exponent(2.0f), 1.5f);
}

TEST(GravityTree, RootIsAPowerOfTwoCoveringTheParticles) {
  Scene s;
  s.add(3.0f, -12.0f);
  s.build();
  EXPECT_EQ(s.tree.nodes[0].half_size, 16.0f);
  // 30 still fits a half size of 32 but 30.5 does not: the root keeps some room beyond the
  // outermost coordinate.
  s.add(30.0f, 0.0f);
  s.build();
  EXPECT_EQ(s.tree.nodes[0].half_size, 32.0f);
  s.add(0.0f, -30.5f);
  s.build();
  EXPECT_EQ(s.tree.nodes[0].half_size, 64.0f);
}

TEST(GravityTree, HeldAndNonFiniteParticlesNeitherPullNorReceive) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  Scene s;
  s.add(-1.0f, 0.0f);
  s.add(1.0f, 0.0f);
  // Placed off the x axis, so that any pull from it would show in the y component checked below.
  s.add(0.0f, 1.0f, 50.0f, /*held=*/true);
  s.add(nan, 0.0f, 50.0f);
  s.add(std::numeric_limits<float>::infinity(), 0.0f, 50.0f);
  s.walk_pairs();
  const float expected = 3.1f * 2.0f / std::pow(4.1444f, 1.5f);
  // A non-finite particle in the tree would make every mass centre above it NaN.
  EXPECT_NEAR(s.acc[0].x, expected, 1e-6f);
  EXPECT_EQ(s.acc[0].y, 0.0f);
  for (std::size_t i = 2; i < 5; ++i) EXPECT_EQ(s.acc[i], (Vec2{0.0f, 0.0f}));
}

TEST(GravityTree, CoincidentParticlesEndInALeafThatNamesNeither) {
  Scene s;
  s.add(1.0f, 1.0f);
  s.add(1.0f, 1.0f);
  s.add(5.0f, 5.0f);
  s.walk_pairs();
  // No subdivision can separate equal positions, so they share a leaf; with no particle named
  // there, the pair walk has nobody to give the third's pull to.
  EXPECT_EQ(s.acc[0], (Vec2{0.0f, 0.0f}));
  EXPECT_EQ(s.acc[1], (Vec2{0.0f, 0.0f}));
  // The third still feels both.
  Vec2 d{-4.0f, -4.0f};
  // Squared distance 4² + 4² = 32; with both masses counted, each component comes to about -4 *
  // 0.0340 = -0.136.
  float q = 32.0f;
  Vec2 expected = d * (2.0f * 3.1f / std::pow(q + 0.1444f, 1.5f));
  EXPECT_NEAR(s.acc[2].x, expected.x, 1e-4f);
  EXPECT_NEAR(s.acc[2].y, expected.y, 1e-4f);
  // Walking per particle, the pair's own leaf exerts nothing, but they feel the third.
  WorldBounds wall;
  s.walk_particles(wall);
  EXPECT_GT(s.acc[0].x, 0.0f);
  EXPECT_EQ(s.acc[0], s.acc[1]);
}

TEST(GravityTree, WraparoundPullsAcrossTheEdge) {
  WorldBounds b;
  b.border_mode = BorderMode::wraparound;  // 32 x 18: period 63.12
  Scene s;
  s.add(31.0f, 0.0f);
  s.add(-31.0f, 0.0f);
  s.walk_particles(b);
  // The nearest image of the left particle lies 1.12 to the right of the right one.
  EXPECT_GT(s.acc[0].x, 0.0f);
  EXPECT_LT(s.acc[1].x, 0.0f);
  const float d = 63.12f - 62.0f;
  // About 2.10 to the right; the direct path over 62 would give only about 0.0008 to the left.
  EXPECT_NEAR(s.acc[0].x, d * 3.1f / std::pow(d * d + 0.1444f, 1.5f), 1e-3f);
}

}  // namespace
}  // namespace sorvane
