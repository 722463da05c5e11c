// The physics step: each stage's law on small scenes, the coarse thermal cadence, and
// the pool giving the same bits as one thread.
#include <gtest/gtest.h>

#include <bit>
#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include <tbb/global_control.h>
#include <tbb/task_arena.h>

#include "simulation/bonds.h"
#include "simulation/neighbour_passes.h"
#include "simulation/physics_step.h"
#include "simulation/spatial_grid.h"
#include "simulation/temperature_rules.h"
#include "test_kinds.h"

namespace sorvane {
namespace {

// Repeatable draws in [0, 1) for the scattered scenes below.
struct UnitDraws {
  uint32_t seed;
  float operator()() {
    seed = seed * 1664525u + 1013904223u;
    return static_cast<float>(seed >> 8) / 16777216.0f;
  }
};

using test::particle;

struct StepFixture : ::testing::Test {
  World w = make_world(test::test_kinds());
  WorldBounds bounds;  // 32 x 18, wall
  StepInputs in{1.0f / 60.0f, GravityMode::zero, false, false, 20.0f};
  std::vector<BodyVelocity> bodies;

  void run(int steps = 1) {
    for (int i = 0; i < steps; ++i) {
      bodies.assign(w.particles.size(), BodyVelocity{});
      step(w, bodies, bounds, in);
    }
  }
  Vec2 v(std::size_t i) const { return w.particles[i].velocity; }
  float temp(std::size_t i) const { return w.particles[i].temperature; }
  float ambient_share(float a) const { return 1.0f - std::exp(-0.08f * a); }
};

// ---- prepare -------------------------------------------------------------------------

TEST_F(StepFixture, EmptyWorldStillTimesEveryStage) {
  run();
  EXPECT_TRUE(w.accelerations.empty());
  for (double ms : w.force_stage_ms) EXPECT_GE(ms, 0.0);
}

TEST_F(StepFixture, PrepareSanitisesHeatsTheBottomAndRelaxesTargets) {
  // The coarse mode skips the heat part on the first step, so stage 0 shows alone.
  w.lossy.coarse_thermal = true;
  in.bottom_heat_enabled = true;
  const float nan = std::numeric_limits<float>::quiet_NaN();
  w.particles = {particle(test::ROCK, -10.0f, -18.0f), particle(test::ROCK, 0.0f, 18.0f),
                 particle(test::ROCK, 10.0f, -18.0f), particle(test::ROCK, 10.0f, 0.0f, 1e9f),
                 particle(test::ROCK, -10.0f, 0.0f, nan), particle(test::ZALTRIUM, 0.0f, 5.0f),
                 particle(test::ZALTRIUM, 5.0f, 5.0f), particle(test::ZALTRIUM, -5.0f, 5.0f)};
  w.particles[2].held = true;
  w.particles[5].zaltrium_target_temperature = 130.0f;
  w.particles[6].zaltrium_target_temperature = 200.0f;
  w.particles[7].held = true;
  run();
  EXPECT_FLOAT_EQ(temp(0), 20.0f + 80.0f / 60.0f);
  EXPECT_EQ(temp(1), 20.0f);
  EXPECT_EQ(temp(2), 20.0f);
  EXPECT_EQ(temp(3), 100000.0f);
  auto bottom = [](float y) {
    float s = (y + 18.0f) / 36.0f;
    return (1.0f - s) * (1.0f - s) * 80.0f / 60.0f;
  };
  EXPECT_FLOAT_EQ(temp(4), 20.0f + bottom(0.0f));  // NaN became 20 before the heat
  const float warmed = 20.0f + bottom(5.0f);
  const float relax = warmed + (130.0f - warmed) * (1.0f - std::exp(-0.02f / 60.0f));
  EXPECT_FLOAT_EQ(temp(5), relax);
  EXPECT_FLOAT_EQ(temp(6), relax);  // a target outside the window means its midpoint
  EXPECT_EQ(temp(7), 20.0f);
}

TEST_F(StepFixture, InfiniteCanvasHasNoBottomHeat) {
  w.lossy.coarse_thermal = true;
  in.bottom_heat_enabled = true;
  bounds.infinite = true;
  w.particles = {particle(test::ROCK, 0.0f, -18.0f)};
  run();
  EXPECT_EQ(temp(0), 20.0f);
}

TEST(TemperatureRules, OneContributionMovesAtMost5000Degrees) {
  float t = 20.0f;
  apply_temperature_change(t, 1e9f);
  EXPECT_EQ(t, 5020.0f);
  apply_temperature_change(t, std::numeric_limits<float>::quiet_NaN());
  EXPECT_EQ(t, 5020.0f);
  t = std::numeric_limits<float>::infinity();
  apply_temperature_change(t, 1.0f);
  EXPECT_EQ(t, 21.0f);
}

TEST_F(StepFixture, ZeroTimeStepChangesNoVelocityChargeOrHeading) {
  in.dt = 0.0f;
  in.bottom_heat_enabled = true;
  in.gravity_mode = GravityMode::negative;
  w.particles = {particle(test::ROCK, 0.0f, -10.0f), particle(test::MICROBE, 5.0f, 0.0f),
                 particle(test::WATER, 6.5f, 0.0f), particle(test::WATER, 3.5f, 0.0f),
                 particle(test::WATER, 5.0f, 1.5f), particle(test::WATER, 5.0f, -1.5f)};
  w.particles[0].velocity = {1.0f, 2.0f};
  w.particles[0].charge = 3.0f;
  w.particles[1].theta = 1.0f;
  const uint32_t rng_before = w.rng;
  run();
  EXPECT_EQ(v(0), (Vec2{1.0f, 2.0f}));
  EXPECT_EQ(w.particles[0].charge, 3.0f);
  EXPECT_EQ(temp(0), 20.0f);
  EXPECT_EQ(w.particles[1].theta, 1.0f);  // no swimming without time
  EXPECT_EQ(w.rng, rng_before);
}

// ---- gravity and attraction ----------------------------------------------------------

TEST_F(StepFixture, GravityFieldPullsDownUpOrToTheCentre) {
  in.dt = 1.0f;
  w.particles = {particle(test::ROCK, 3.0f, 4.0f), particle(test::VAPOR, -8.0f, 0.0f),
                 particle(test::ROCK, 0.0f, 0.0f)};
  w.gravity_strength = 2.0f;
  in.gravity_mode = GravityMode::negative;
  run();
  EXPECT_EQ(v(0), (Vec2{0.0f, -19.62f}));
  EXPECT_EQ(v(1), (Vec2{0.0f, 0.0f}));  // not affected by gravity
  for (Particle& p : w.particles) p.velocity = {0, 0};
  in.gravity_mode = GravityMode::radial;
  run();
  EXPECT_NEAR(v(0).x, -19.62f * 0.6f, 1e-5f);
  EXPECT_NEAR(v(0).y, -19.62f * 0.8f, 1e-5f);
  EXPECT_EQ(v(2), (Vec2{0.0f, 0.0f}));  // the origin has no direction
}

TEST_F(StepFixture, AttractionPullsPairsWithinReachAndHeldOnesStillPull) {
  // Pairs lie beyond the organic fluid range (1.3552), so only attraction acts.
  in.dt = 1.0f;
  w.particles = {particle(test::ORGANIC, 0.0f, 0.0f), particle(test::ORGANIC, 1.5f, 0.0f),
                 particle(test::ORGANIC, 10.0f, 0.0f), particle(test::ORGANIC, 13.0f, 0.0f),
                 particle(test::ORGANIC, -10.0f, 0.0f), particle(test::ORGANIC, -12.0f, 0.0f)};
  w.particles[5].held = true;
  run();
  EXPECT_NEAR(v(0).x, 5.0f, 1e-5f);
  EXPECT_NEAR(v(1).x, -5.0f, 1e-5f);
  EXPECT_EQ(v(2), (Vec2{0.0f, 0.0f}));  // exactly at the reach of 3
  EXPECT_EQ(v(3), (Vec2{0.0f, 0.0f}));
  EXPECT_NEAR(v(4).x, -10.0f * (1.0f - 2.0f / 3.0f), 1e-5f);
  EXPECT_EQ(v(5), (Vec2{0.0f, 0.0f}));
  EXPECT_EQ(w.attraction_members.size(), 6u);
}

TEST_F(StepFixture, NegativeAttractionPushesApartAndALoneKindHasNoPartner) {
  in.dt = 1.0f;
  w.particles = {particle(test::SUGAR, 0.0f, 0.0f), particle(test::ORGANIC, 1.5f, 0.0f)};
  run();
  // Sugar repels organic; a single organic has no organic partner.
  EXPECT_NEAR(v(0).x, -5.0f / 1.2f, 1e-5f);
  EXPECT_NEAR(v(1).x, 5.0f, 1e-5f);
}

TEST_F(StepFixture, WraparoundAttractsAcrossTheEdge) {
  in.dt = 1.0f;
  bounds.border_mode = BorderMode::wraparound;
  w.particles = {particle(test::ORGANIC, 31.0f, 0.0f), particle(test::ORGANIC, -31.0f, 0.0f)};
  run();
  const float d = 63.12f - 62.0f;
  EXPECT_NEAR(v(0).x, 10.0f * (1.0f - d / 3.0f), 1e-3f);
  EXPECT_NEAR(v(1).x, -10.0f * (1.0f - d / 3.0f), 1e-3f);
}

TEST_F(StepFixture, ManyAttractionMembersTakeThePerParticleForm) {
  // From 4096 members each particle sums its own partners (on the pool): the same bits on
  // one thread or many, and the same sums as the pairs give, up to the order of additions.
  std::vector<Particle> ps;
  for (int i = 0; i < 4200; ++i) {
    ps.push_back(particle(test::CLUMP, static_cast<float>(i % 70) * 0.9f - 31.0f,
                          static_cast<float>(i / 70) * 0.27f - 8.0f));
  }
  in.dt = 1.0f;
  std::vector<Particle> results[2];
  for (int pass = 0; pass < 2; ++pass) {
    tbb::global_control limit(tbb::global_control::max_allowed_parallelism, pass == 0 ? 1 : 8);
    World world = make_world(test::test_kinds());
    world.particles = ps;
    std::vector<BodyVelocity> b(ps.size());
    step(world, b, bounds, in);
    results[pass] = world.particles;
  }
  for (std::size_t i = 0; i < ps.size(); ++i) {
    ASSERT_EQ(results[0][i].velocity, results[1][i].velocity) << i;
  }
  for (std::size_t i : {2135u, 2200u, 2275u}) {  // far from the walls
    Vec2 expected{0.0f, 0.0f};
    for (std::size_t j = 0; j < ps.size(); ++j) {
      Vec2 d = ps[j].position - ps[i].position;
      float q = length_squared(d);
      if (j == i || !(q < 9.0f) || q <= 1e-6f) continue;
      float r = std::sqrt(q);
      expected += d * (10.0f * (1.0f - r / 3.0f) / r);
    }
    EXPECT_NEAR(results[0][i].velocity.x, expected.x, 1e-3f) << i;
    EXPECT_NEAR(results[0][i].velocity.y, expected.y, 1e-3f) << i;
  }
}

TEST(PhysicsStep, AttractionInputsListEachKindInParticleOrder) {
  // A world large enough that the inputs are listed block by block on the pool: every
  // attracting kind's list, and the list of members that lead a pair, must come out as one
  // walk over the particles writes them, across blocks whose kinds come in different
  // mixes, including a kind that attracts nothing and a block with no member of a kind.
  World w = make_world(test::test_kinds());
  const test::Kind pattern[] = {test::ORGANIC, test::WATER, test::SUGAR, test::ORGANIC,
                                test::CLUMP, test::ORGANIC, test::WATER};
  const std::size_t n = 5300;
  for (std::size_t i = 0; i < n; ++i) {
    // Particles 2048-3071 are all water.
    const test::Kind k = (i >= 2048 && i < 3072) ? test::WATER : pattern[(i * 5 + i / 700) % 7];
    w.particles.push_back(particle(k, static_cast<float>(i % 80) * 0.6f - 24.0f,
                                   static_cast<float>(i / 80) * 0.4f - 13.0f));
  }
  const std::vector<Particle> start = w.particles;
  WorldBounds bounds;
  bounds.half_width = 40.0f;
  bounds.half_height = 30.0f;
  std::vector<BodyVelocity> bodies(n);
  step(w, bodies, bounds, StepInputs{1.0f / 60.0f, GravityMode::zero, false, false, 20.0f});
  const std::vector<uint32_t>& kind = w.particle_kind_indices;
  std::size_t listed = 0;
  std::vector<uint32_t> leads;
  for (std::size_t i = 0; i < n; ++i) {
    if (w.attraction_lead_kinds[kind[i]]) leads.push_back(static_cast<uint32_t>(i));
  }
  EXPECT_EQ(w.attraction_members, leads);
  for (uint32_t k = 0; k < w.attraction_kinds.size(); ++k) {
    if (!w.attraction_kinds[k]) continue;
    SCOPED_TRACE(k);
    const SpatialGrid& g = w.attraction_cells[k];
    std::vector<uint32_t> members;
    for (std::size_t i = 0; i < n; ++i) {
      if (kind[i] == k) members.push_back(static_cast<uint32_t>(i));
    }
    ASSERT_EQ(g.members, members);
    ASSERT_EQ(g.points.size(), members.size());
    ASSERT_EQ(g.keys.size(), members.size());
    for (std::size_t m = 0; m < members.size(); ++m) {
      ASSERT_EQ(g.points[m], start[members[m]].position) << m;
      const CellKey key = cell_of(g.points[m], g.cell_size);
      ASSERT_TRUE(g.keys[m] == key) << m;
    }
    listed += members.size();
  }
  // Organic, sugar and clump attract; water does not.
  EXPECT_EQ(listed, n - static_cast<std::size_t>(std::count_if(
                            start.begin(), start.end(), [](const Particle& p) {
                              return p.kind == test::test_kinds().kinds[test::WATER].id;
                            })));
  EXPECT_FALSE(leads.empty());
}

TEST(PhysicsStep, AttractionMeetsItsKindsInAnyRunOfParticles) {
  // Where no two kinds of the world attract, the stage spares its count of every kind's
  // particles, judging from the kinds the prepare pass met run by run: a lone attracting
  // pair must still pull wherever it lies among the particles, on one thread or the pool.
  struct Case {
    const char* name;
    std::size_t rocks;
    std::size_t at;  // the pair's first index
  };
  const Case cases[] = {
      {"one thread, first run", 600, 0},
      {"one thread, a later run", 600, 590},
      {"pool, a later run", 4900, 4000},
      {"pool, last", 4900, 4900},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    World w = make_world(test::test_kinds());
    for (std::size_t i = 0; i < c.rocks; ++i) {
      w.particles.push_back(particle(test::ROCK, static_cast<float>(i % 70) * 4.0f - 140.0f,
                                     static_cast<float>(i / 70) * 4.0f - 140.0f));
    }
    // Beyond the organic fluid range of each other and far from every rock.
    const Particle pair[] = {particle(test::ORGANIC, 150.0f, 150.0f), particle(test::ORGANIC, 151.5f, 150.0f)};
    w.particles.insert(w.particles.begin() + static_cast<std::ptrdiff_t>(c.at), std::begin(pair), std::end(pair));
    WorldBounds bounds;
    bounds.half_width = 200.0f;
    bounds.half_height = 200.0f;
    std::vector<BodyVelocity> bodies(w.particles.size());
    step(w, bodies, bounds, StepInputs{1.0f, GravityMode::zero, false, false, 20.0f});
    EXPECT_NEAR(w.particles[c.at].velocity.x, 5.0f, 1e-5f);
    EXPECT_NEAR(w.particles[c.at + 1].velocity.x, -5.0f, 1e-5f);
    EXPECT_EQ(w.particles[c.at].velocity.y, 0.0f);
  }
}

TEST(PhysicsStep, AttractionFindsEveryPartnerWithinReach) {
  // Each particle's attraction against a search over all pairs, in the pair form (few
  // members) and the per-particle form (4096 and more). The clouds mix a lattice whose
  // spacing puts many pairs right at the reach with random points, near the origin and far
  // out where positions round coarsely; one table also pairs an absent kind over a reach of
  // 200, which must not change which partners a particle finds, and one pulls so hard that
  // most terms are cut to the cap of 240.
  static const KindTable far_reach = [] {
    KindTable t = test::make_test_kinds();
    set_attraction(t, test::DUST, test::DUST, 5.0f, 200.0f);
    return t;
  }();
  static const KindTable strong = [] {
    KindTable t = test::make_test_kinds();
    set_attraction(t, test::CLUMP, test::CLUMP, 2000.0f, 3.0f);
    return t;
  }();
  struct Case {
    const char* name;
    std::size_t n;
    Vec2 centre;
    const KindTable* kinds;
    float strength = 10.0f;
  };
  const Case cases[] = {
      {"pair form", 700, {0.3f, -0.2f}, &test::test_kinds()},
      {"pair form, far out", 700, {40000.3f, -25000.7f}, &test::test_kinds()},
      {"per-particle form", 4300, {0.3f, -0.2f}, &test::test_kinds()},
      {"per-particle form, far out", 4300, {-40000.3f, 25000.7f}, &test::test_kinds()},
      {"per-particle form, absent far-reaching kind", 4300, {0.3f, -0.2f}, &far_reach},
      {"pair form, pulls past the cap", 700, {0.3f, -0.2f}, &strong, 2000.0f},
      {"per-particle form, pulls past the cap", 4300, {0.3f, -0.2f}, &strong, 2000.0f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    World w = make_world(*c.kinds);
    WorldBounds bounds;
    bounds.half_width = std::fabs(c.centre.x) + 60.0f;
    bounds.half_height = std::fabs(c.centre.y) + 60.0f;
    const float side = std::sqrt(static_cast<float>(c.n) / 1.6f);
    UnitDraws unit{12345u};
    for (std::size_t i = 0; i < c.n; ++i) {
      Vec2 at;
      if (i % 2 == 0) {  // lattice of step 0.75: partners four steps away sit at the reach
        const std::size_t k = i / 2, columns = static_cast<std::size_t>(side / 0.75f);
        at = {static_cast<float>(k % columns) * 0.75f, static_cast<float>(k / columns) * 0.75f};
      } else {
        at = {unit() * side, unit() * side};
      }
      w.particles.push_back(particle(test::CLUMP, c.centre.x + at.x - side / 2.0f,
                                     c.centre.y + at.y - side / 2.0f));
    }
    const std::vector<Particle> start = w.particles;
    StepInputs in{1.0f, GravityMode::zero, false, false, 20.0f};
    std::vector<BodyVelocity> bodies(c.n);
    step(w, bodies, bounds, in);
    EXPECT_EQ(w.attraction_members.size() >= 4096, c.n >= 4096);
    std::size_t pairs = 0;
    for (std::size_t i = 0; i < c.n; ++i) {
      Vec2 expected{0.0f, 0.0f};
      for (std::size_t j = 0; j < c.n; ++j) {
        Vec2 d = start[j].position - start[i].position;
        float q = length_squared(d);
        if (j == i || !(q > 1e-6f && q < 9.0f)) continue;
        float r = std::sqrt(q);
        expected += limit_vector(d * (c.strength * (1.0f - r / 3.0f) / r), 240.0f);
        ++pairs;
      }
      // The sums add up to ~50 terms in another order: rounding grows with their size.
      const float tolerance = 1e-4f * c.strength;
      ASSERT_NEAR(w.particles[i].velocity.x, expected.x, tolerance) << i;
      ASSERT_NEAR(w.particles[i].velocity.y, expected.y, tolerance) << i;
    }
    EXPECT_GT(pairs, 20 * c.n);  // a dense cloud: most particles have many partners
  }
}

// ---- walls and fluids ----------------------------------------------------------------

TEST_F(StepFixture, WallsPushBackNonGasesNearTheBox) {
  in.dt = 1.0f;
  w.particles = {particle(test::ROCK, -31.06f, 0.0f), particle(test::VAPOR, -31.06f, 5.0f),
                 particle(test::ROCK, 0.0f, 0.0f)};
  run();
  float u = 4609059.0f / 16777215.0f;  // the first draw of the random source
  EXPECT_NEAR(v(0).x, (1.0f - 0.5f / 1.1f) * 4.0f * (0.9f + 0.2f * u), 1e-5f);
  EXPECT_EQ(v(0).y, 0.0f);
  EXPECT_EQ(v(1), (Vec2{0.0f, 0.0f}));
  EXPECT_EQ(v(2), (Vec2{0.0f, 0.0f}));
  EXPECT_EQ(w.rng, 0x46542305u);  // one draw: one pushed particle
}

TEST_F(StepFixture, WallPushesDrawTheirFactorsInParticleOrderOnThePool) {
  // Rocks 1.5 apart fill a walled box, enough of them for the pool, their indices shuffled
  // against their places; the ring along the walls is pushed, and each pushed rock's factor
  // must be the next draw of the one random stream in particle order.
  in.dt = 1.0f;
  bounds.half_width = 60.5f;
  bounds.half_height = 40.5f;
  for (int y = 0; y < 54; ++y) {
    for (int x = 0; x < 81; ++x) {
      w.particles.push_back(particle(test::ROCK, -60.0f + 1.5f * x, -40.0f + 1.5f * y));
    }
  }
  uint32_t shuffle = 99u;
  for (std::size_t k = w.particles.size(); k > 1; --k) {
    std::swap(w.particles[k - 1], w.particles[static_cast<std::size_t>(rng_unit(shuffle) * (k - 1))]);
  }
  const std::vector<Particle> before = w.particles;
  run();
  uint32_t rng = RNG_START;
  std::size_t pushed = 0;
  for (std::size_t i = 0; i < before.size(); ++i) {
    const Vec2 p = before[i].position;
    const float gaps[4] = {p.x + 60.5f - 0.44f, 60.5f - 0.44f - p.x, p.y + 40.5f - 0.44f,
                           40.5f - 0.44f - p.y};
    const Vec2 away[4] = {{1.0f, 0.0f}, {-1.0f, 0.0f}, {0.0f, 1.0f}, {0.0f, -1.0f}};
    Vec2 push{0.0f, 0.0f};
    for (int k = 0; k < 4; ++k) {
      if (gaps[k] < 1.1f) push += away[k] * ((1.0f - std::max(gaps[k], 0.0f) / 1.1f) * 4.0f);
    }
    Vec2 expected{0.0f, 0.0f};
    if (push.x != 0.0f || push.y != 0.0f) {
      expected = push * (0.9f + 0.2f * rng_unit(rng));
      ++pushed;
    }
    ASSERT_NEAR(v(i).x, expected.x, 1e-5f) << "particle " << i;
    ASSERT_NEAR(v(i).y, expected.y, 1e-5f) << "particle " << i;
  }
  EXPECT_GT(pushed, 250u);
  EXPECT_EQ(w.rng, rng);
}

TEST_F(StepFixture, WallDiscPullsGasesToo) {
  in.dt = 1.0f;
  bounds = from_presets(0, 8);
  w.particles = {particle(test::VAPOR, 13.0f, 0.0f)};
  run();
  // Radius 13.06: 0.06 inside the rim, so the pull is (1 - 0.06 / 1.1) x 4.
  EXPECT_NEAR(v(0).x, -(1.0f - 0.06f / 1.1f) * 4.0f, 1e-4f);
  bounds.border_mode = BorderMode::wraparound;
  w.particles[0].velocity = {0, 0};
  run();
  EXPECT_EQ(v(0), (Vec2{0.0f, 0.0f}));
}

TEST_F(StepFixture, TwoWaterParticlesRepelByTheCohesiveLaw) {
  in.dt = 1.0f;
  w.particles = {particle(test::WATER, 0.0f, 0.0f), particle(test::WATER, 0.5f, 0.0f)};
  run();
  const float range = 1.3552f, weight = 1.0f - 0.5f / range;
  const float push = 280.0f * 0.2084f * std::exp(2.0f * 0.2084f / 0.7084f);
  const float response = 12.0f * (2.0f * weight) * weight;
  EXPECT_NEAR(w.particles[0].pressure, weight, 1e-6f);
  EXPECT_NEAR(v(0).x, -(push + response), 1e-3f);
  EXPECT_NEAR(v(1).x, push + response, 1e-3f);
  EXPECT_EQ(w.fluid_pair_count, 1u);
}

TEST_F(StepFixture, AHeldWaterParticleTakesNoFluidPushButStillPushesAndCountsItsLoad) {
  in.dt = 1.0f;
  // The neighbours lie at different distances, so their pushes on it would not cancel.
  w.particles = {particle(test::WATER, -0.5f, 0.0f), particle(test::WATER, 0.0f, 0.0f),
                 particle(test::WATER, 0.4f, 0.0f)};
  w.particles[1].held = true;
  run();
  // Nothing else acts on it (no gravity, nothing to lift it), so any fluid push would show.
  EXPECT_EQ(w.accelerations[1], (Vec2{0.0f, 0.0f}));
  EXPECT_GT(w.particles[1].pressure, 0.0f);
  EXPECT_LT(v(0).x, 0.0f);
  EXPECT_GT(v(2).x, 0.0f);
}

TEST_F(StepFixture, MixedGasLiquidPairsScaleTheGasSideUp) {
  in.dt = 1.0f;
  w.particles = {particle(test::WATER, 0.0f, 0.0f), particle(test::VAPOR, 0.5f, 0.0f)};
  run();
  ASSERT_NE(v(0).x, 0.0f);
  EXPECT_FLOAT_EQ(v(1).x / v(0).x, -4.0f);
}

TEST_F(StepFixture, LiquidAccelerationIsCappedAndSolidsGetNoFluidPressure) {
  in.dt = 1.0f;
  // Two close neighbours at right angles each push with the pair limit 240.
  w.particles = {particle(test::WATER, 0.0f, 0.0f), particle(test::WATER, 0.3f, 0.0f),
                 particle(test::WATER, 0.0f, 0.3f), particle(test::DUST, 10.0f, 0.0f)};
  w.particles[3].pressure = 7.0f;
  run();
  EXPECT_NEAR(std::sqrt(length_squared(v(0))), 300.0f, 1e-3f);
  EXPECT_EQ(w.particles[3].pressure, 0.0f);
}

// ---- polarity, charge and Brownian motion --------------------------------------------

TEST_F(StepFixture, PolarEndDrawsWaterAndThePolarParticleRecoils) {
  in.dt = 1.0f;
  w.particles = {particle(test::POLAR, 0.0f, 0.0f), particle(test::WATER, 0.8f, 0.0f)};
  run();
  // Plus end at 0.3: the water 0.5 beyond it is drawn back by 10 x 0.5^2; the minus end
  // at -0.3 lies 1.1 away, beyond reach.
  EXPECT_NEAR(v(1).x, -2.5f, 1e-5f);
  EXPECT_NEAR(v(0).x, 2.5f, 1e-5f);
}

TEST_F(StepFixture, PositiveChargesRepelWithACap) {
  in.dt = 1.0f;
  w.particles = {particle(test::ROCK, 0.0f, 0.0f), particle(test::ROCK, 0.88f, 0.0f),
                 particle(test::ROCK, 10.0f, 0.0f), particle(test::ROCK, 10.1f, 0.0f),
                 particle(test::ROCK, -10.0f, 0.0f), particle(test::ROCK, -10.88f, 0.0f)};
  float charges[] = {1, 1, 5, 5, -1, 1};
  for (std::size_t i = 0; i < 6; ++i) w.particles[i].charge = charges[i];
  run();
  EXPECT_NEAR(v(0).x, -2.0f, 1e-5f);
  EXPECT_NEAR(v(1).x, 2.0f, 1e-5f);
  EXPECT_NEAR(v(2).x, -80.0f, 1e-4f);
  EXPECT_EQ(v(4), (Vec2{0.0f, 0.0f}));  // negative charge: no part in it
  EXPECT_EQ(v(5), (Vec2{0.0f, 0.0f}));
}

TEST_F(StepFixture, BrownianKicksCancelExceptForALoneParticle) {
  in.dt = 1.0f;
  w.particles = {particle(test::DUST, -5.0f, 0.0f), particle(test::DUST, 5.0f, 0.0f),
                 particle(test::DUST, 0.0f, 5.0f)};
  w.particles[2].held = true;
  run();
  EXPECT_NE(v(0), (Vec2{0.0f, 0.0f}));
  EXPECT_NEAR(v(0).x + v(1).x, 0.0f, 1e-4f);
  EXPECT_NEAR(v(0).y + v(1).y, 0.0f, 1e-4f);
  EXPECT_EQ(v(2), (Vec2{0.0f, 0.0f}));
  EXPECT_EQ(w.rng, rng_step(rng_step(rng_step(rng_step(RNG_START)))));
  World lone = make_world(test::test_kinds());
  lone.particles = {particle(test::DUST, 0.0f, 0.0f)};
  std::vector<BodyVelocity> b(1);
  step(lone, b, bounds, in);
  float size = std::sqrt(length_squared(lone.particles[0].velocity));
  EXPECT_GE(size, 50.25f * 0.65f - 1e-3f);
  EXPECT_LE(size, 50.25f + 1e-3f);
}

// Thousands of dust particles far apart, some held and some rock between them: the kicks
// are drawn a run of particles at a time, and still take the random source's draws in
// particle order, two each, and leave it where those draws one by one would.
TEST_F(StepFixture, BrownianKicksDrawInParticleOrderAcrossRuns) {
  in.dt = 1.0f;
  bounds.half_width = 1000.0f;
  bounds.half_height = 500.0f;
  const std::size_t n = 5000;
  for (std::size_t i = 0; i < n; ++i) {
    const test::Kind k = i % 5 == 3 ? test::ROCK : test::DUST;
    w.particles.push_back(particle(k, -990.0f + 20.0f * static_cast<float>(i % 99),
                                   -490.0f + 19.0f * static_cast<float>(i / 99)));
    w.particles.back().held = i % 7 == 0;
  }
  const float strength = test::test_kinds().kinds[test::DUST].brownian_acceleration;
  uint32_t source = RNG_START;
  std::vector<Vec2> kicks(n);
  std::vector<bool> kicked(n);
  double mean_x = 0.0, mean_y = 0.0;
  std::size_t count = 0;
  for (std::size_t i = 0; i < n; ++i) {
    kicked[i] = i % 5 != 3 && i % 7 != 0;
    if (!kicked[i]) continue;
    const float angle = rng_unit(source) * 6.2831855f;
    const float size = strength * (0.65f + 0.35f * rng_unit(source));
    kicks[i] = {size * std::cos(angle), size * std::sin(angle)};
    mean_x += kicks[i].x;
    mean_y += kicks[i].y;
    ++count;
  }
  const Vec2 mean{static_cast<float>(mean_x / static_cast<double>(count)),
                  static_cast<float>(mean_y / static_cast<double>(count))};
  run();
  EXPECT_EQ(w.rng, source);
  for (std::size_t i = 0; i < n; ++i) {
    SCOPED_TRACE(i);
    const Vec2 expected = kicked[i] ? kicks[i] - mean : Vec2{0.0f, 0.0f};
    ASSERT_NEAR(v(i).x, expected.x, 1e-3f);
    ASSERT_NEAR(v(i).y, expected.y, 1e-3f);
  }
}

// ---- thermal forces ------------------------------------------------------------------

TEST_F(StepFixture, ThermalRepulsionActsOnlyInTheShellOutsideContact) {
  in.dt = 1.0f;
  const float t = 330.0f;
  w.particles = {particle(test::ROCK, 0.0f, 0.0f, t), particle(test::ROCK, 1.0f, 0.0f, t),
                 particle(test::ROCK, 10.0f, 0.0f, t), particle(test::ROCK, 10.8f, 0.0f, t)};
  run();
  const float e = 2.0f * transition_proximity(test::test_kinds().kinds[test::ROCK], t);
  const float wgt = (0.88f + e - 1.0f) / e;
  EXPECT_NEAR(v(0).x, -28.0f * wgt * wgt, 1e-3f);
  EXPECT_NEAR(v(1).x, 28.0f * wgt * wgt, 1e-3f);
  EXPECT_EQ(v(2), (Vec2{0.0f, 0.0f}));  // overlapping: the rigid bodies' business
  EXPECT_EQ(v(3), (Vec2{0.0f, 0.0f}));
}

TEST(NeighbourPasses, BuoyancyLiftsALighterParticleOnlyBelowAHeavierOne) {
  // Particle 0 is lighter with its up direction +y; a heavier neighbour at h along it.
  std::vector<Particle> ps(2);
  std::vector<BuoyancySample> s(2);
  s[0] = {{0.0f, 1.0f}, 1.0f, 9.81f, 0, 1};
  s[1] = {{0.0f, 1.0f}, 2.0f, 9.81f, 0, 1};
  struct Case {
    Vec2 at;
    float expected;
  } cases[] = {
      {{0.0f, 0.5f}, 9.81f * 2.5f * 1.0f * (1.0f - 0.5f / 1.144f)},
      {{0.0f, 1.144f}, 0.0f},
      {{0.0f, -0.5f}, 0.0f},
      {{0.748f, 0.1f}, 0.0f},
  };
  for (const Case& c : cases) {
    ps[0].position = {0.0f, 0.0f};
    ps[1].position = c.at;
    SpatialGrid g;
    begin_grid(g, MAIN_CELL);
    grid_add(g, 0, cell_of(ps[0].position, MAIN_CELL));
    grid_add(g, 1, cell_of(ps[1].position, MAIN_CELL));
    build_grid(g);
    Vec2 acc{0.0f, 0.0f};
    buoyancy_force(0, ps, s, g, acc);
    EXPECT_NEAR(acc.y, c.expected, 1e-4f) << c.at.x << "," << c.at.y;
  }
}

TEST(NeighbourPasses, OneScanGivesBothThermalLawsTheBitsOfTheirOwnScans) {
  // A loose cloud and a crowd far denser than any pile (more neighbours than the one-scan
  // list holds), with mixed densities (some equal: neither lifts the other), lifts (some at
  // the floor or NaN), expansions and radii, held, gas, fluid and inactive particles:
  // buoyancy then repulsion from one scan must equal, bit for bit, buoyancy_force followed
  // by repulsion_force, for every particle and both reaches (the repulsion reach below and
  // above the buoyancy one).
  UnitDraws next{777u};
  World w = make_world(test::test_kinds());
  std::vector<BuoyancySample> lifts;
  std::vector<RepulsionSample> pushes;
  for (int k = 0; k < 900; ++k) {
    Particle p;
    const bool crowd = k % 3 == 0;
    p.position = crowd ? Vec2{0.3f * next(), 0.3f * next()}
                       : Vec2{-9.0f + 18.0f * next(), -9.0f + 18.0f * next()};
    p.held = k % 13 == 0;
    w.particles.push_back(p);
    const float angle = 6.2831853f * next();
    float lift = 12.0f * next();
    if (k % 17 == 0) lift = 0.0001f;
    if (k % 89 == 0) lift = std::numeric_limits<float>::quiet_NaN();
    const float density = k % 6 == 0 ? 1.25f : 0.5f + 2.0f * next();
    lifts.push_back({{std::cos(angle), std::sin(angle)}, density, lift,
                     static_cast<uint8_t>(k % 11 == 0), static_cast<uint8_t>(k % 4 != 0)});
    pushes.push_back({0.6f * next() - 0.1f, 0.2f + 0.3f * next(), static_cast<uint8_t>(k % 5 == 0),
                      static_cast<uint8_t>(k % 7 != 0)});
  }
  rebuild_grid(w, MAIN_CELL);
  for (float radius_scale : {1.0f, 3.0f}) {
    SCOPED_TRACE(radius_scale);
    std::vector<RepulsionSample> scaled = pushes;
    for (RepulsionSample& r : scaled) r.radius *= radius_scale;
    const RepulsionBounds bounds = repulsion_bounds(scaled);
    for (std::size_t c = 0; c < grid_cell_count(w.grid); ++c) {
      const Neighbourhood around = neighbourhood(w.grid, c);
      NeighbourhoodRun run;
      for (uint32_t i : grid_cell_at(w.grid, c)) {
        Vec2 apart{0.25f, -0.5f}, together{0.25f, -0.5f}, gathered{0.25f, -0.5f};
        buoyancy_force(i, w.particles, lifts, around, apart);
        repulsion_force(i, w.particles, scaled, 28.0f, true, around, apart, bounds);
        thermal_forces(i, w.particles, lifts, scaled, 28.0f, true, bounds, around, together);
        ASSERT_EQ(std::memcmp(&apart, &together, sizeof apart), 0) << "particle " << i;
        // The cell's neighbourhood gathered once into a run for all its particles.
        thermal_forces(i, w.particles[i].position, w.particles, lifts, scaled, 28.0f, true, bounds,
                       w.grid, c, false, run, gathered);
        ASSERT_EQ(std::memcmp(&apart, &gathered, sizeof apart), 0) << "particle " << i;
      }
    }
  }
}

TEST(NeighbourPasses, AnUprightFieldsShorterListsGiveTheBitsOfTheFullScans) {
  // Every up along y (either way, either zero's sign) or zero: a particle that only lifts
  // lists just the neighbours in the lift's box, and one that pushes too skips the rows of
  // cells out of its reach. Both must give, bit for bit, buoyancy_force then
  // repulsion_force, wherever the particles lie (by the origin, and far from it, where the
  // cells' bounds round), for a cloud and a crowd across a cell corner, with NaN lifts and
  // positions among them.
  const Vec2 ups[] = {{-0.0f, 1.0f}, {0.0f, 1.0f}, {0.0f, -1.0f}, {-0.0f, -1.0f}, {0.0f, 0.0f}};
  const float nan = std::numeric_limits<float>::quiet_NaN();
  for (const Vec2 origin : {Vec2{0.0f, 0.0f}, Vec2{-2.3f, 4000.3f}, Vec2{30000.7f, -51234.1f}}) {
    SCOPED_TRACE(origin.y);
    UnitDraws next{4242u};
    World w = make_world(test::test_kinds());
    std::vector<BuoyancySample> lifts;
    std::vector<RepulsionSample> pushes;
    const Vec2 corner = origin + Vec2{2.0f * MAIN_CELL, 2.0f * MAIN_CELL};
    for (int k = 0; k < 700; ++k) {
      Particle p;
      p.position = k % 5 == 0 ? corner + Vec2{0.6f * next() - 0.3f, 0.6f * next() - 0.3f}
                              : origin + Vec2{12.0f * next(), 12.0f * next()};
      if (k == 350) p.position.y = nan;
      w.particles.push_back(p);
      float lift = 12.0f * next();
      if (k % 17 == 0) lift = 0.0001f;
      if (k % 89 == 0) lift = nan;
      const float density = k % 6 == 0 ? 1.25f : 0.5f + 2.0f * next();
      lifts.push_back({ups[k % 5], density, lift, static_cast<uint8_t>(k % 11 == 0),
                       static_cast<uint8_t>(k % 4 != 0)});
      pushes.push_back({0.6f * next() - 0.1f, 0.2f + 0.3f * next(), static_cast<uint8_t>(k % 5 == 0),
                        static_cast<uint8_t>(k % 7 != 0)});
    }
    rebuild_grid(w, MAIN_CELL);
    const RepulsionBounds bounds = repulsion_bounds(pushes);
    int counted = 0;
    for (const float strength : {0.0f, 28.0f}) {
      for (std::size_t c = 0; c < grid_cell_count(w.grid); ++c) {
        const Neighbourhood around = neighbourhood(w.grid, c);
        NeighbourhoodRun run;
        for (uint32_t i : grid_cell_at(w.grid, c)) {
          Vec2 apart{0.25f, -0.5f}, gathered{0.25f, -0.5f};
          buoyancy_force(i, w.particles, lifts, around, apart);
          repulsion_force(i, w.particles, pushes, strength, true, around, apart, bounds);
          thermal_forces(i, w.particles[i].position, w.particles, lifts, pushes, strength, true,
                         bounds, w.grid, c, true, run, gathered);
          ASSERT_EQ(std::memcmp(&apart, &gathered, sizeof apart), 0) << "particle " << i;
          counted += apart.y != -0.5f ? 1 : 0;
        }
      }
    }
    EXPECT_GT(counted, 100);
  }
}

TEST(NeighbourPasses, BuoyancyUnderAUniformFieldKeepsASidewaysNegativeZero) {
  // A uniform field straight down gives every particle the up direction (-0, 1) (its x is
  // the field's 0, negated), so every lift's x is -0 (a push down's is +0), and a sum whose
  // x starts at -0 and takes only lifts must keep it: the terms that do not count must leave
  // the sums exactly as they are.
  World w = make_world(test::test_kinds());
  std::vector<BuoyancySample> lifts;
  std::vector<RepulsionSample> pushes;
  for (int k = 0; k < 40; ++k) {
    Particle p;
    p.position = {0.3f * static_cast<float>(k % 5), 0.45f * static_cast<float>(k / 5)};
    w.particles.push_back(p);
    const float density = k % 3 == 0 ? 0.5f : 1.0f + 0.1f * static_cast<float>(k % 4);
    lifts.push_back({{-0.0f, 1.0f}, density, 9.81f, 0, 1});
    pushes.push_back({0.0f, 0.3f, 0, 1});
  }
  rebuild_grid(w, MAIN_CELL);
  int lifted = 0, kept_negative_zero = 0;
  for (std::size_t c = 0; c < grid_cell_count(w.grid); ++c) {
    NeighbourhoodRun run;
    for (uint32_t i : grid_cell_at(w.grid, c)) {
      Vec2 alone{-0.0f, -9.81f}, gathered{-0.0f, -9.81f};
      buoyancy_force(i, w.particles, lifts, neighbourhood(w.grid, c), alone);
      thermal_forces(i, w.particles[i].position, w.particles, lifts, pushes, 0.0f, false,
                     RepulsionBounds{}, w.grid, c, true, run, gathered);
      ASSERT_EQ(std::memcmp(&alone, &gathered, sizeof alone), 0) << "particle " << i;
      lifted += alone.y != -9.81f ? 1 : 0;
      kept_negative_zero += alone.y != -9.81f && std::signbit(alone.x) ? 1 : 0;
    }
  }
  // The case holds terms that count, and sums that keep the -0.
  EXPECT_GT(lifted, 10);
  EXPECT_GT(kept_negative_zero, 0);
}

// ---- pressure, heat and charge leak --------------------------------------------------

TEST_F(StepFixture, StackedRocksCarryTheirLoadAsPressureAndHeatUp) {
  in.gravity_mode = GravityMode::negative;
  for (int i = 0; i < 6; ++i) w.particles.push_back(particle(test::ROCK, 0.0f, 0.8f * i));
  run();
  EXPECT_FLOAT_EQ(w.particles[0].pressure, 12.0f);  // four rocks within 3.52 above
  EXPECT_FLOAT_EQ(w.particles[5].pressure, 0.0f);
  const float a = in.dt;
  const float heat = (std::exp(1.2f) - 1.0f) * 0.375f * a;
  const float t = 20.0f + heat;
  EXPECT_NEAR(temp(0), t + (20.0f - t) * ambient_share(a), 1e-5f);
  // Without any gravity there is no load.
  in.gravity_mode = GravityMode::zero;
  run();
  EXPECT_EQ(w.particles[0].pressure, 0.0f);
}

TEST(NeighbourPasses, PressureOverTheMainGridsQuartersGivesTheBitsOfItsOwnGrid) {
  // Stones, sand and zaltrium (three masses, so the order of the additions shows in the
  // bits) among water and vapour, which carry no load, scattered, on cell edges and in a
  // crowd of a few hundred in one main cell, under
  // forces in every direction (and none, and NaN); a compact world on one thread and on the
  // pool: every load probed over the main grid's rows must equal, bit for bit, the probe
  // over a grid of its own. A sparse world (whose cells are found by hashing) has no rows.
  struct Case {
    const char* name;
    bool sparse;
    int threads;
  };
  const Case cases[] = {{"compact, one thread", false, 1},
                        {"compact, pool", false, 8},
                        {"sparse, pool", true, 8}};
  const test::Kind kinds[] = {test::STONE, test::SAND, test::ZALTRIUM, test::WATER, test::VAPOR};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tbb::global_control limit(tbb::global_control::max_allowed_parallelism, c.threads);
    tbb::task_arena arena(c.threads);
    arena.execute([&] {
      uint32_t seed = 4242u;
      auto next = [&seed] { return rng_unit(seed); };
      World w = make_world(test::test_kinds());
      const std::size_t n = 6000;
      for (std::size_t k = 0; k < n; ++k) {
        Vec2 at{-20.0f + 40.0f * next(), -20.0f + 40.0f * next()};
        if (k % 7 == 0) at = {PRESSURE_CELL * std::round(at.x), PRESSURE_CELL * std::round(at.y)};
        if (k % 23 == 0) at = {1.7f * next(), 1.7f * next()};  // a crowd in one main cell
        if (c.sparse && k % 4 == 0) at += Vec2{900.0f, -700.0f};
        w.particles.push_back(particle(kinds[k % 5], at.x, at.y));
      }
      refresh_kind_indices(w);
      w.accelerations.resize(n);
      for (std::size_t k = 0; k < n; ++k) {
        const float angle = 6.2831853f * next();
        w.accelerations[k] = Vec2{std::cos(angle), std::sin(angle)} * (0.5f + 20.0f * next());
        if (k % 17 == 0) w.accelerations[k] = {0.0f, 0.0f};
        if (k % 29 == 0) w.accelerations[k].y = std::numeric_limits<float>::quiet_NaN();
      }
      rebuild_grid(w, MAIN_CELL);
      EXPECT_EQ(w.grid.dense_on, !c.sparse);
      SpatialGrid own;
      begin_grid(own, PRESSURE_CELL);
      for (std::size_t k = 0; k < n; ++k) {
        if (!w.kinds->kinds[w.particle_kind_indices[k]].solid_or_granular) continue;
        const Vec2 at = w.particles[k].position;
        grid_add_point(own, static_cast<uint32_t>(k), cell_of(at, PRESSURE_CELL), at);
      }
      build_grid(own);
      std::vector<float> masses;
      for (uint32_t j : own.entries) masses.push_back(w.kinds->kinds[w.particle_kind_indices[j]].mass);
      std::vector<uint32_t> starts;
      std::vector<uint8_t> quarters;
      std::vector<PressureEntry> entries;
      PressureRows rows;
      const bool split = split_for_pressure(w.grid, w.particle_kind_indices, *w.kinds,
                                            c.threads > 1, starts, quarters, entries, rows);
      ASSERT_EQ(split, !c.sparse);
      if (!split) return;
      std::size_t loaded = 0;
      for (std::size_t k = 0; k < n; ++k) {
        if (!w.kinds->kinds[w.particle_kind_indices[k]].solid_or_granular) continue;
        const float expected = pressure_probe(k, w.particles, w.particle_kind_indices, *w.kinds,
                                              w.accelerations, own, masses);
        const float got = pressure_probe(k, w.particles[k].position, w.accelerations[k], rows);
        ASSERT_EQ(std::memcmp(&expected, &got, sizeof got), 0) << "particle " << k;
        loaded += expected > 0.0f ? 1 : 0;
      }
      EXPECT_GT(loaded, n / 3);  // most listed particles carry some load
    });
  }
  // A pressure cell past the edge of the cell range is not a quarter of its main cell,
  // though the main cells lie in a dense table.
  World w = make_world(test::test_kinds());
  w.particles = {particle(test::STONE, 3e9f, 0.0f), particle(test::STONE, 3e9f, 1.0f)};
  refresh_kind_indices(w);
  rebuild_grid(w, MAIN_CELL);
  EXPECT_TRUE(w.grid.dense_on);
  std::vector<uint32_t> starts;
  std::vector<uint8_t> quarters;
  std::vector<PressureEntry> entries;
  PressureRows rows;
  EXPECT_FALSE(split_for_pressure(w.grid, w.particle_kind_indices, *w.kinds, false, starts,
                                  quarters, entries, rows));
}

TEST_F(StepFixture, HotParticleLosesHeatToTheAir) {
  w.particles = {particle(test::ROCK, 0.0f, 0.0f, 100.0f)};
  run();
  EXPECT_NEAR(temp(0), 100.0f - 80.0f * ambient_share(1.0f / 60.0f), 1e-4f);
  EXPECT_NEAR(100.0f - temp(0), 0.107f, 1e-3f);
}

TEST_F(StepFixture, HeatFlowsOnlyBetweenCloseConductingNeighbours) {
  in.ambient_temperature = 50.0f;  // half-way: the air leaves the sum unchanged
  w.particles = {particle(test::STONE, 0.0f, 0.0f, 80.0f), particle(test::STONE, 1.0f, 0.0f, 20.0f),
                 particle(test::STONE, 10.0f, 0.0f, 80.0f), particle(test::STONE, 12.0f, 0.0f, 20.0f),
                 particle(test::ROCK, -10.0f, 0.0f, 80.0f), particle(test::STONE, -9.0f, 0.0f, 20.0f)};
  run();
  const float air = ambient_share(in.dt);
  auto after_air = [&](float t) { return t + (50.0f - t) * air; };
  // The touching stones exchange; 2 apart they do not; a rock of conductance 0 never does.
  EXPECT_LT(temp(0), after_air(80.0f) - 1e-3f);
  EXPECT_GT(temp(1), after_air(20.0f) + 1e-3f);
  EXPECT_NEAR(temp(0) + temp(1), after_air(80.0f) + after_air(20.0f), 1e-3f);
  EXPECT_FLOAT_EQ(temp(2), after_air(80.0f));
  EXPECT_FLOAT_EQ(temp(3), after_air(20.0f));
  EXPECT_FLOAT_EQ(temp(4), after_air(80.0f));
  EXPECT_FLOAT_EQ(temp(5), after_air(20.0f));
}

TEST_F(StepFixture, ConductionInAndBesideACrowdedCellFollowsThePairRule) {
  // 149 particles in one cell, more than the walk's lanes hold: the cell and the cells
  // ahead of it are met in pieces, and the lone particles of the cells behind it meet it in
  // pieces too; its last group of four reaches past it. Beside it, cells of a few. Every
  // pair within reach exchanges heat by the pair rule, however the walk reads its partners.
  // Stone and sand carry no load without gravity, so no pressure heats them.
  in.ambient_temperature = 50.0f;
  std::vector<test::Kind> kinds;
  for (int k = 0; k < 149; ++k) {
    const float x = 0.05f + 0.2f * static_cast<float>(k % 8), y = 0.05f + 0.09f * static_cast<float>(k / 8);
    const float t = 10.0f + static_cast<float>((k * 37) % 71) * 9.0f;
    kinds.push_back(k == 30 ? test::ROCK : (k % 3 == 0 ? test::SAND : test::STONE));
    w.particles.push_back(particle(kinds.back(), x, y, t));
  }
  for (Vec2 at : {Vec2{-0.4f, 0.9f}, Vec2{1.2f, -0.3f}, Vec2{2.0f, 0.5f}, Vec2{2.3f, 1.0f}, Vec2{0.7f, 2.0f}}) {
    kinds.push_back(test::STONE);
    w.particles.push_back(particle(kinds.back(), at.x, at.y, 400.0f + 60.0f * at.x));
  }
  const std::size_t n = w.particles.size();
  const float k = in.dt, air = ambient_share(in.dt);
  std::vector<HeatSample> samples(n);
  for (std::size_t i = 0; i < n; ++i) {
    float t = w.particles[i].temperature;
    apply_temperature_change(t, (in.ambient_temperature - t) * air);
    samples[i] = {w.particles[i].position, t, test::test_kinds().kinds[kinds[i]].temperature_conductance};
  }
  std::vector<float> exposures(n, 0.0f), changes(n, 0.0f);
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t j = i + 1; j < n; ++j) {
      const float wgt = heat_pair_weight(samples[i], samples[j], k);
      const float g = heat_gradient(samples[i].temperature, samples[j].temperature);
      if (wgt == 0.0f) continue;
      exposures[i] += wgt * g;
      exposures[j] += wgt * g;
    }
  }
  std::size_t exchanging = 0;
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t j = i + 1; j < n; ++j) {
      const float wgt = heat_pair_weight(samples[i], samples[j], k);
      float flux = 0.0f;
      if (wgt == 0.0f ||
          !pair_heat_flux(i, j, wgt, heat_gradient(samples[i].temperature, samples[j].temperature), samples,
                          exposures, flux)) {
        continue;
      }
      ++exchanging;
      changes[i] += flux;
      changes[j] -= flux;
    }
  }
  run();
  EXPECT_GT(exchanging, 1500u);
  for (std::size_t i = 0; i < n; ++i) {
    SCOPED_TRACE(i);
    // The sums meet their terms in another order here: a few units of the last place, where
    // a partner's sample read wrongly is off by degrees.
    EXPECT_NEAR(temp(i), samples[i].temperature + changes[i], 1e-3f);
  }
}

