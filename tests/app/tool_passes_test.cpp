// The pointer tools' passes over particles: erasing with bond renumbering and fresh bond
// tables, dragging held particles against the walls, the velocity tools, and the
// temperature and charge tools at their limits.
#include "app/tool_passes.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "simulation/bonds.h"

namespace sorvane {
namespace {

constexpr float NaN = std::numeric_limits<float>::quiet_NaN();
constexpr float Inf = std::numeric_limits<float>::infinity();

Particle stone_at(float x, float y) {
  Particle p;
  p.kind = "stone";
  p.position = {x, y};
  p.temperature = 20.0f;
  return p;
}

// Six stones in a row one unit apart, bonded neighbour to neighbour.
World bonded_row() {
  World w = make_world();
  for (int i = 0; i < 6; ++i) w.particles.push_back(stone_at(static_cast<float>(i), 0.0f));
  for (uint64_t i = 0; i + 1 < 6; ++i) w.bonds.push_back(Bond{i, i + 1, static_cast<uint8_t>(i)});
  rebuild_bond_tables(w);
  return w;
}

TEST(ToolPasses, EraseRenumbersBondsAndRebuildsTheBondTables) {
  struct Case {
    const char* what;
    Vec2 point;
    float radius;
    std::vector<float> kept_x;
    std::vector<Bond> bonds;  // (first, second, settle) after the erase
  };
  const Case cases[] = {
      {"particle 3", {3.0f, 0.0f}, 0.5f, {0, 1, 2, 4, 5}, {{0, 1, 0}, {1, 2, 1}, {3, 4, 4}}},
      {"first two, rim included", {0.5f, 0.0f}, 0.5f, {2, 3, 4, 5}, {{0, 1, 2}, {1, 2, 3}, {2, 3, 4}}},
      {"last", {5.2f, 0.0f}, 0.3f, {0, 1, 2, 3, 4}, {{0, 1, 0}, {1, 2, 1}, {2, 3, 2}, {3, 4, 3}}},
      {"all", {2.5f, 0.0f}, 10.0f, {}, {}},
  };
  for (const Case& c : cases) {
    World w = bonded_row();
    const std::size_t removed = erase_in_brush(w, c.point, c.radius);
    EXPECT_EQ(removed, 6 - c.kept_x.size()) << c.what;
    ASSERT_EQ(w.particles.size(), c.kept_x.size()) << c.what;
    for (std::size_t i = 0; i < c.kept_x.size(); ++i) EXPECT_EQ(w.particles[i].position.x, c.kept_x[i]);
    ASSERT_EQ(w.bonds.size(), c.bonds.size()) << c.what;
    for (std::size_t i = 0; i < c.bonds.size(); ++i) {
      EXPECT_EQ(w.bonds[i].first, c.bonds[i].first) << c.what;
      EXPECT_EQ(w.bonds[i].second, c.bonds[i].second) << c.what;
      EXPECT_EQ(w.bonds[i].settle_steps, c.bonds[i].settle_steps) << c.what;
    }
    // The per-particle tables follow the new numbering: each particle counts its bonds.
    ASSERT_EQ(w.bond_counts.size(), w.particles.size()) << c.what;
    std::vector<uint8_t> expected(w.particles.size(), 0);
    for (const Bond& b : w.bonds) {
      ++expected[b.first];
      ++expected[b.second];
    }
    EXPECT_EQ(w.bond_counts, expected) << c.what;
  }
}

TEST(ToolPasses, EraseTakesNonFinitePositionsAndLeavesAMissedWorldAlone) {
  World w = bonded_row();
  w.particles[4].position.x = NaN;
  EXPECT_EQ(erase_in_brush(w, {-50.0f, 0.0f}, 1.0f), 1u);
  EXPECT_EQ(w.particles.size(), 5u);
  const std::vector<Bond> before = w.bonds;
  EXPECT_EQ(erase_in_brush(w, {-50.0f, 0.0f}, 1.0f), 0u);
  EXPECT_EQ(w.bonds.size(), before.size());
}

TEST(ToolPasses, DragGrabsThenCarriesHeldParticlesAndStopsAtTheWall) {
  WorldBounds box;  // 32 x 18 half sizes, walls
  World w = make_world();
  w.particles = {stone_at(0.0f, 0.0f), stone_at(1.0f, 0.0f), stone_at(10.0f, 0.0f)};
  // First frame: no offset, only grabs what the brush covers.
  EXPECT_TRUE(drag_pass(w, box, {0.0f, 0.0f}, {0.0f, 0.0f}, 1.5f));
  EXPECT_TRUE(w.particles[0].held && w.particles[1].held && !w.particles[2].held);
  EXPECT_EQ(w.particles[1].position.x, 1.0f);
  EXPECT_FALSE(drag_pass(w, box, {0.0f, 0.0f}, {0.0f, 0.0f}, 1.5f)) << "nothing new";
  // One unit right: both held move, including one now outside the brush.
  EXPECT_TRUE(drag_pass(w, box, {1.0f, 0.0f}, {1.0f, 0.0f}, 0.2f));
  EXPECT_EQ(w.particles[0].position.x, 1.0f);
  EXPECT_EQ(w.particles[1].position.x, 2.0f);
  // Far to the right: held particles stop 0.44 inside the wall.
  drag_pass(w, box, {31.0f, 0.0f}, {100.0f, 0.0f}, 0.2f);
  EXPECT_EQ(w.particles[0].position.x, 32.0f - 0.44f);
  EXPECT_EQ(w.particles[2].position.x, 10.0f) << "never held";
}

TEST(ToolPasses, VelocityToolsAtTheirNumbers) {
  // Move: a pointer that moves 1 unit in a 1/60 s frame sets particles at rest in reach
  // to 0.55 x 60 = 33 units per second; one at rest does nothing.
  World w = make_world();
  w.particles = {stone_at(0.0f, 0.0f), stone_at(3.9f, 0.0f), stone_at(4.0f, 0.0f)};
  EXPECT_FALSE(move_pass(w, {0.0f, 0.0f}, pointer_velocity({0.0f, 0.0f}, 1.0f / 60.0f), 3.5f));
  EXPECT_TRUE(move_pass(w, {0.0f, 0.0f}, pointer_velocity({1.0f, 0.0f}, 1.0f / 60.0f), 3.5f));
  EXPECT_NEAR(w.particles[0].velocity.x, 33.0f, 1e-3f);
  EXPECT_NEAR(w.particles[1].velocity.x, 33.0f, 1e-3f) << "reach is the brush plus 0.44";
  EXPECT_EQ(w.particles[2].velocity.x, 0.0f);
  // A frame time that is not a number, or shorter than 1/240 s, counts as 1/240 s.
  EXPECT_FLOAT_EQ(pointer_velocity({1.0f, 0.0f}, NaN).x, 240.0f);
  EXPECT_FLOAT_EQ(pointer_velocity({1.0f, 0.0f}, 0.0f).x, 240.0f);

  // Mix: the centre particle is left alone, the rim one gets the full push 6 dt,
  // turning counter-clockwise (a particle right of the pointer is pushed up).
  w.particles = {stone_at(0.0f, 0.0f), stone_at(2.0f, 0.0f), stone_at(1.0f, 0.0f)};
  EXPECT_TRUE(mix_pass(w, {0.0f, 0.0f}, 0.05f, 2.0f));
  EXPECT_EQ(w.particles[0].velocity, Vec2(0.0f, 0.0f));
  EXPECT_NEAR(w.particles[1].velocity.y, 0.3f, 1e-6f);
  EXPECT_NEAR(w.particles[2].velocity.y, 0.15f, 1e-6f);
  EXPECT_FALSE(mix_pass(w, {0.0f, 0.0f}, Inf, 2.0f));
  EXPECT_FALSE(mix_pass(w, {0.0f, 0.0f}, 0.05f, 0.0f));

  // Orbit: held or inactive particles neither count nor move.
  w.particles = {stone_at(1.0f, 0.0f), stone_at(-1.0f, 0.0f)};
  w.particles[0].held = true;
  w.particles[1].inactive = true;
  EXPECT_FALSE(orbit_pass(w, {0.0f, 0.0f}, 0.05f, 3.0f, 1.0f));
  w.particles[1].inactive = false;
  EXPECT_TRUE(orbit_pass(w, {0.0f, 0.0f}, 0.05f, 3.0f, 1.0f));
  EXPECT_EQ(w.particles[0].velocity, Vec2(0.0f, 0.0f));
  EXPECT_LT(w.particles[1].velocity.y, 0.0f) << "counter-clockwise: left of the pointer goes down";
  EXPECT_LE(std::fabs(w.particles[1].velocity.y), 24.0f);
}

TEST(ToolPasses, HeatCoolAndChargeStayFiniteWithinTheirLimits) {
  struct Case {
    const char* what;
    float start;
    float rate;
    float dt;
    float expected;
  };
  const Case cases[] = {
      {"one heat frame of 0.05 s", 20.0f, HEAT_TOOL_RATE, 0.05f, 24.5f},
      {"cool", 20.0f, -HEAT_TOOL_RATE, 0.05f, 15.5f},
      {"hot end", 99999.0f, HEAT_TOOL_RATE, 0.05f, 100000.0f},
      {"cold end", -99999.0f, -HEAT_TOOL_RATE, 0.05f, -100000.0f},
      {"one frame changes at most 5,000", 0.0f, HEAT_TOOL_RATE, 1000.0f, 5000.0f},
      {"start beyond the limit", 3.0e6f, -HEAT_TOOL_RATE, 0.05f, 100000.0f - 4.5f},
      {"start not a number", NaN, HEAT_TOOL_RATE, 0.05f, 24.5f},
      {"start infinite", -Inf, HEAT_TOOL_RATE, 0.05f, 24.5f},
      {"change not finite keeps the limited start", 3.0e6f, HEAT_TOOL_RATE, Inf, 100000.0f},
      {"change not a number", NaN, HEAT_TOOL_RATE, NaN, 20.0f},
  };
  for (const Case& c : cases) {
    World w = make_world();
    w.particles = {stone_at(0.0f, 0.0f), stone_at(5.0f, 0.0f)};
    w.particles[0].temperature = c.start;
    w.particles[1].temperature = c.start;
    heat_pass(w, {0.0f, 0.0f}, 1.0f, c.rate, c.dt);
    EXPECT_FLOAT_EQ(w.particles[0].temperature, c.expected) << c.what;
    EXPECT_TRUE(std::isnan(c.start) ? std::isnan(w.particles[1].temperature)
                                    : w.particles[1].temperature == c.start)
        << c.what << ": outside the brush";
  }

  World w = make_world();
  w.particles = {stone_at(0.0f, 0.0f), stone_at(5.0f, 0.0f)};
  w.particles[0].charge = 1000.0f;
  charge_pass(w, {0.0f, 0.0f}, 1.0f, 0.5f);
  charge_pass(w, {0.0f, 0.0f}, 1.0f, 0.5f);
  EXPECT_FLOAT_EQ(w.particles[0].charge, 1000.1f) << "no limit";
  EXPECT_EQ(w.particles[1].charge, 0.0f);
  w.particles[0].charge = 0.0f;
  charge_pass(w, {0.0f, 0.0f}, 1.0f, 0.5f);
  EXPECT_FLOAT_EQ(w.particles[0].charge, 0.05f);
}

}  // namespace
}  // namespace sorvane
