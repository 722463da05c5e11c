// Collision heat: the heat law, the once-per-contact rule, wall impacts, the strength scale
// and caps, and pooled chunks giving the same bits as serial ones.
#include <gtest/gtest.h>

#include <tbb/global_control.h>

#include <cmath>
#include <cstring>

#include "simulation/collision_heat.h"
#include "simulation/temperature_rules.h"
#include "test_kinds.h"

namespace sorvane {
namespace {

using test::particle;

const WorldBounds WALLED{10.0f, 10.0f, BorderMode::wall, false, false};
const WorldBounds OPEN{10.0f, 10.0f, BorderMode::wall, true, false};
constexpr float DT = 1.0f / 60.0f;

// Stone with mass 1 and restitution 0, so one impact at closing speed 10 gives the
// textbook 0.0025 per side.
const KindTable& plain_kinds() {
  static const KindTable t = [] {
    KindTable k = test::make_test_kinds();
    k.kinds[test::STONE].mass = 1.0f;
    k.kinds[test::STONE].restitution = 0.0f;
    finish_kind_table(k);
    return k;
  }();
  return t;
}

// Before and after body arrays, walls first.
struct Bodies {
  std::vector<BodyPose> poses_before, poses_after;
  std::vector<BodyVelocity> velocities_before, velocities_after;
  explicit Bodies(std::size_t particles)
      : poses_before(particles + 4), poses_after(particles + 4),
        velocities_before(particles + 4), velocities_after(particles + 4) {}
  void set(std::size_t i, Vec2 p0, Vec2 p1, Vec2 v0, Vec2 v1) {
    poses_before[i + 4].position = p0;
    poses_after[i + 4].position = p1;
    velocities_before[i + 4].linear = v0;
    velocities_after[i + 4].linear = v1;
  }
  CollisionBodies view() const {
    return {poses_before, velocities_before, poses_after, velocities_after};
  }
};

// Two stones at distance 1 closing at 10 that end up touching.
Bodies head_on() {
  Bodies b(2);
  b.set(0, {-0.5f, 0}, {-0.44f, 0}, {5, 0}, {0, 0});
  b.set(1, {0.5f, 0}, {0.44f, 0}, {-5, 0}, {0, 0});
  return b;
}

World two_stones(const KindTable& kinds) {
  World w = make_world(kinds);
  w.particles = {particle(test::STONE, -0.44f, 0), particle(test::STONE, 0.44f, 0)};
  return w;
}

TEST(CollisionHeat, HeadOnImpactHeatsBothSidesByTheReducedMassLaw) {
  struct Case {
    float strength;
    float heat;
  };
  for (Case c : {Case{1.0f, 0.0025f}, Case{4.0f, 0.01f}, Case{20.0f, 0.025f},
                 Case{NAN, 0.0f}, Case{0.0f, 0.0f}}) {
    SCOPED_TRACE(c.strength);
    World w = two_stones(plain_kinds());
    w.collision_heat_strength = c.strength;
    apply_collision_heat(w, head_on().view(), DT, OPEN);
    EXPECT_FLOAT_EQ(w.particles[0].temperature, 20.0f + c.heat);
    EXPECT_FLOAT_EQ(w.particles[1].temperature, 20.0f + c.heat);
  }
  EXPECT_EQ(impact_heat_term(1, 1, 1, 1, 10), 0.0f);  // perfectly elastic: nothing lost
  EXPECT_EQ(impact_heat_term(1, 1, 0, 0, 10000), 250.0f);  // one term is capped
}

TEST(CollisionHeat, PairHeatsOnceWhileTouchingAndAgainAfterSeparating) {
  World w = two_stones(plain_kinds());
  apply_collision_heat(w, head_on().view(), DT, OPEN);
  EXPECT_FLOAT_EQ(w.particles[0].temperature, 20.0025f);
  ASSERT_EQ(w.contact_pairs.pairs.size(), 1u);

  // Still pressed together with the same speeds: already touching, no heat.
  apply_collision_heat(w, head_on().view(), DT, OPEN);
  EXPECT_FLOAT_EQ(w.particles[0].temperature, 20.0025f);

  // Apart and at rest, then striking again.
  Bodies apart(2);
  apart.set(0, {-3, 0}, {-3, 0}, {0, 0}, {0, 0});
  apart.set(1, {3, 0}, {3, 0}, {0, 0}, {0, 0});
  apply_collision_heat(w, apart.view(), DT, OPEN);
  EXPECT_TRUE(w.contact_pairs.pairs.empty());
  apply_collision_heat(w, head_on().view(), DT, OPEN);
  EXPECT_FLOAT_EQ(w.particles[0].temperature, 20.005f);
}

TEST(CollisionHeat, SkipsGasPairsDeepOverlapsAndHeldParticles) {
  {
    World w = make_world(plain_kinds());
    w.particles = {particle(test::VAPOR, -0.44f, 0), particle(test::VAPOR, 0.44f, 0)};
    apply_collision_heat(w, head_on().view(), DT, OPEN);
    EXPECT_EQ(w.particles[0].temperature, 20.0f);
    EXPECT_TRUE(w.contact_pairs.pairs.empty());
  }
  {
    World w = two_stones(plain_kinds());
    Bodies b(2);  // 0.5 apart before the step: deeper than a quarter of the radius sum
    b.set(0, {-0.25f, 0}, {-0.44f, 0}, {5, 0}, {0, 0});
    b.set(1, {0.25f, 0}, {0.44f, 0}, {-5, 0}, {0, 0});
    apply_collision_heat(w, b.view(), DT, OPEN);
    EXPECT_EQ(w.particles[0].temperature, 20.0f);
    EXPECT_EQ(w.contact_pairs.pairs.size(), 1u);  // still recorded as touching
  }
  {
    World w = two_stones(plain_kinds());
    w.particles[1].held = true;
    apply_collision_heat(w, head_on().view(), DT, OPEN);
    EXPECT_EQ(w.particles[0].temperature, 20.0f);
    EXPECT_EQ(w.particles[1].temperature, 20.0f);
  }
}

TEST(CollisionHeat, FastPairThatMetDuringTheSubstepHeatsWithoutTouchingAfterIt) {
  // The solver already pushed them apart again; closing at 60 they met within 1/60 s.
  World w = make_world(plain_kinds());
  w.particles = {particle(test::STONE, -1.2f, 0), particle(test::STONE, 1.2f, 0)};
  Bodies b(2);
  b.set(0, {-0.9f, 0}, {-1.2f, 0}, {30, 0}, {-30, 0});
  b.set(1, {0.9f, 0}, {1.2f, 0}, {-30, 0}, {30, 0});
  apply_collision_heat(w, b.view(), DT, OPEN);
  EXPECT_FLOAT_EQ(w.particles[0].temperature, 20.0f + impact_heat_term(1, 1, 0, 0, 60));
  EXPECT_TRUE(w.contact_pairs.pairs.empty());
}

TEST(CollisionHeat, WallImpactHeatsOnceAndIsRemembered) {
  World w = make_world(plain_kinds());
  w.particles = {particle(test::STONE, 9.5f, 0), particle(test::STONE, -5, 0)};
  Bodies b(2);
  b.set(0, {9.4f, 0}, {9.5f, 0}, {5, 0}, {-1, 0});
  b.set(1, {-5, 0}, {-5, 0}, {0, 0}, {0, 0});
  apply_collision_heat(w, b.view(), DT, WALLED);
  const float expected = impact_heat_term(1.0f, 1e9f, 0.0f, 0.25f, 5.0f);
  EXPECT_NEAR(expected, 0.98437f * 25.0f * 0.0002f * 0.5f, 1e-6f);
  EXPECT_FLOAT_EQ(w.particles[0].temperature, 20.0f + expected);
  ASSERT_EQ(w.contact_pairs.pairs.size(), 1u);
  EXPECT_EQ(w.contact_pairs.pairs[0].higher, WALL_PARTNER);

  apply_collision_heat(w, b.view(), DT, WALLED);
  EXPECT_FLOAT_EQ(w.particles[0].temperature, 20.0f + expected);
  // Without walls the same motion heats nothing.
  World open = make_world(plain_kinds());
  open.particles = w.particles;
  open.particles[0].temperature = 20.0f;
  apply_collision_heat(open, b.view(), DT, OPEN);
  EXPECT_EQ(open.particles[0].temperature, 20.0f);

  // Gas alone looks for no pairs, yet still strikes the walls.
  World gas = make_world(plain_kinds());
  gas.particles = {particle(test::VAPOR, 9.5f, 0), particle(test::VAPOR, -5, 0)};
  apply_collision_heat(gas, b.view(), DT, WALLED);
  const KindPhysics& vapor = plain_kinds().kinds[test::VAPOR];
  EXPECT_FLOAT_EQ(gas.particles[0].temperature,
                  20.0f + impact_heat_term(vapor.mass, 1e9f, vapor.restitution, 0.25f, 5.0f));
  EXPECT_EQ(gas.particles[1].temperature, 20.0f);
  ASSERT_EQ(gas.contact_pairs.pairs.size(), 1u);
  EXPECT_EQ(gas.contact_pairs.pairs[0], (ParticlePair{0, WALL_PARTNER}));
}

TEST(CollisionHeat, WallLeavesOutHeldParticlesAndThoseWithoutFiniteMotion) {
  // The bounce above, by a particle that takes no part: no heat, no wall contact.
  const float nan = std::nanf("");
  struct Case {
    const char* name;
    bool held;
    Vec2 before;
    Vec2 velocity_after;
  };
  const Case cases[] = {{"held", true, {9.4f, 0}, {-1, 0}},
                        {"position before not finite", false, {nan, 0}, {-1, 0}},
                        {"velocity after not finite", false, {9.4f, 0}, {-1, nan}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    World w = make_world(plain_kinds());
    w.particles = {particle(test::STONE, 9.5f, 0), particle(test::STONE, -5, 0)};
    w.particles[0].held = c.held;
    Bodies b(2);
    b.set(0, c.before, {9.5f, 0}, {5, 0}, c.velocity_after);
    b.set(1, {-5, 0}, {-5, 0}, {0, 0}, {0, 0});
    apply_collision_heat(w, b.view(), DT, WALLED);
    EXPECT_EQ(w.particles[0].temperature, 20.0f);
    EXPECT_TRUE(w.contact_pairs.pairs.empty());
  }
}

TEST(CollisionHeat, CoversOnlyParticlesThatHaveBodies) {
  World w = make_world(plain_kinds());
  // The third particle has no body yet (appended since the last rigid-body sync).
  w.particles = {particle(test::STONE, -0.44f, 0), particle(test::STONE, 0.44f, 0),
                 particle(test::STONE, 0.0f, 0.8f)};
  apply_collision_heat(w, head_on().view(), DT, OPEN);
  EXPECT_EQ(w.collision_samples.size(), 2u);
  EXPECT_EQ(w.collision_heats.size(), 2u);
  EXPECT_FLOAT_EQ(w.particles[0].temperature, 20.0025f);
  EXPECT_EQ(w.particles[2].temperature, 20.0f);

  // Fewer than two covered particles: only the pair sets are emptied.
  Bodies one(1);
  apply_collision_heat(w, one.view(), DT, OPEN);
  EXPECT_TRUE(w.contact_pairs.pairs.empty());
}

// Every temperature comes out sanitised: heated, without a body, or with nothing to heat.
TEST(CollisionHeat, EveryTemperatureComesOutSanitised) {
  for (float strength : {1.0f, 0.0f}) {
    SCOPED_TRACE(strength);
    World w = make_world(plain_kinds());
    w.collision_heat_strength = strength;
    w.particles = {particle(test::STONE, -0.44f, 0), particle(test::STONE, 0.44f, 0),
                   particle(test::STONE, 0.0f, 0.8f)};
    w.particles[0].temperature = std::nanf("");
    w.particles[1].temperature = 1e9f;
    w.particles[2].temperature = -INFINITY;  // no body
    apply_collision_heat(w, head_on().view(), DT, OPEN);
    EXPECT_FLOAT_EQ(w.particles[0].temperature, strength > 0.0f ? 20.0025f : 20.0f);
    EXPECT_EQ(w.particles[1].temperature, TEMPERATURE_LIMIT);
    EXPECT_EQ(w.particles[2].temperature, 20.0f);
  }
}

// The pair search passes over cells out of reach and tests candidates against a bound
// before the exact law: it must still find every impact and every touching pair that a
// check of all pairs within the neighbouring cells finds. A scatter of four kinds (gas
// among them), a fifth of them fast enough to cross a cell in the substep, some moved far
// by other means, some held and one not finite; walls far away. Heats are compared to rounding, as the order of the
// additions differs.
// 1600 particles of four kinds, gas among them, strewn over 30 x 30 in random motion; some
// held, one not finite.
constexpr std::size_t STREWN = 1600;
World strewn(Bodies& bodies, const KindTable& kinds = test::test_kinds()) {
  const test::Kind kind_cycle[] = {test::STONE, test::SAND, test::WATER, test::VAPOR};
  World w = make_world(kinds);
  uint32_t s = 777;
  auto next = [&s] {
    s = s * 1664525u + 1013904223u;
    return static_cast<float>(s >> 8) / 16777215.0f - 0.5f;
  };
  for (std::size_t i = 0; i < STREWN; ++i) {
    const Vec2 p{30.0f * next(), 30.0f * next()};
    w.particles.push_back(particle(kind_cycle[i % 4], p.x, p.y));
    const float speed = i % 5 == 0 ? 120.0f : 10.0f;
    const Vec2 v{speed * next(), speed * next()};
    // Where it was before the step need not follow its velocity (the solver pushes
    // overlapping bodies apart): some moved far at low speed, some sat still at high speed.
    const float shift = i % 7 == 0 ? 3.0f : 0.05f;
    const Vec2 travel = i % 3 == 0 ? Vec2{0.0f, 0.0f} : v * DT;
    bodies.set(i, p - travel + Vec2{next(), next()} * shift, p, v, Vec2{next(), next()} * 10.0f);
    w.particles[i].held = i % 97 == 0;
  }
  bodies.poses_before[4 + 500].position.x = std::nanf("");
  return w;
}

// The test kinds, and the same with stones of radius 1: two of them reach past the next
// cell, so the search looks two cells out, cell by cell, instead of through the grid's
// table of the 3 x 3 cells around.
const KindTable& large_stone_kinds() {
  static const KindTable t = [] {
    KindTable k = test::make_test_kinds();
    k.kinds[test::STONE].collision_radius = 1.0f;
    finish_kind_table(k);
    return k;
  }();
  return t;
}

TEST(CollisionHeat, FindsEveryImpactAndContactAnAllPairsCheckFinds) {
  struct Case {
    const char* name;
    const KindTable& kinds;
    int reach;  // cells searched around a particle's own
  };
  for (const Case& c : {Case{"test kinds", test::test_kinds(), 1}, Case{"large stones", large_stone_kinds(), 2}}) {
    SCOPED_TRACE(c.name);
    const KindTable& kinds = c.kinds;
    constexpr std::size_t N = STREWN;
    Bodies bodies(N);
    World w = strewn(bodies, kinds);
    const WorldBounds far_walls{1000.0f, 1000.0f, BorderMode::wall, false, false};
    apply_collision_heat(w, bodies.view(), DT, far_walls);
    ASSERT_EQ(w.particles.size(), N);

    auto finite = [](Vec2 v) { return std::isfinite(v.x) && std::isfinite(v.y); };
    std::vector<float> expected(N, 0.0f);
    std::vector<ParticlePair> touching_pairs;
    for (std::size_t t = 0; t < N; ++t) {
      for (std::size_t m = 0; m < N; ++m) {
        const KindPhysics& kt = kinds.kinds[kind_index(kinds, w.particles[t].kind)];
        const KindPhysics& km = kinds.kinds[kind_index(kinds, w.particles[m].kind)];
        const Vec2 at = bodies.poses_after[4 + t].position, am = bodies.poses_after[4 + m].position;
        const Vec2 bt = bodies.poses_before[4 + t].position, bm = bodies.poses_before[4 + m].position;
        const Vec2 vt = bodies.velocities_before[4 + t].linear, vm = bodies.velocities_before[4 + m].linear;
        const Vec2 ut = bodies.velocities_after[4 + t].linear, um = bodies.velocities_after[4 + m].linear;
        if (t == m || w.particles[t].held || w.particles[m].held || (kt.gas && km.gas)) continue;
        if (!finite(bt) || !finite(bm)) continue;
        const CellKey ct = cell_of(at, 1.76f), cm = cell_of(am, 1.76f);
        if (std::abs(ct.x - cm.x) > c.reach || std::abs(ct.y - cm.y) > c.reach) continue;
        const float a = kt.collision_radius + km.collision_radius + 0.0792f;
        const bool touching = length_squared(am - at) <= a * a + 0.0792f * 0.0792f;
        if (t < m && touching) touching_pairs.push_back({static_cast<uint32_t>(t), static_cast<uint32_t>(m)});
        const Vec2 q = bm - bt;
        const float d = std::sqrt(length_squared(q));
        const Vec2 relative = vt - vm;
        if (!(d > 1e-3f) || (!touching && !(d <= DT * std::sqrt(length_squared(relative)) + a))) continue;
        if (d < 0.75f * (kt.collision_radius + km.collision_radius)) continue;
        const float closing = glm::dot(relative, q / d);
        if (!(closing > 0.01f)) continue;
        const float closing_after = glm::dot(ut - um, q / d);
        if (!(touching || closing - closing_after > 0.01f || a >= d - DT * closing)) continue;
        expected[t] += impact_heat_term(kt.mass, km.mass, kt.restitution, km.restitution, closing);
      }
    }
    std::size_t heated = 0;
    for (std::size_t t = 0; t < N; ++t) {
      EXPECT_NEAR(w.collision_heats[t], expected[t], 1e-5f + 1e-5f * expected[t]) << "particle " << t;
      if (expected[t] > 0.0f) ++heated;
    }
    EXPECT_GT(heated, 200u);
    EXPECT_EQ(w.contact_pairs.pairs, touching_pairs);
  }
}

TEST(CollisionHeat, AWrappingCanvasHeatsAsAWalledOneAwayFromItsSeams) {
  // Far from every seam a wrapping canvas meets the same pairs as a walled one, though
  // its search takes another path (nearest images, and every pair met from both of its
  // particles instead of once, with the heats put back in each particle's own order):
  // the same bits.
  Bodies bodies(STREWN);
  World walled = strewn(bodies);
  World wrapping = walled;
  apply_collision_heat(walled, bodies.view(), DT, {1000.0f, 1000.0f, BorderMode::wall, false, false});
  apply_collision_heat(wrapping, bodies.view(), DT, {1000.0f, 1000.0f, BorderMode::wraparound, false, false});
  std::size_t heated = 0;
  for (std::size_t i = 0; i < STREWN; ++i) {
    EXPECT_EQ(std::bit_cast<uint32_t>(walled.collision_heats[i]), std::bit_cast<uint32_t>(wrapping.collision_heats[i]))
        << "particle " << i;
    if (walled.collision_heats[i] > 0.0f) ++heated;
  }
  EXPECT_GT(heated, 200u);
  EXPECT_EQ(walled.contact_pairs.pairs, wrapping.contact_pairs.pairs);
}

// A crowd of 6000 stones in random motion: every chunk's tests and every wall.
// `count` stones in rows of `columns` from (-36, -34) up, 0.9 apart, jittered, each with
// its own motion.
World crowd(Bodies& bodies, std::size_t count = 6000, std::size_t columns = 80) {
  World w = make_world(plain_kinds());
  uint32_t s = 12345;
  auto next = [&s] {
    s = s * 1664525u + 1013904223u;
    return static_cast<float>(s >> 8) / 16777215.0f - 0.5f;
  };
  for (std::size_t i = 0; i < count; ++i) {
    const Vec2 p{static_cast<float>(i % columns) * 0.9f - 36.0f + next() * 0.2f,
                 static_cast<float>(i / columns) * 0.9f - 34.0f + next() * 0.2f};
    w.particles.push_back(particle(test::STONE, p.x, p.y));
    bodies.set(i, p + Vec2{next(), next()} * 0.1f, p, {next() * 20, next() * 20},
               {next() * 20, next() * 20});
  }
  return w;
}

TEST(CollisionHeat, PooledChunksMatchASerialRunBitForBit) {
  // A large world numbers its grid's cells in longer runs of particles before joining them:
  // the join must give every cell the number and every member the place the serial build
  // gives, whatever the runs' length.
  struct Case {
    const char* name;
    std::size_t count, columns;
    WorldBounds box;
  };
  for (const Case c : {Case{"6,000 stones", 6000, 80, {36.5f, 34.5f, BorderMode::wall, false, false}},
                       Case{"70,000 stones, in long runs", 70000, 200, {36.5f + 108.0f, 320.0f, BorderMode::wall, false, false}}}) {
    SCOPED_TRACE(c.name);
    Bodies bodies(c.count);
    World pooled = crowd(bodies, c.count, c.columns);
    World serial = pooled;
    apply_collision_heat(pooled, bodies.view(), DT, c.box);
    {
      tbb::global_control one(tbb::global_control::max_allowed_parallelism, 1);
      apply_collision_heat(serial, bodies.view(), DT, c.box);
    }
    std::size_t heated = 0;
    for (std::size_t i = 0; i < pooled.particles.size(); ++i) {
      ASSERT_EQ(std::bit_cast<uint32_t>(pooled.particles[i].temperature),
                std::bit_cast<uint32_t>(serial.particles[i].temperature));
      if (pooled.particles[i].temperature != 20.0f) ++heated;
    }
    EXPECT_GT(heated, c.count / 60);
    EXPECT_EQ(pooled.contact_pairs.pairs, serial.contact_pairs.pairs);
    for (std::size_t i = 0; i < pooled.collision_heats.size(); ++i) {
      EXPECT_LE(pooled.collision_heats[i], 250.0f);
    }
  }
}

}  // namespace
}  // namespace sorvane