TEST(NeighbourPasses, HeatFluxIsCappedByTheLargerExposure) {
  std::vector<HeatSample> s = {{{0.0f, 0.0f}, 100.0f, 10.0f}, {{0.5f, 0.0f}, 0.0f, 10.0f}};
  const float k = 0.1f;
  const float w = heat_pair_weight(s[0], s[1], k);
  EXPECT_NEAR(w, (1.0f - 0.5f / 1.76f) * 10.0f * 0.75f * k, 1e-6f);
  const float g = std::exp(1.0f);
  std::vector<float> changes(2, 0.0f);
  std::vector<float> small = {0.2f, 0.2f}, large = {2.0f, 0.5f};
  conduct_pair_heat(0, 1, s, small, changes, k);
  EXPECT_NEAR(changes[0], -100.0f * w * g, 1e-3f);
  EXPECT_EQ(changes[1], -changes[0]);
  changes = {0.0f, 0.0f};
  conduct_pair_heat(0, 1, s, large, changes, k);
  EXPECT_NEAR(changes[0], -100.0f * w * g * 0.25f, 1e-3f);
  s[1].conductance = 0.0f;
  EXPECT_EQ(heat_pair_weight(s[0], s[1], k), 0.0f);
}

TEST_F(StepFixture, ChargeLeaksToNonGasNeighboursAndDissipatesIntoHeat) {
  const float dt = in.dt;
  w.particles = {particle(test::ROCK, 0.0f, 0.0f), particle(test::ROCK, 1.0f, 0.0f),
                 particle(test::ROCK, -1.0f, 0.0f), particle(test::ROCK, 10.0f, 0.0f),
                 particle(test::VAPOR, -10.0f, 5.0f), particle(test::ROCK, 10.0f, 8.0f)};
  w.particles[0].charge = 10.0f;
  w.particles[3].charge = 1.0f;
  w.particles[4].charge = 1.0f;
  w.particles[5].charge = std::numeric_limits<float>::quiet_NaN();
  run();
  const float leak = 1.0f - std::exp(-0.0035f * dt);
  const float spend = 0.003f * dt;
  EXPECT_NEAR(w.particles[0].charge, 10.0f - 10.0f * leak - spend, 1e-6f);
  EXPECT_NEAR(w.particles[1].charge, 10.0f * leak * 0.9975f / 2.0f - spend, 1e-7f);
  EXPECT_NEAR(w.particles[2].charge, w.particles[1].charge, 1e-9f);
  EXPECT_NEAR(w.particles[3].charge, 1.0f - leak - spend, 1e-6f);  // no receiver in reach
  EXPECT_NEAR(w.particles[4].charge, 1.0f - spend, 1e-6f);         // a gas keeps it
  EXPECT_EQ(w.particles[5].charge, 0.0f);
  EXPECT_NEAR(temp(4), 20.0f + spend * 16.666666f, 1e-5f);
}

