/*
 * Checks paint_particles, which places particles on lattice points under a round brush and returns
 * how many it added. The lattice is fixed to the world and not to the brush, which is why repeated
 * and crossing strokes can be compared point by point. Most tests use an infinite world so that
 * edges play no part; finite bounds come in where the edge margin is tested.
 */
#include "app/painting.h"

#include <gtest/gtest.h>

#include <cmath>

#include "simulation/world.h"

namespace sorvane {
namespace {

WorldBounds open_world() {
  WorldBounds b;
  b.infinite = true;
  return b;
}

PaintStroke stroke(std::string_view kind, float x, float y, float brush) {
  PaintStroke s;
  s.kind = kind;
  s.point = {x, y};
  s.brush_radius = brush;
  return s;
}

// Distance to the nearest lattice point: rows 0.76210237 apart, odd rows shifted 0.44.
float lattice_error(Vec2 p) {
  // The row is found first because the column shift depends on it. fmod keeps the sign of its
  // argument, so row -1 would give -1 and miss its shift without fabs. Neighbours in adjacent rows
  // are 0.44 across and 0.762 up, which makes 0.88 apart.
  float j = std::round(p.y / PAINT_ROW_SPACING);
  float o = std::fmod(std::fabs(j), 2.0f) == 1.0f ? 0.44f : 0.0f;
  float i = std::round((p.x - o) / PAINT_SPACING);
  return std::hypot(p.x - (i * PAINT_SPACING + o), p.y - j * PAINT_ROW_SPACING);
}

TEST(Painting, FillsTheDiscOnTheFixedLatticeWithoutOverlap) {
  World w = make_world();
  // The centre lies off the lattice, so points laid out from the brush itself would fail the
  // lattice check.
  const PaintStroke s = stroke("sand", 0.3f, -1.1f, 3.5f);
  const std::size_t added = paint_particles(w, open_world(), s);
  ASSERT_GT(added, 20u);
  bool negative_odd_row = false;
  for (const Particle& p : w.particles) {
    EXPECT_LT(lattice_error(p.position), 1e-5f);
    // Centres stay 0.44 inside the brush rim: at most 3.06 from the brush point here.
    EXPECT_LE(std::hypot(p.position.x - 0.3f, p.position.y + 1.1f), 3.5f - 0.44f + 1e-5f);
    EXPECT_EQ(p.velocity, Vec2(0.0f, 0.0f));
    EXPECT_EQ(p.temperature, 20.0f);
    negative_odd_row = negative_odd_row || std::fabs(p.position.y + PAINT_ROW_SPACING) < 1e-6f;
  }
  // Row -1 is offset like the positive odd rows.
  EXPECT_TRUE(negative_odd_row);
  for (std::size_t a = 0; a < w.particles.size(); ++a) {
    for (std::size_t b = a + 1; b < w.particles.size(); ++b) {
      EXPECT_GT(glm::distance(w.particles[a].position, w.particles[b].position), 0.87f);
    }
  }
}

TEST(Painting, StillBrushPaintsOnceUnlessCtrlIsHeld) {
  World w = make_world();
  PaintStroke s = stroke("water", 0.0f, 0.0f, 2.0f);
  const std::size_t first = paint_particles(w, open_world(), s);
  ASSERT_GT(first, 0u);
  // Every point under the brush is already taken, so the same stroke adds nothing.
  EXPECT_EQ(paint_particles(w, open_world(), s), 0u);
  // A crossing stroke only fills the points the first one left free.
  const std::size_t before = w.particles.size();
  paint_particles(w, open_world(), stroke("water", 1.5f, 0.0f, 2.0f));
  for (std::size_t a = before; a < w.particles.size(); ++a) {
    for (std::size_t b = 0; b < before; ++b) {
      EXPECT_GE(glm::distance(w.particles[a].position, w.particles[b].position), 0.6f - 1e-4f);
    }
  }
  // Ctrl drops the check for occupied points, so the full first count lands again on top of the
  // existing particles.
  s.ctrl_held = true;
  EXPECT_EQ(paint_particles(w, open_world(), s), first);
}

TEST(Painting, SmallestBrushPaintsOneParticle) {
  World w = make_world();
  // A brush of 0.66 less the 0.44 margin reaches 0.22, which covers the lattice point at the
  // origin and no other.
  EXPECT_EQ(paint_particles(w, open_world(), stroke("stone", 0.0f, 0.0f, 0.66f)), 1u);
  EXPECT_EQ(w.particles[0].position, Vec2(0.0f, 0.0f));
  World none = make_world();
  // Here the reach is 0.44 - 0.44 = 0, and the brush point is not on the lattice. The NaN point in
  // the next check must also add nothing.
  EXPECT_EQ(paint_particles(none, open_world(), stroke("stone", 0.1f, 0.1f, 0.44f)), 0u);
  EXPECT_EQ(paint_particles(none, WorldBounds{}, stroke("stone", NAN, 0.0f, 3.5f)), 0u);
}

TEST(Painting, StopsAtTheParticleLimitAfterTheFirstPointInRowOrder) {
  World w = make_world();
  Particle far;
  far.kind = "sand";
  far.position = {500.0f, 500.0f};
  // One place is left. The existing particles are far away, so they block no lattice point and
  // only the limit cuts the stroke short.
  w.particles.assign(MAX_PARTICLES - 1, far);
  ASSERT_EQ(paint_particles(w, open_world(), stroke("sand", 0.0f, 0.0f, 3.0f)), 1u);
  const Vec2 got = w.particles.back().position;
  // Lowest row of the disc, lowest column within it.
  World fresh = make_world();
  // The same stroke without the limit shows the order of filling: its first particle must be the
  // one that took the last place.
  paint_particles(fresh, open_world(), stroke("sand", 0.0f, 0.0f, 3.0f));
  EXPECT_EQ(got, fresh.particles.front().position);
  for (const Particle& p : fresh.particles) {
    EXPECT_GE(p.position.y, got.y);
    if (p.position.y == got.y) {
      EXPECT_GE(p.position.x, got.x);
    }
  }
  // The world is now full, so even free ground takes nothing.
  EXPECT_EQ(paint_particles(w, open_world(), stroke("sand", 10.0f, 0.0f, 3.0f)), 0u);
}

TEST(Painting, KeepsTheEdgeMarginOfFiniteWorlds) {
  struct Case {
    bool circular;
    float x, y;
  };
  // Each brush hangs over an edge. At x = 31 a radius of 4 would reach centres up to 34.56, while
  // the margin allows 31.56.
  const Case cases[] = {{false, 31.0f, 0.0f}, {false, 0.0f, -17.5f}, {true, 17.0f, 3.0f}};
  for (const Case& c : cases) {
    World w = make_world();
    WorldBounds b;  // 32 x 18
    b.circular = c.circular;
    if (c.circular) b.half_width = b.half_height = 18.0f;
    ASSERT_GT(paint_particles(w, b, stroke("sand", c.x, c.y, 4.0f)), 0u);
    for (const Particle& p : w.particles) {
      if (c.circular) {
        EXPECT_LE(std::hypot(p.position.x, p.position.y), 18.0f - 0.44f + 1e-4f);
      } else {
        EXPECT_LE(std::fabs(p.position.x), 32.0f - 0.44f);
        EXPECT_LE(std::fabs(p.position.y), 18.0f - 0.44f);
      }
    }
  }
  // The first case's stroke without edges does go past that line, so it was the bounds that held
  // it back.
  World w = make_world();
  paint_particles(w, open_world(), stroke("sand", 31.0f, 0.0f, 4.0f));
  bool beyond = false;
  for (const Particle& p : w.particles) beyond = beyond || p.position.x > 32.0f - 0.44f;
  EXPECT_TRUE(beyond) << "an infinite canvas has no edge";
}

TEST(Painting, DrawsFromTheRandomSourceOnlyForKindsThatNeedIt) {
  struct Case {
    const char* kind;
    int draws_per_particle;
  };
  // Zaltrium draws its target temperature, microbes their heading, water nothing.
  const Case cases[] = {{"zaltrium", 1}, {"microbe", 1}, {"water", 0}};
  for (const Case& c : cases) {
    World w = make_world();
    const uint32_t start = w.rng;
    const std::size_t n = paint_particles(w, open_world(), stroke(c.kind, 0.0f, 0.0f, 2.5f));
    // Stepping a copy of the generator once per expected draw must end in the same state, so one
    // draw too many or too few shows up. For water the state must not move at all.
    uint32_t expected = start;
    for (std::size_t i = 0; i < n * static_cast<std::size_t>(c.draws_per_particle); ++i) {
      expected = rng_step(expected);
    }
    EXPECT_EQ(w.rng, expected) << c.kind;
  }
  World w = make_world();
  paint_particles(w, open_world(), stroke("zaltrium", 0.0f, 0.0f, 2.5f));
  for (const Particle& p : w.particles) {
    EXPECT_GE(p.zaltrium_target_temperature, 110.0f);
    EXPECT_LE(p.zaltrium_target_temperature, 150.0f);
    EXPECT_EQ(p.theta, 0.0f);
  }
}

}  // namespace
}  // namespace sorvane