TEST_F(StepFixture, LeakSharesAddUpInTheOrderOfTheGivingParticles) {
  // A crowd far denser than any pile (every particle within reach of 170 others) beside
  // a loose cloud, gases among both, charges positive, zero and negative, and particle
  // indices shuffled against the positions. Every charge must come out with exactly the
  // bits of the plain rule: particles in index order each lose their leak and hand equal
  // shares to their non-gas neighbours within reach.
  uint32_t seed = 12345u;
  auto next = [&seed] {
    seed = seed * 1664525u + 1013904223u;
    return static_cast<float>(seed >> 8) / 16777216.0f;
  };
  for (int k = 0; k < 260; ++k) {
    const bool crowd = k % 3 != 0;
    const float r = crowd ? 0.5f * next() : 0.6f + 3.0f * next();
    const float a = 6.2831853f * next();
    const test::Kind kind = k % 7 == 3 ? test::VAPOR : test::ROCK;
    Particle p = particle(kind, r * std::cos(a), r * std::sin(a));
    p.charge = k % 5 == 0 ? 0.0f : (k % 11 == 0 ? -0.5f : 4.0f * next());
    w.particles.push_back(p);
  }
  const std::vector<Particle> before = w.particles;
  run();
  const std::size_t n = before.size();
  auto gas = [&](std::size_t i) { return before[i].kind == w.kinds->kinds[test::VAPOR].id; };
  const float leak = 1.0f - std::exp(-0.0035f * in.dt);
  std::vector<float> change(n, 0.0f);
  for (std::size_t i = 0; i < n; ++i) {
    const float q = before[i].charge;
    if (!(q > 1e-6f) || gas(i)) continue;
    std::vector<std::size_t> receivers;
    for (std::size_t j = 0; j < n; ++j) {
      const Vec2 d = before[i].position - before[j].position;
      if (j != i && !gas(j) && length_squared(d) <= 1.115136f) receivers.push_back(j);
    }
    change[i] -= q * leak;
    if (receivers.empty()) continue;
    const float share = q * leak * 0.9975f / static_cast<float>(receivers.size());
    for (std::size_t j : receivers) change[j] += share;
  }
  std::size_t crowded = 0;
  for (std::size_t i = 0; i < n; ++i) {
    float q = before[i].charge + change[i];
    q = q < 0.0f ? 0.0f : q;
    if (q > 1e-6f) q -= std::min(0.003f * in.dt, q);
    EXPECT_EQ(w.particles[i].charge, q) << "particle " << i;
    if (length_squared(before[i].position) < 0.25f) ++crowded;
  }
  EXPECT_GT(crowded, 150u);
}

TEST_F(StepFixture, LeakChangesOnlyChargesTheRuleChanges) {
  // Enough rocks for the pool, each beyond the leak reach of the others, so every charge
  // follows the rule alone: a giver loses its leak, then the charge is held at zero from
  // below and dissipates above the floor. Uncharged rocks fill the world; the charges
  // that sit at the rule's edges are spread over it, as are a few ordinary givers.
  bounds.half_width = 40.0f;
  bounds.half_height = 32.0f;
  for (int row = 0; row < 58; ++row) {
    for (int col = 0; col < 72; ++col) {
      w.particles.push_back(particle(test::ROCK, -39.0f + 1.1f * static_cast<float>(col),
                                     -31.0f + 1.1f * static_cast<float>(row)));
    }
  }
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    const char* name;
    test::Kind kind;
    float charge;
  };
  const Case cases[] = {{"negative zero", test::ROCK, -0.0f},
                        {"at the floor", test::ROCK, 1e-6f},
                        {"below the floor", test::ROCK, 1e-9f},
                        {"just above the floor", test::ROCK, std::nextafter(1e-6f, 1.0f)},
                        {"negative", test::ROCK, -0.5f},
                        {"infinite", test::ROCK, inf},
                        {"not a number", test::ROCK, std::numeric_limits<float>::quiet_NaN()},
                        {"a gas's, which dissipates only", test::VAPOR, 0.5f},
                        {"a gas's below the floor", test::VAPOR, 1e-7f},
                        {"a giver's", test::ROCK, 3.0f}};
  const std::size_t n = w.particles.size();
  ASSERT_GE(n, PARALLEL_MIN_ITEMS);
  std::vector<const char*> names(n, "uncharged");
  for (std::size_t k = 0; k < std::size(cases); ++k) {
    for (std::size_t i = 37 * k + 5; i < n; i += 397) {
      Particle& p = w.particles[i];
      p = particle(cases[k].kind, p.position.x, p.position.y);
      p.charge = cases[k].charge;
      names[i] = cases[k].name;
    }
  }
  const std::vector<Particle> before = w.particles;
  run();
  const float leak = 1.0f - std::exp(-0.0035f * in.dt);
  for (std::size_t i = 0; i < n; ++i) {
    const float q = before[i].charge;
    const bool gives = q > 1e-6f && before[i].kind != w.kinds->kinds[test::VAPOR].id;
    float c = q + (gives ? -(q * leak) : 0.0f);
    c = c < 0.0f ? 0.0f : c;
    if (!std::isfinite(c)) {
      c = 0.0f;
    } else if (c > 1e-6f) {
      c -= std::min(0.003f * in.dt, c);
    }
    ASSERT_EQ(std::bit_cast<uint32_t>(w.particles[i].charge), std::bit_cast<uint32_t>(c))
        << names[i] << ", particle " << i;
  }
}

TEST_F(StepFixture, SmallChargeDissipatesCompletely) {
  in.dt = 1.0f;
  w.particles = {particle(test::VAPOR, 0.0f, 0.0f)};
  w.particles[0].charge = 0.002f;
  run();
  EXPECT_EQ(w.particles[0].charge, 0.0f);
  EXPECT_NEAR(temp(0), 20.0f + 0.002f * 16.666666f, 1e-5f);
}

// ---- velocities, swimmers and the hand-over ------------------------------------------

TEST_F(StepFixture, VelocitiesGetGasDragLiquidCapAndReachTheBodies) {
  w.particles = {particle(test::VAPOR, 0.0f, 0.0f), particle(test::WATER, 10.0f, 0.0f),
                 particle(test::ROCK, -10.0f, 0.0f), particle(test::ROCK, 0.0f, 10.0f),
                 particle(test::ROCK, 0.0f, -10.0f)};
  w.particles[0].velocity = {10.0f, 0.0f};
  w.particles[1].velocity = {1000.0f, 0.0f};
  w.particles[2].velocity = {1000.0f, 0.0f};
  w.particles[3].velocity = {1.0f, 2.0f};
  w.particles[3].held = true;
  w.particles[4].velocity = {3.0f, 0.0f};
  in.gravity_mode = GravityMode::negative;
  bodies.assign(4, BodyVelocity{});  // shorter than the particle list
  step(w, bodies, bounds, in);
  EXPECT_FLOAT_EQ(v(0).x, 10.0f * (1.0f - 0.25f / 60.0f));
  EXPECT_NEAR(std::sqrt(length_squared(v(1))), 900.0f, 1e-3f);
  EXPECT_EQ(v(2).x, 1000.0f);
  EXPECT_EQ(v(3), (Vec2{1.0f, 2.0f}));
  EXPECT_EQ(bodies[3].linear, (Vec2{1.0f, 2.0f}));  // held: unchanged but handed over
  EXPECT_EQ(bodies[2].linear, v(2));
  EXPECT_FLOAT_EQ(v(4).y, -9.81f / 60.0f);  // beyond the bodies: keeps the step's value
}

TEST_F(StepFixture, MicrobesSwimOnlyAmongFourWaterParticles) {
  w.material_repulsion_strength = 0.0f;
  const float dt = in.dt;
  w.particles = {particle(test::MICROBE, 0.0f, 0.0f), particle(test::WATER, 1.5f, 0.0f),
                 particle(test::WATER, -1.5f, 0.0f), particle(test::WATER, 0.0f, 1.5f),
                 particle(test::ORGANIC, 0.0f, -1.5f)};
  w.particles[0].velocity = {1.0f, 0.0f};
  const uint32_t rng_before = w.rng;
  run();
  EXPECT_EQ(v(0), (Vec2{1.0f, 0.0f}));  // organic is not water
  EXPECT_EQ(w.rng, rng_before);
  w.particles[4].kind = "water";
  run();
  EXPECT_NEAR(std::sqrt(length_squared(v(0))), 5.0f, 1e-5f);
  EXPECT_EQ(bodies[0].linear, v(0));  // the new heading reaches the body too
  float heading = w.particles[0].theta;
  float turn = std::min(heading, 6.2831855f - heading);
  EXPECT_LE(turn, 10.0f * dt + 1e-6f);
}

TEST_F(StepFixture, MicrobeAtRestSteersFromItsHeading) {
  w.material_repulsion_strength = 0.0f;
  w.particles = {particle(test::MICROBE, 0.0f, 0.0f), particle(test::WATER, 1.5f, 0.0f),
                 particle(test::WATER, -1.5f, 0.0f), particle(test::WATER, 0.0f, 1.5f),
                 particle(test::WATER, 0.0f, -1.5f)};
  w.particles[0].theta = 2.0f;
  run();
  EXPECT_NEAR(w.particles[0].theta, 2.0f, 10.0f * in.dt + 1e-6f);
  EXPECT_NEAR(v(0).x, 5.0f * std::cos(w.particles[0].theta), 1e-5f);
}

// Enough swimmers for the pool, in groups far apart: a microbe among four water particles
// steers, one among three (and an organic one) does not, and a held one among four does
// not either. Each steering microbe, at rest, turns from its heading by one draw of the
// World's random source, taken in particle order whichever thread steers it.
TEST_F(StepFixture, SwimmersDrawTheirHeadingsInParticleOrderAcrossRuns) {
  w.material_repulsion_strength = 0.0f;
  bounds.half_width = 1000.0f;
  bounds.half_height = 500.0f;
  const std::size_t groups = 1000;
  for (std::size_t g = 0; g < groups; ++g) {
    const float x = -950.0f + 10.0f * static_cast<float>(g % 190);
    const float y = -450.0f + 10.0f * static_cast<float>(g / 190);
    w.particles.push_back(particle(test::MICROBE, x, y));
    w.particles.back().theta = 0.5f + 0.001f * static_cast<float>(g);
    w.particles.back().held = g % 3 == 2;
    w.particles.push_back(particle(test::WATER, x + 1.5f, y));
    w.particles.push_back(particle(test::WATER, x - 1.5f, y));
    w.particles.push_back(particle(test::WATER, x, y + 1.5f));
    w.particles.push_back(particle(g % 3 == 1 ? test::ORGANIC : test::WATER, x, y - 1.5f));
  }
  uint32_t source = w.rng;
  std::vector<float> headings(groups);
  for (std::size_t g = 0; g < groups; ++g) {
    headings[g] = w.particles[5 * g].theta;
    if (g % 3 != 0) continue;
    const float u = rng_unit(source);
    headings[g] = std::fmod(headings[g] + (2.0f * u - 1.0f) * 10.0f * in.dt, 6.2831855f);
  }
  tbb::global_control limit(tbb::global_control::max_allowed_parallelism, 8);
  tbb::task_arena(8).execute([&] { run(); });
  EXPECT_EQ(w.rng, source);
  for (std::size_t g = 0; g < groups; ++g) {
    SCOPED_TRACE(g);
    ASSERT_NEAR(w.particles[5 * g].theta, headings[g], 1e-6f);
    if (g % 3 == 0) {
      ASSERT_NEAR(std::sqrt(length_squared(v(5 * g))), 5.0f, 1e-5f);
    }
  }
}

TEST_F(StepFixture, BondsBreakInTheStepOnceSettled) {
  in.dt = 1.0f / 60.0f;
  w.particles = {particle(test::STONE, 0.0f, 0.0f), particle(test::STONE, 0.88f, 0.0f),
                 particle(test::STONE, 5.0f, 0.0f), particle(test::STONE, 5.88f, 0.0f)};
  w.particles[0].velocity = {-10.0f, 0.0f};
  w.particles[2].velocity = {-1.0f, 0.0f};
  w.bonds = {{0, 1, 0}, {2, 3, 0}};
  run();
  ASSERT_EQ(w.bonds.size(), 1u);  // 10 x 1.5 x 60 = 900 > 250; 1 x 1.5 x 60 = 90 holds
  EXPECT_EQ(w.bonds[0].first, 2u);
  EXPECT_EQ(v(2), v(3));  // the kept bond took out the relative motion
  EXPECT_EQ(v(0).x, -10.0f);
}

// ---- coarse thermal mode -------------------------------------------------------------

TEST_F(StepFixture, CoarseThermalRecomputesEveryFourthStepAt120Hz) {
  in.dt = 1.0f / 120.0f;
  in.gravity_mode = GravityMode::negative;
  w.lossy.coarse_thermal = true;
  for (int i = 0; i < 3; ++i) w.particles.push_back(particle(test::ROCK, 0.0f, 0.8f * i, 100.0f));
  std::vector<float> clocks;
  for (int s = 0; s < 8; ++s) {
    w.particles[0].pressure = -1.0f;  // only a local pass overwrites it
    float before = temp(0);
    run();
    clocks.push_back(w.thermal_clock);
    bool local = (s % 4) == 3;
    EXPECT_EQ(w.particles[0].pressure != -1.0f, local) << "step " << s;
    EXPECT_EQ(temp(0) != before, local) << "step " << s;
  }
  EXPECT_FLOAT_EQ(clocks[0], 1.0f / 120.0f);
  EXPECT_FLOAT_EQ(clocks[2], 3.0f / 120.0f);
  EXPECT_EQ(clocks[3], 0.0f);
  EXPECT_EQ(clocks[7], 0.0f);
}

TEST_F(StepFixture, CoarseStepsReuseTheCachedThermalForces) {
  in.dt = 1.0f / 120.0f;
  // Gravity acts before the thermal forces: the cache must hold what they added alone, or
  // the coarse step would count gravity twice.
  in.gravity_mode = GravityMode::negative;
  w.lossy.coarse_thermal = true;
  const float t = 330.0f;
  w.particles = {particle(test::ROCK, 0.0f, 0.0f, t), particle(test::ROCK, 1.0f, 0.0f, t)};
  run();  // computes and caches
  Vec2 first = v(0);
  ASSERT_LT(first.x, 0.0f);
  ASSERT_LT(first.y, 0.0f);
  w.particles[1].position = {5.0f, 0.0f};  // moved away: a fresh pass would push nothing
  w.particles[0].velocity = {0.0f, 0.0f};
  run();
  EXPECT_EQ(v(0), first);
  w.particles.push_back(particle(test::ROCK, -9.0f, 0.0f));  // the cache no longer fits
  w.particles[0].velocity = {0.0f, 0.0f};
  run();
  EXPECT_EQ(v(0).x, 0.0f);
  EXPECT_EQ(v(0).y, first.y);
}

// ---- the pool ------------------------------------------------------------------------

std::vector<Particle> mixed_scene(std::size_t n) {
  const test::Kind kinds[] = {test::WATER, test::SAND, test::STONE, test::VAPOR, test::DUST};
  std::vector<Particle> ps;
  for (std::size_t k = 0; k < n; ++k) {
    float x = static_cast<float>(k % 90) * 0.7f - 31.0f + 0.05f * static_cast<float>(k % 7);
    float y = static_cast<float>(k / 90) * 0.62f - 17.0f;
    Particle p = particle(kinds[k % 5], x, y, 20.0f + static_cast<float>(k % 13) * 30.0f);
    if (k % 17 == 0) p.charge = 0.6f;
    ps.push_back(p);
  }
  return ps;
}

bool same_bits(const std::vector<Particle>& a, const std::vector<Particle>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const float fa[] = {a[i].position.x, a[i].position.y, a[i].velocity.x, a[i].velocity.y,
                        a[i].temperature, a[i].pressure, a[i].charge};
    const float fb[] = {b[i].position.x, b[i].position.y, b[i].velocity.x, b[i].velocity.y,
                        b[i].temperature, b[i].pressure, b[i].charge};
    if (std::memcmp(fa, fb, sizeof fa) != 0) return false;
  }
  return true;
}

// Runs `steps` steps of a world on `threads` threads. The arena has that many slots
// whatever the machine, so the pooled forms of the pair passes (fluid forces, heat
// conduction), which only pay from several threads on, run on small machines too.
template <typename Setup>
std::vector<Particle> run_on_threads(int threads, std::size_t n, Setup setup, int steps = 3) {
  tbb::global_control limit(tbb::global_control::max_allowed_parallelism, threads);
  tbb::task_arena arena(threads);
  std::vector<Particle> out;
  arena.execute([&] {
    World w = make_world(test::test_kinds());
    w.particles = mixed_scene(n);
    WorldBounds bounds;
    StepInputs in{1.0f / 60.0f, GravityMode::negative, true, true, 20.0f};
    setup(w, bounds, in);
    std::vector<BodyVelocity> bodies(n);
    for (int s = 0; s < steps; ++s) {
      step(w, bodies, bounds, in);
      for (std::size_t i = 0; i < n; ++i) w.particles[i].position += w.particles[i].velocity * in.dt;
    }
    out = w.particles;
  });
  return out;
}

TEST(PhysicsStep, BondListsBreakTestBesideTheHeatGivesTheBitsOfOneThread) {
  // On the pool the step's break test finds its terms ahead and walks them beside the
  // conduction, which must come out as the test after the conduction in list order does on
  // one thread. The lists' pieces are cut by length: a mesh of some 35,000 particles holds
  // more than 65,536 bonds, one of 130 rows tens of thousands (both in pieces of 1,024 when
  // found ahead), and a few rows of stones among water a few thousand (pieces of 256); the
  // two shorter lists' worlds, under 16,384 particles, find their terms beside the main
  // grid's numbering in the gravity stage. Hot and cold rows make the conduction change
  // temperatures, jolts break bonds, and some ends are held or settling. Where the bonds'
  // rule has a maximum temperature, the conduction may carry an end past it: the terms
  // found ahead would be stale, and the test must wait for the conduction, streaming the
  // long list's pieces ordered by rows. Swimmers among the stones steer between the
  // velocities and the test, which then waits for them: terms found ahead in the first step
  // are thrown away, and later steps find none ahead. Where the test walks beside the
  // conduction, the particles take their changes of temperature (and of charge, where charge
  // leaks and the leak is folded into the conduction) in the copy back after the test; a
  // charged stone leaks to its neighbours, a charged vapour among the water only dissipates
  // (with no charge leaking, the conduction takes the dissipation), into heat either way.
  enum class Charged { none, stones, vapour };
  struct Case {
    const char* name;
    bool rule_reads_temperature;
    bool swimmers;
    Charged charged;
    uint32_t rows;
    uint32_t stone_rows;  // the rows above are water, which bonds to nothing
    std::size_t min_bonds, max_bonds;
  };
  static const KindTable hot_limited = [] {
    KindTable t = test::make_test_kinds();
    for (SimBondRule& r : t.bond_rules) {
      r.has_maximum_temperature = true;
      r.maximum_temperature = 30.0f;
    }
    return t;
  }();
  constexpr std::size_t NO_LIMIT = std::numeric_limits<std::size_t>::max();
  for (const Case c :
       {Case{"long list, rule without a maximum temperature", false, false, Charged::none, 390, 390, 65536, NO_LIMIT},
        Case{"long list, rule with a maximum temperature", true, false, Charged::none, 390, 390, 65536, NO_LIMIT},
        Case{"long list, swimmers among the stones", false, true, Charged::none, 390, 390, 65536, NO_LIMIT},
        Case{"long list, charged stones", false, false, Charged::stones, 390, 390, 65536, NO_LIMIT},
        Case{"list of tens of thousands", false, false, Charged::none, 130, 130, 8192, 65535},
        Case{"short list", false, false, Charged::none, 60, 20, 1024, 8191},
        Case{"short list, charged stones", false, false, Charged::stones, 60, 20, 1024, 8191},
        Case{"short list, charged vapour among the water", false, false, Charged::vapour, 60, 20, 1024, 8191},
        Case{"short list, rule with a maximum temperature", true, false, Charged::none, 60, 20, 1024, 8191}}) {
    SCOPED_TRACE(c.name);
    std::vector<Particle> results[2];
    std::vector<BodyVelocity> result_bodies[2];
    std::size_t bond_counts[2] = {0, 0};
    for (int pass = 0; pass < 2; ++pass) {
      const int threads = pass == 0 ? 1 : 8;
      tbb::global_control limit(tbb::global_control::max_allowed_parallelism, threads);
      tbb::task_arena arena(threads);
      arena.execute([&] {
        World w = make_world(c.rule_reads_temperature ? hot_limited : test::test_kinds());
        WorldBounds bounds;
        bounds.half_width = 40.0f;
        bounds.half_height = 200.0f;
        constexpr uint32_t columns = 90;
        for (uint32_t k = 0; k < columns * c.rows; ++k) {
          const float jitter = 0.015f * static_cast<float>((k * 37) % 5) - 0.03f;
          const bool vapour = c.charged == Charged::vapour && k % 13 == 4;
          const test::Kind kind = k / columns >= c.stone_rows         ? (vapour ? test::VAPOR : test::WATER)
                                  : c.swimmers && k % 401 == 200 ? test::MICROBE
                                                                 : test::STONE;
          Particle p = particle(kind, static_cast<float>(k % columns) * 0.8f - 36.0f + jitter,
                                static_cast<float>(k / columns) * 0.8f - 160.0f - jitter);
          p.velocity = {jitter, 2.0f * jitter};
          p.held = k % 97 == 5;
          if ((c.charged == Charged::stones && k % 7 == 3) || (vapour && k / columns >= c.stone_rows)) {
            p.charge = 0.6f;
          }
          w.particles.push_back(p);
        }
        form_bonds(w, bounds);
        ASSERT_GE(w.bonds.size(), c.min_bonds);
        ASSERT_LE(w.bonds.size(), c.max_bonds);
        for (std::size_t k = 0; k < w.particles.size(); ++k) {
          w.particles[k].temperature = (k / columns) % 3 == 0 ? 80.0f : 30.0f;
        }
        for (std::size_t i = 0; i < w.bonds.size(); i += 9) w.bonds[i].settle_steps = 1;
        StepInputs in{1.0f / 60.0f, GravityMode::negative, true, false, 20.0f};
        std::vector<BodyVelocity> bodies(w.particles.size());
        for (int s = 0; s < 3; ++s) {
          for (std::size_t k = 17 + 5 * static_cast<std::size_t>(s); k < w.particles.size(); k += 113) {
            w.particles[k].velocity = {60.0f, -40.0f};
          }
          step(w, bodies, bounds, in);
          for (Particle& p : w.particles) p.position += p.velocity * in.dt;
        }
        results[pass] = w.particles;
        result_bodies[pass] = bodies;
        bond_counts[pass] = w.bonds.size();
      });
    }
    EXPECT_EQ(bond_counts[0], bond_counts[1]);
    EXPECT_TRUE(same_bits(results[0], results[1]));
    EXPECT_EQ(std::memcmp(result_bodies[0].data(), result_bodies[1].data(),
                          result_bodies[0].size() * sizeof(BodyVelocity)), 0);
  }
}

TEST(PhysicsStep, PoolAndOneThreadGiveTheSameBitsAndRunsRepeat) {
  const std::size_t n = 5200;  // above the pool threshold
  auto plain = [](World&, WorldBounds&, StepInputs&) {};
  std::vector<Particle> one = run_on_threads(1, n, plain);
  std::vector<Particle> many = run_on_threads(8, n, plain);
  std::vector<Particle> again = run_on_threads(8, n, plain);
  EXPECT_TRUE(same_bits(one, many));
  EXPECT_TRUE(same_bits(many, again));
}

TEST(PhysicsStep, PooledHeatConductionKeepsTheSerialBitsInUnevenWorlds) {
  // The pooled conduction adds up over bands of cells balanced by their pairs, and hands
  // each particle its change (and, with no charge leaking, its dissipation) once its sums
  // are complete. A crowded pile under a thin, wide gas makes bands of very unequal weight,
  // some lines heavier than a band's share (which leaves bands empty). Particles listed in
  // a scattered order number the cells all over the world, so the bands follow rows or
  // columns instead of cell numbers, and the particles at their borders take terms from
  // several bands, which must meet in the serial walk's order.
  struct Case {
    const char* name;
    bool charged;       // charge leaks: conduction leaves the dissipation to the leak
    float pile_spacing;
    bool scattered;     // the particles listed in an order unrelated to where they lie
  };
  const Case cases[] = {{"dense pile, no leak", false, 0.42f, false},
                        {"dense pile, charge leaks", true, 0.42f, false},
                        {"loose pile, no leak", false, 0.7f, false},
                        {"dense pile, scattered", false, 0.42f, true},
                        {"loose pile, scattered, charge leaks", true, 0.7f, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto uneven = [&c](World& w, WorldBounds&, StepInputs&) {
      w.particles.clear();
      const test::Kind pile[] = {test::SAND, test::STONE, test::WATER};
      for (std::size_t k = 0; k < 4200; ++k) {
        const float x = static_cast<float>(k % 60) * c.pile_spacing - 12.0f;
        const float y = static_cast<float>(k / 60) * c.pile_spacing * 0.9f - 30.0f;
        Particle p = particle(pile[k % 3], x, y, 10.0f + static_cast<float>(k % 29) * 15.0f);
        if (c.charged && k % 11 == 0) p.charge = 0.5f;
        w.particles.push_back(p);
      }
      for (std::size_t k = 0; k < 1500; ++k) {
        const float x = static_cast<float>(k % 50) * 1.3f - 32.0f;
        const float y = static_cast<float>(k / 50) * 1.1f + 5.0f;
        Particle p = particle(test::VAPOR, x, y, 120.0f + static_cast<float>(k % 7) * 20.0f);
        if (k % 5 == 0) p.charge = 0.4f;  // a gas's charge never leaks, only dissipates
        w.particles.push_back(p);
      }
      if (c.scattered) {
        // 2311 is prime to the 5700 particles: each lands on a place of its own.
        std::vector<Particle> scattered(w.particles.size());
        for (std::size_t k = 0; k < w.particles.size(); ++k) {
          scattered[(k * 2311) % w.particles.size()] = w.particles[k];
        }
        w.particles = scattered;
      }
    };
    const std::size_t n = 5700;
    std::vector<Particle> one = run_on_threads(1, n, uneven);
    std::vector<Particle> many = run_on_threads(8, n, uneven);
    EXPECT_TRUE(same_bits(one, many));
  }
}

// The main grid keeps the lists it holds when they were built from the very inputs the
// step lists (every particle at its own index, in cells of the main size, as the impact
// heat leaves them): only its points are new. A particle that moved within its cell keeps
// the lists but not the points; one that changed cells needs a new build. Each must step
// to the bits of a world whose grid was forgotten, with the same tables, and those must be
// the tables a build of the step's inputs makes (the step numbers the cells and leaves the
// lists and the links to a later pass, run by run on the pool; in a large world the
// numbering itself runs beside that pass's samples).
TEST(PhysicsStep, MainGridKeepsItsListsOnlyWhileNoParticleChangedCell) {
  enum class Move { none, within_its_cell, to_another_cell, many_to_other_cells };
  // Above the pool threshold, and a large world.
  for (std::size_t n : {std::size_t{5200}, std::size_t{17000}}) {
  // The lists as a plain build leaves them, or placed with each member's rank kept (as the
  // impact heat leaves them), from which a few particles' moves renumber the cells.
  for (bool ranked : {false, true}) {
  for (Move move : {Move::none, Move::within_its_cell, Move::to_another_cell, Move::many_to_other_cells}) {
    SCOPED_TRACE(static_cast<int>(move));
    SCOPED_TRACE(ranked ? "placed with ranks" : "built");
    SCOPED_TRACE(n);
    World kept = make_world(test::test_kinds());
    kept.particles = mixed_scene(n);
    SpatialGrid& g = kept.grid;
    begin_grid_in_place(g, MAIN_CELL, n, false);
    for (std::size_t i = 0; i < n; ++i) {
      g.members[i] = static_cast<uint32_t>(i);
      g.keys[i] = cell_of(kept.particles[i].position, MAIN_CELL);
    }
    if (ranked) {
      grid_begin_placing(g);
      for (std::size_t m = 0; m < n; ++m) grid_place_member(g, m);
      for (std::size_t c = 0; c < grid_cell_count(g); ++c) grid_link_cell(g, c);
    } else {
      build_grid(g);
    }
    // Particle 777 moves halfway to its cell's lower left corner, or a cell and more right;
    // or every 97th particle moves to where another one lies, far off in order and place.
    const Vec2 at = kept.particles[777].position;
    const Vec2 corner{std::floor(at.x / MAIN_CELL) * MAIN_CELL, std::floor(at.y / MAIN_CELL) * MAIN_CELL};
    if (move == Move::within_its_cell) kept.particles[777].position += (corner - at) * 0.5f;
    if (move == Move::to_another_cell) kept.particles[777].position += Vec2{2.0f, 0.0f};
    if (move == Move::many_to_other_cells) {
      for (std::size_t i = 5; i < n; i += 97) {
        kept.particles[i].position = kept.particles[(i + n / 2) % n].position + Vec2{0.01f, 0.02f};
      }
    }
    World fresh = kept;
    clear_grid(fresh.grid);
    const WorldBounds bounds;
    const StepInputs in{1.0f / 60.0f, GravityMode::negative, false, true, 20.0f};
    std::vector<BodyVelocity> bodies(n);
    step(kept, bodies, bounds, in);
    step(fresh, bodies, bounds, in);
    EXPECT_TRUE(same_bits(kept.particles, fresh.particles));
    SpatialGrid built;
    begin_grid(built, MAIN_CELL);
    built.members = fresh.grid.members;
    built.keys = fresh.grid.keys;
    built.points = fresh.grid.points;
    grid_begin_placing(built, true);
    for (std::size_t m = 0; m < n; ++m) grid_place_member_with_point(built, m);
    for (std::size_t c = 0; c < grid_cell_count(built); ++c) grid_link_cell(built, c);
    for (const SpatialGrid* g : {&kept.grid, &fresh.grid}) {
      EXPECT_EQ(g->cell_keys, built.cell_keys);
      EXPECT_EQ(g->cell_start, built.cell_start);
      EXPECT_EQ(g->entries, built.entries);
      EXPECT_EQ(g->around, built.around);
      EXPECT_EQ(g->member_cell, built.member_cell);
      // Lists kept from a plain build hold no ranks.
      if (g->ranks_held) {
        EXPECT_EQ(g->member_rank, built.member_rank);
      }
      ASSERT_EQ(g->entry_points.size(), n);
      for (std::size_t e = 0; e < n; ++e) {
        ASSERT_EQ(std::memcmp(&g->entry_points[e], &built.entry_points[e], sizeof(Vec2)), 0) << "entry " << e;
      }
    }
  }
  }
  }
}

// The fluid pair search skips neighbour cells that lie beyond any pair's reach; every
// pair within its range must still be found, on one thread and on the pool, and both
// must give the same bits (the pool bounds the pressure-response search apart). The scenes
// mix liquid and gas (a gas pair reaches far, a mixed pair only as far as the liquid's
// distance) or hold one of them alone, at temperatures that widen the ranges by differing
// amounts, on a jittered grid that puts points close to the cell boundaries.
TEST(PhysicsStep, FluidSearchFindsEveryPairWithinRange) {
  auto envelope = [](const FluidSample& a, const FluidSample& b) {
    float d;
    if (a.gas && b.gas) {
      d = std::min(a.distance, b.distance);
    } else if (a.gas || b.gas) {
      d = a.gas ? b.distance : a.distance;
    } else {
      d = std::max(a.distance, b.distance);
      if (a.cohesion_distance > 0.0f && b.cohesion_distance > 0.0f) {
        d = std::max(d, std::max(a.cohesion_distance, b.cohesion_distance));
      }
    }
    return d + a.expansion + b.expansion;
  };
  // The walk sifts its candidates by the mix of kinds it holds.
  struct Mix {
    const char* name;
    std::vector<test::Kind> kinds;
  };
  const Mix mixes[] = {{"liquid and gas", {test::WATER, test::VAPOR, test::WATER, test::SAND}},
                       {"liquid alone", {test::WATER, test::SAND}},
                       {"gas alone", {test::VAPOR, test::SAND}}};
  for (const Mix& mix : mixes) {
    SCOPED_TRACE(mix.name);
    std::vector<Particle> results[2];
    for (int threads : {1, 8}) {
      SCOPED_TRACE(threads);
      tbb::global_control limit(tbb::global_control::max_allowed_parallelism, threads);
      tbb::task_arena arena(threads);
      arena.execute([&] {
        World w = make_world(test::test_kinds());
        uint32_t rng = 12345u;
        for (std::size_t k = 0; k < 5200; ++k) {
          const float jx = rng_unit(rng), jy = rng_unit(rng), heat = rng_unit(rng);
          w.particles.push_back(particle(mix.kinds[k % mix.kinds.size()],
                                         static_cast<float>(k % 100) * 0.55f - 27.0f + 0.5f * jx,
                                         static_cast<float>(k / 100) * 0.6f - 15.0f + 0.5f * jy,
                                         60.0f + 45.0f * heat));
        }
        WorldBounds bounds;
        bounds.half_width = 40.0f;
        bounds.half_height = 30.0f;
        StepInputs in{1.0f / 60.0f, GravityMode::zero, false, false, 20.0f};
        std::vector<BodyVelocity> bodies(w.particles.size());
        step(w, bodies, bounds, in);
        uint64_t expected = 0;
        const std::size_t n = w.particles.size();
        // What the walk read of particle i: its kind's distances and its expansion.
        auto sample = [&](std::size_t i) {
          const KindPhysics& k = w.kinds->kinds[w.particle_kind_indices[i]];
          FluidSample f;
          f.expansion = w.fluid_listings[i].expansion;
          f.distance = k.repulsion_distance;
          f.cohesion_distance = k.surface_tension_distance;
          f.gas = k.gas;
          return f;
        };
        for (std::size_t i = 0; i < n; ++i) {
          if (!w.kinds->kinds[w.particle_kind_indices[i]].fluid) continue;
          for (std::size_t j = i + 1; j < n; ++j) {
            if (!w.kinds->kinds[w.particle_kind_indices[j]].fluid) continue;
            const float range = envelope(sample(i), sample(j));
            if (length_squared(w.particles[i].position - w.particles[j].position) < range * range) {
              ++expected;
            }
          }
        }
        EXPECT_GT(expected, 5000u);
        EXPECT_EQ(w.fluid_pair_count, expected);
        results[threads == 1 ? 0 : 1] = w.particles;
      });
    }
    EXPECT_TRUE(same_bits(results[0], results[1]));
  }
}

// A walk whose fluids are all gases works its pairs' terms out four at a time; a liquid
// far from the gas, which sends the walk down the general pair body, must leave every gas
// with the same bits. The cloud is crowded enough for pairs closer than the near distance
// (the exponential case) and for forces over the pair limit, at temperatures that give the
// particles different reaches, with a held particle and one whose repulsion is off.
TEST(PhysicsStep, GasOnlyWalkGivesTheGeneralPairBodysBits) {
  std::vector<Particle> results[2];
  for (int with_liquid = 0; with_liquid < 2; ++with_liquid) {
    SCOPED_TRACE(with_liquid);
    World w = make_world(test::test_kinds());
    uint32_t rng = 4242u;
    for (std::size_t k = 0; k < 900; ++k) {
      const float jx = rng_unit(rng), jy = rng_unit(rng), heat = rng_unit(rng);
      w.particles.push_back(particle(test::VAPOR,
                                     static_cast<float>(k % 30) * 0.45f - 7.0f + 0.4f * jx,
                                     static_cast<float>(k / 30) * 0.45f - 7.0f + 0.4f * jy,
                                     20.0f + 90.0f * heat));
    }
    // Strong enough that the close pairs' forces run over the pair limit.
    w.material_repulsion_strength = 8.0f;
    w.particles[17].held = true;
    w.repulsion_disabled.assign(w.particles.size(), 0);
    w.repulsion_disabled[301] = 1;
    if (with_liquid != 0) w.particles.push_back(particle(test::WATER, 30.0f, 20.0f));
    WorldBounds bounds;
    bounds.half_width = 40.0f;
    bounds.half_height = 30.0f;
    StepInputs in{1.0f / 60.0f, GravityMode::zero, false, false, 20.0f};
    std::vector<BodyVelocity> bodies(w.particles.size());
    for (int s = 0; s < 3; ++s) step(w, bodies, bounds, in);
    EXPECT_GT(w.fluid_pair_count, 20000u);
    results[with_liquid] = w.particles;
    results[with_liquid].resize(900);
  }
  EXPECT_TRUE(same_bits(results[0], results[1]));
}

TEST(PhysicsStep, GatheredPairPassesKeepTheSerialBits) {
  // Each case switches on a rule of the pair passes that their pooled forms must honour in
  // the serial order: held particles, pairs with repulsion off, thinned pair sampling,
  // a wraparound canvas, heat exchanges scaled by the summed exposures, charged
  // neighbours that repel, cells found by hashing, a world so wide and flat that a pair
  // can span several bands, a crowd that leaves bands empty, a gas-only pair list (no
  // pressure-response pass at all), and kind-pair attraction.
  struct Case {
    const char* name;
    void (*setup)(World&, WorldBounds&, StepInputs&);
  };
  const Case cases[] = {
      {"held and repulsion off",
       [](World& w, WorldBounds&, StepInputs&) {
         w.repulsion_disabled.assign(w.particles.size(), 0);
         for (std::size_t i = 0; i < w.particles.size(); i += 23) w.particles[i].held = true;
         for (std::size_t i = 5; i < w.particles.size(); i += 31) w.repulsion_disabled[i] = 1;
       }},
      {"thinned sampling on a wraparound canvas",
       [](World& w, WorldBounds& b, StepInputs& in) {
         w.liquid_fidelity = 2;
         b.border_mode = BorderMode::wraparound;
         in.gravity_mode = GravityMode::radial;
       }},
      {"scorching neighbours: exposures past one half scale the fluxes",
       [](World& w, WorldBounds&, StepInputs&) {
         for (std::size_t i = 0; i < w.particles.size(); ++i) {
           w.particles[i].temperature = (i % 3 == 0) ? 1400.0f : 20.0f + static_cast<float>(i % 7);
         }
       }},
      {"a charged crowd, some of it held",
       [](World& w, WorldBounds&, StepInputs&) {
         for (std::size_t i = 0; i < w.particles.size(); i += 2) {
           w.particles[i].charge = 0.2f + 0.01f * static_cast<float>(i % 7);
         }
         for (std::size_t i = 0; i < w.particles.size(); i += 29) w.particles[i].held = true;
       }},
      {"two clumps far apart: the grids hash their cells instead of a table",
       [](World& w, WorldBounds&, StepInputs&) {
         for (std::size_t i = 0; i < w.particles.size(); i += 3) {
           w.particles[i].position += Vec2{260.0f, 190.0f};
         }
       }},
      {"a long thin strip: a cell's row below lies many bands of the walk back",
       [](World& w, WorldBounds&, StepInputs&) {
         for (std::size_t i = 0; i < w.particles.size(); ++i) {
           w.particles[i].position = {static_cast<float>(i % 1300) * 0.45f - 290.0f,
                                      static_cast<float>(i / 1300) * 0.5f};
         }
       }},
      // Most of the walk's work in one crowded cell: several cuts fall on the same cell,
      // so some bands hold no cell at all, and a cell's band is found past them.
      {"a crowd of water in one cell: bands with no cells",
       [](World& w, WorldBounds&, StepInputs&) {
         for (std::size_t i = 0; i < w.particles.size(); i += 10) {
           w.particles[i].position = {0.02f * static_cast<float>(i % 13),
                                      0.02f * static_cast<float>(i % 11)};
         }
       }},
      {"gases only",
       [](World& w, WorldBounds&, StepInputs&) {
         for (std::size_t i = 0; i < w.particles.size(); ++i) {
           w.particles[i].kind = test::test_kinds().kinds[test::VAPOR].id;
         }
       }},
      // Too few attraction members for the per-particle form: the pairs' walk, which the
      // pool gathers per particle in the walk's order. Sugar pushes on organic from either
      // side of it in the member order; held particles still pull.
      {"kind-pair attraction, some held",
       [](World& w, WorldBounds&, StepInputs&) {
         for (std::size_t i = 0; i < w.particles.size(); ++i) {
           if (i % 4 == 0) w.particles[i].kind = test::test_kinds().kinds[test::ORGANIC].id;
           if (i % 4 == 1) w.particles[i].kind = test::test_kinds().kinds[test::SUGAR].id;
           if (i % 19 == 0) w.particles[i].held = true;
         }
       }},
      // The kicks are made in the pass that lists the charged particles and added after the
      // pushes, so a charged particle that is also kicked takes both, in that order.
      {"charged dust among charged rock, some held",
       [](World& w, WorldBounds&, StepInputs&) {
         for (std::size_t i = 0; i < w.particles.size(); ++i) {
           if (i % 3 == 0) w.particles[i].kind = test::test_kinds().kinds[test::DUST].id;
           if (i % 2 == 0) w.particles[i].charge = 0.3f + 0.01f * static_cast<float>(i % 5);
           if (i % 37 == 0) w.particles[i].held = true;
         }
       }},
      // Which swimmers steer is found on the pool; their headings draw in particle order.
      {"swimmers among water",
       [](World& w, WorldBounds&, StepInputs&) {
         for (std::size_t i = 0; i < w.particles.size(); i += 3) {
           w.particles[i].kind = test::test_kinds().kinds[test::MICROBE].id;
         }
       }},
      // A clump takes pulls from organic members listed before and after it, and its own
      // turn's pulls in between.
      {"kind-pair attraction reaching far: hundreds of pulls on each particle",
       [](World& w, WorldBounds&, StepInputs&) {
         static const KindTable far = [] {
           KindTable t = test::make_test_kinds();
           set_attraction(t, test::ORGANIC, test::ORGANIC, 10.0f, 12.0f);
           set_attraction(t, test::SUGAR, test::ORGANIC, -10.0f, 12.0f);
           set_attraction(t, test::ORGANIC, test::CLUMP, 5.0f, 9.0f);
           return t;
         }();
         w.kinds = &far;
         const test::Kind kinds[] = {test::ORGANIC, test::SUGAR, test::CLUMP};
         for (std::size_t i = 0; i < w.particles.size(); ++i) {
           if (i % 4 < 3) w.particles[i].kind = far.kinds[kinds[i % 4]].id;
         }
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(same_bits(run_on_threads(1, 5200, c.setup), run_on_threads(8, 5200, c.setup)));
  }
}

}  // namespace
}  // namespace sorvane
