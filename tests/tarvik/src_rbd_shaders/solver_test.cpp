// The contact solver on the CPU back end: constraint setup from manifolds, per-body lists,
// the per-substep update, the sweeps (signs, clamps, friction), integration clamps, the
// three warm starts, and a small stack that must come to rest.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <numeric>
#include <random>
#include <string>

#include "contact_rig.h"

namespace tarvik_test {
namespace {

const char* kSolver = "dynamics::solver";

// A fixed floor (top face at y = 0) and balls of radius 0.5 on it, inverse mass 1, inverse
// inertia 2.
struct FloorScene {
  ContactRig rig;
  FloorScene() { rig.add_body(cuboid(20.0f, 0.5f), pose(0.0f, -0.5f), 0.0f, 0.0f); }
  uint32_t add_ball(float x, float y) { return rig.add_body(ball(0.5f), pose(x, y), 1.0f, 2.0f); }
  void prepare() {
    rig.allocate(64);
    rig.broad_phase();
    rig.narrow_phase();
    rig.prepare();
  }
};

TEST(SolverSetup, BallOnFixedFloorBuildsJacobiansAndMasses) {
  FloorScene s;
  uint32_t b = s.add_ball(0.0f, 0.49f);
  s.rig.vels[b].linear = {2.0f, -1.0f};
  s.rig.materials[0].restitution = 0.5f;
  s.rig.materials[b].restitution = 0.5f;
  s.prepare();
  ASSERT_EQ(s.rig.counts.total, 1u);
  const GpuContactConstraint& c = s.rig.constraints[0];
  ASSERT_EQ(c.point_count, 1u);
  EXPECT_EQ(c.body1, 0u);
  EXPECT_EQ(c.body2, b);
  EXPECT_NEAR(c.direction.y, -1.0f, 1e-6f);  // minus the normal, which points up from the floor
  EXPECT_EQ(c.inv_mass1, glm::vec2(0.0f));
  EXPECT_EQ(c.inv_mass2, glm::vec2(1.0f));
  EXPECT_FLOAT_EQ(c.friction, 0.5f);
  const GpuContactNormalPart& n = c.elements[0].normal_part;
  EXPECT_NEAR(n.angular1, 0.0f, 1e-6f);
  EXPECT_NEAR(n.angular2, 0.0f, 1e-6f);
  EXPECT_NEAR(n.effective_mass, 1.0f, 1e-6f);
  // Approaching at 1 m/s with restitution 0.5: the rows start at -0.5.
  EXPECT_NEAR(n.rhs, -0.5f, 1e-6f);
  EXPECT_NEAR(n.rhs_wo_bias, -0.5f, 1e-6f);
  EXPECT_EQ(n.impulse, 0.0f);
  const GpuContactTangentPart& t = c.elements[0].tangent_part;
  // The contact point lies halfway into the overlap, 0.495 below the ball's centre.
  EXPECT_NEAR(t.angular1, -0.495f, 1e-5f);
  EXPECT_NEAR(t.angular2, -0.495f, 1e-5f);
  EXPECT_NEAR(t.inv_inertia_angular2, -0.99f, 1e-5f);
  EXPECT_NEAR(t.effective_mass, 1.0f / (1.0f + 2.0f * 0.495f * 0.495f), 1e-5f);
  // A one-point contact keeps its builder data in its constraint.
  const GpuContactBuilderPoint bp = builder_point(c, s.rig.builders[0], 0);
  EXPECT_NEAR(bp.local_anchor2.y, -0.495f, 1e-5f);
  EXPECT_NEAR(bp.distance, -0.01f, 1e-5f);
  EXPECT_NEAR(bp.restitution_velocity, -0.5f, 1e-6f);
  // The fixed floor keeps no list; the ball lists its one constraint.
  EXPECT_EQ(s.rig.list_ends[0], 0u);
  EXPECT_EQ(s.rig.list_ends[b], 1u);
  EXPECT_EQ(s.rig.list[0], 0u);
}

TEST(SolverSetup, ListsConstraintsUnderMovableOrRemappedBodies) {
  // Bodies 0 and 1 movable, 2 fixed, 3 fixed but listed under slot 1.
  ContactRig rig;
  for (int i = 0; i < 4; ++i) rig.add_body(ball(0.5f), pose(float(i), 0.0f), i < 2 ? 1.0f : 0.0f, 1.0f);
  rig.allocate(8);
  rig.list_map[3] = 1;
  auto manifold = [](uint32_t b1, uint32_t b2, uint32_t points) {
    GpuContactManifold m{};
    m.bodies[0] = b1;
    m.bodies[1] = b2;
    m.point_count = points;
    return m;
  };
  rig.manifolds[0] = manifold(0, 1, 1);  // both movable: listed twice
  rig.manifolds[1] = manifold(0, 2, 1);  // against a fixed body: listed under 0 only
  rig.manifolds[2] = manifold(1, 0, 0);  // no points: not listed
  rig.manifolds[3] = manifold(3, 2, 2);  // fixed, remapped: listed under slot 1
  rig.counts = {4, 4, 0};
  rig.manifold_args = {1, 1, 1};
  rig.prepare();
  EXPECT_EQ(rig.list_ends, (std::vector<uint32_t>{2, 4, 4, 4}));
  std::vector<uint32_t> first(rig.list.begin(), rig.list.begin() + 2);
  std::vector<uint32_t> second(rig.list.begin() + 2, rig.list.begin() + 4);
  std::sort(first.begin(), first.end());
  std::sort(second.begin(), second.end());
  EXPECT_EQ(first, (std::vector<uint32_t>{0, 1}));
  EXPECT_EQ(second, (std::vector<uint32_t>{0, 3}));
}

// One constraint between bodies at the origin whose anchors coincide, so that the point's
// distance is the builder's distance.
struct UpdateCase {
  const char* what;
  float distance;
  bool against_fixed;
  float dt, max_corrective;
};

GpuContactConstraint run_update(const UpdateCase& u, float warmstart = 1.0f) {
  std::vector<GpuContactConstraint> constraints(1);
  std::vector<GpuContactConstraintBuilder> builders(1);
  std::vector<GpuPose> poses{pose(0, 0), pose(0, 0)};
  GpuContactConstraint& c = constraints[0];
  c.direction = {0.0f, -1.0f};
  c.inv_mass1 = u.against_fixed ? glm::vec2(0.0f) : glm::vec2(1.0f);
  c.inv_mass2 = glm::vec2(1.0f);
  c.body1 = 0;
  c.body2 = 1;
  c.point_count = 1;
  c.elements[0].normal_part.impulse = 2.0f;
  c.elements[0].tangent_part.impulse = -4.0f;
  GpuContactBuilderPoint bp{};
  bp.local_anchor1 = {0.01f, 0.0f};  // 0.01 of tangential offset
  bp.distance = u.distance;
  set_builder_point(c, builders[0], 0, bp);
  GpuContactCounts counts{1, 1, 0};
  GpuSimParams p = default_params();
  p.dt = u.dt;
  p.max_corrective_velocity = u.max_corrective;
  p.warmstart_coefficient = warmstart;
  Launch(kSolver, "gpu_solver_update_constraints")
      .bind(0, 0, constraints).bind(0, 1, builders).uniform(0, 2, counts).bind(1, 0, poses)
      .uniform(1, 1, p).run(1);
  return constraints[0];
}

TEST(SolverUpdate, RightHandSidesFollowDistanceAndSoftness) {
  const float dt = 1.0f / 240.0f;
  // Error reduction per second: 2*pi*f / (dt*2*pi*f + 2*zeta), movable pair 30 Hz, fixed 60 Hz.
  const float w30 = 6.2831855f * 30.0f, w60 = 6.2831855f * 60.0f;
  const float erp30 = w30 / (dt * w30 + 20.0f), erp60 = w60 / (dt * w60 + 20.0f);
  struct Expect {
    UpdateCase in;
    float rhs, rhs_wo_bias;
    bool stiff;  // impulse scale 1 (separated) rather than the soft scale
  } cases[] = {
      {{"separated by 0.01: closes the gap in one substep", 0.01f, false, dt, 3.0f}, 2.4f, 2.4f, true},
      {{"touching counts as in contact", 0.0f, false, dt, 3.0f}, 0.0f, 0.0f, false},
      {{"penetrating, movable pair", -0.1f, false, dt, 1e18f}, -0.1f * erp30, 0.0f, false},
      {{"penetrating, against a fixed body", -0.1f, true, dt, 1e18f}, -0.1f * erp60, 0.0f, false},
      {{"penetrating, push bounded by max_cv", -0.1f, false, dt, 0.5f}, -0.5f, 0.0f, false},
  };
  for (const Expect& e : cases) {
    SCOPED_TRACE(e.in.what);
    GpuContactConstraint c = run_update(e.in);
    const GpuContactNormalPart& n = c.elements[0].normal_part;
    EXPECT_NEAR(n.rhs, e.rhs, 1e-4f);
    EXPECT_NEAR(n.rhs_wo_bias, e.rhs_wo_bias, 1e-4f);
    EXPECT_GT(c.impulse_scale, 0.0f);
    EXPECT_LT(c.impulse_scale, 1.0f);
    EXPECT_EQ(n.impulse_scale, e.stiff ? 1.0f : c.impulse_scale);
    EXPECT_NEAR(c.elements[0].tangent_part.rhs, 2.4f, 1e-4f);  // 0.01 sideways, per substep
  }
}

TEST(SolverUpdate, ZeroTimeStepMakesContactsInert) {
  GpuContactConstraint c = run_update({"dt = 0", -0.1f, false, 0.0f, 3.0f});
  EXPECT_EQ(c.impulse_scale, 0.0f);
  // A zero scale: whatever the biased right-hand side, the biased sweep applies nothing.
  EXPECT_EQ(c.elements[0].normal_part.impulse_scale, 0.0f);
  EXPECT_EQ(c.elements[0].normal_part.rhs_wo_bias, 0.0f);
}

TEST(SolverUpdateDeathTest, NegativeOrNanCorrectiveBoundStops) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (float bound : {-1.0f, NAN}) {
    EXPECT_DEATH(run_update({"", -0.1f, false, 1.0f / 240.0f, bound}),
                 "maximum corrective velocity is negative or NaN");
  }
}

TEST(SolverUpdate, ScalesStoredImpulsesByTheWarmStartCoefficient) {
  GpuContactConstraint c = run_update({"", 0.0f, false, 1.0f / 240.0f, 3.0f}, 0.5f);
  EXPECT_EQ(c.elements[0].normal_part.impulse, 1.0f);
  EXPECT_EQ(c.elements[0].tangent_part.impulse, -2.0f);
}

TEST(SolverSweep, UnbiasedSweepStopsTheBallAndClampsFriction) {
  FloorScene s;
  uint32_t b = s.add_ball(0.0f, 0.49f);
  s.rig.vels[b].linear = {2.0f, -1.0f};
  s.prepare();
  s.rig.warmstart_and_color();
  s.rig.index_uniforms = {0u, 1u};
  s.rig.index_uniforms.resize(s.rig.color_slots() + 1);
  std::iota(s.rig.index_uniforms.begin(), s.rig.index_uniforms.end(), 0u);
  s.rig.sweep(false);
  const GpuContactConstraint& c = s.rig.constraints[0];
  // The normal impulse stops the fall (mass 1); friction is bounded by 0.5 x 1.
  EXPECT_NEAR(c.elements[0].normal_part.impulse, 1.0f, 1e-5f);
  EXPECT_NEAR(c.elements[0].tangent_part.impulse, 0.5f, 1e-5f);
  const GpuVelocity& v = s.rig.solver_vels[b];
  EXPECT_NEAR(v.linear.y, 0.0f, 1e-5f);
  EXPECT_NEAR(v.linear.x, 1.5f, 1e-5f);
  EXPECT_NEAR(v.angular, -0.495f, 1e-4f);  // friction at the contact spins the ball
  EXPECT_EQ(s.rig.solver_vels[0].linear, glm::vec2(0.0f));

  // The biased sweep solves only normal rows, scaled softly.
  s.rig.solver_vels[b] = GpuVelocity{{2.0f, -1.0f}, 0.0f, 0u};
  s.rig.constraints[0].elements[0].normal_part.impulse = 0.0f;
  s.rig.constraints[0].elements[0].tangent_part.impulse = 0.0f;
  s.rig.constraints[0].elements[0].normal_part.impulse_scale = 0.5f;
  s.rig.sweep(true);
  EXPECT_NEAR(s.rig.constraints[0].elements[0].normal_part.impulse, 0.5f, 1e-5f);
  EXPECT_EQ(s.rig.constraints[0].elements[0].tangent_part.impulse, 0.0f);
  EXPECT_NEAR(s.rig.solver_vels[b].linear.x, 2.0f, 1e-6f);
}

TEST(SolverSweep, NanCandidatesBecomeZeroAndMinusTheLimit) {
  FloorScene s;
  uint32_t b = s.add_ball(0.0f, 0.49f);
  s.prepare();
  s.rig.warmstart_and_color();
  s.rig.index_uniforms.resize(s.rig.color_slots() + 1);
  std::iota(s.rig.index_uniforms.begin(), s.rig.index_uniforms.end(), 0u);
  GpuContactConstraint& c = s.rig.constraints[0];
  c.elements[0].normal_part.rhs_wo_bias = NAN;
  c.elements[0].tangent_part.rhs_wo_bias = NAN;
  c.elements[0].normal_part.impulse = 1.0f;
  c.friction = 0.5f;
  s.rig.sweep(false);
  EXPECT_EQ(c.elements[0].normal_part.impulse, 0.0f);
  EXPECT_EQ(c.elements[0].tangent_part.impulse, -0.0f);  // limit 0.5 x 0
  (void)b;
}

// A pose at random for each of SweepColour's 40 bodies.
std::vector<GpuPose> random_poses(std::mt19937& gen) {
  std::uniform_real_distribution<float> u(-1.0f, 1.0f);
  std::vector<GpuPose> poses;
  for (uint32_t b = 0; b < 40; ++b) {
    const float a = 3.14159265f * u(gen);
    poses.push_back({{std::cos(a), std::sin(a)}, {4.0f * u(gen), 4.0f * u(gen)}});
  }
  return poses;
}

// A colour of hand-made constraints for the coloured sweep. Body 0 is fixed (a floor),
// body 1 turns but does not move (the colouring ignores it as it ignores fixed bodies),
// bodies 2 .. 39 move; every field comes from a seeded generator.
struct SweepColour {
  struct Link {
    uint32_t body1, body2, points;
  };
  std::vector<GpuContactConstraint> constraints;
  std::vector<GpuVelocity> vels;

  explicit SweepColour(const std::vector<Link>& links) {
    std::mt19937 gen(7);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    auto inv_mass = [](uint32_t b) { return b < 2 ? 0.0f : 0.5f + 0.01f * float(b); };
    auto inv_inertia = [](uint32_t b) { return b == 0 ? 0.0f : 2.0f; };
    for (uint32_t b = 0; b < 40; ++b)
      vels.push_back(b == 0 ? GpuVelocity{} : GpuVelocity{{u(gen), u(gen)}, b == 1 ? u(gen) : 3.0f * u(gen), b});
    for (const Link& l : links) {
      GpuContactConstraint c{};
      const float a = 3.14159265f * u(gen);
      c.direction = {std::cos(a), std::sin(a)};
      c.inv_mass1 = glm::vec2(inv_mass(l.body1));
      c.inv_mass2 = glm::vec2(inv_mass(l.body2));
      c.impulse_scale = 0.8f;
      c.friction = 0.5f;
      c.body1 = l.body1;
      c.body2 = l.body2;
      // Both elements filled: a one-point contact's second element must be left alone.
      for (GpuContactConstraintElement& e : c.elements) {
        GpuContactNormalPart& n = e.normal_part;
        n.angular1 = u(gen), n.angular2 = u(gen);
        n.inv_inertia_angular1 = inv_inertia(l.body1) * n.angular1;
        n.inv_inertia_angular2 = inv_inertia(l.body2) * n.angular2;
        n.rhs = u(gen), n.rhs_wo_bias = u(gen);
        n.impulse = 0.5f + 0.5f * u(gen);
        n.effective_mass = 0.6f + 0.5f * u(gen);
        n.impulse_scale = 0.7f + 0.2f * u(gen);
        GpuContactTangentPart& t = e.tangent_part;
        t.angular1 = u(gen), t.angular2 = u(gen);
        t.inv_inertia_angular1 = inv_inertia(l.body1) * t.angular1;
        t.inv_inertia_angular2 = inv_inertia(l.body2) * t.angular2;
        t.rhs = u(gen), t.rhs_wo_bias = u(gen);
        t.impulse = 0.3f * u(gen);
        t.effective_mass = 0.6f + 0.5f * u(gen);
      }
      c.point_count = l.points;
      constraints.push_back(c);
    }
  }

  // Builders of points at random for each constraint's points (separated and penetrating;
  // words nothing may read NaN), each slot's point count and bodies into `points` and
  // `bodies`, as the counted sweeps take them from lists.
  std::vector<GpuContactConstraintBuilder> random_builders(std::mt19937& gen, std::vector<uint32_t>& points,
                                                           std::vector<uint32_t>& bodies) {
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    const std::size_t n = constraints.size();
    std::vector<GpuContactConstraintBuilder> builders(n);
    std::memset(static_cast<void*>(builders.data()), 0xFF, n * sizeof(GpuContactConstraintBuilder));
    for (std::size_t i = 0; i < n; ++i) {
      GpuContactConstraint& c = constraints[i];
      points[i] = c.point_count;
      bodies[2 * i] = c.body1;
      bodies[2 * i + 1] = c.body2;
      for (uint32_t k = 0; k < std::min(c.point_count, 2u); ++k) {
        GpuContactBuilderPoint bp{};
        bp.local_anchor1 = {0.5f * u(gen), 0.5f * u(gen)};
        bp.local_anchor2 = {0.5f * u(gen), 0.5f * u(gen)};
        bp.restitution_velocity = 0.3f * u(gen);
        bp.distance = 0.05f * u(gen);
        set_builder_point(c, builders[i], k, bp);
      }
    }
    return builders;
  }

  // One sweep of the colour: slots [0, n) as one colour, or each slot alone in a colour of
  // its own, launched in slot order (the plain one-after-another form). `counted` sweeps
  // with the CPU back end's kernel that takes each slot's point count from a list of them.
  void sweep(bool biased, bool one_by_one, bool counted = false) {
    const uint32_t n = static_cast<uint32_t>(constraints.size());
    std::vector<uint32_t> list(n);
    std::iota(list.begin(), list.end(), 0u);
    std::vector<uint32_t> points(n), bodies(2 * n);
    for (uint32_t s = 0; s < n; ++s) {
      points[s] = constraints[list[s]].point_count;
      bodies[2 * s] = constraints[list[s]].body1;
      bodies[2 * s + 1] = constraints[list[s]].body2;
    }
    GpuStateCounts st{};
    st.env_count = 1;
    uint32_t colour = 1, bias = biased ? 1u : 0u;
    auto run = [&](uint32_t first, uint32_t last) {
      std::vector<uint32_t> buckets = {first, last};
      Launch launch(kSolver, counted ? "gpu_step_gauss_seidel_counted" : "gpu_step_gauss_seidel");
      launch.bind(0, 0, constraints).bind(0, 1, vels).bind(0, 2, buckets).bind(0, 3, list)
          .uniform(0, 4, colour).uniform(0, 5, st).uniform(0, 6, bias);
      if (counted) launch.bind(0, 7, points).bind(0, 8, bodies);
      launch.run((last - first + 63) / 64);
    };
    if (!one_by_one) return run(0, n);
    for (uint32_t s = 0; s < n; ++s) run(s, s + 1);
  }
};

template <class T>
std::vector<uint8_t> bytes_of(const std::vector<T>& v) {
  std::vector<uint8_t> b(v.size() * sizeof(T));
  std::memcpy(b.data(), v.data(), b.size());
  return b;
}

// The CPU back end solves a colour's constraints four at a time, in the plain sweep and in
// the one that takes the point counts from the slots; whatever the colour holds, every bit
// of the impulses and velocities must be as when they are solved one after another. The cases put in what four lanes side by side could get wrong: a colour whose
// length is no multiple of four, two-point contacts beside one-point ones, a fixed floor in
// several lanes of four, a floor that an infinite push turns NaN while later lanes of the
// same four read it, a body that only turns (changed by two lanes of four), NaN and
// negative-zero velocities (a -0 that becomes +0 compares equal and is not written), and a
// constraint without points.
TEST(SolverSweep, FourAtATimeEqualsOneAfterAnother) {
  using Link = SweepColour::Link;
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    const char* what;
    std::vector<Link> links;
    std::vector<std::pair<uint32_t, GpuVelocity>> set_vels;
  } cases[] = {
      {"seven moving pairs", {{2, 3, 1}, {4, 5, 1}, {6, 7, 1}, {8, 9, 1}, {10, 11, 1}, {12, 13, 1}, {14, 15, 1}}, {}},
      {"two points in some lanes",
       {{2, 3, 2}, {4, 5, 1}, {6, 7, 2}, {8, 9, 1}, {10, 11, 1}, {12, 13, 2}, {14, 15, 1}, {16, 17, 3}, {18, 19, 2}},
       {}},
      {"floor in three lanes of four", {{0, 2, 1}, {3, 4, 1}, {5, 0, 1}, {0, 6, 2}, {7, 0, 1}, {8, 9, 1}}, {}},
      {"floor turned NaN, read by later lanes",
       {{2, 0, 1}, {0, 3, 1}, {4, 5, 1}, {6, 0, 1}, {7, 8, 1}},
       {{2, GpuVelocity{{-inf, -inf}, 0.0f, 0}}}},
      {"a body that only turns, in two lanes", {{1, 2, 1}, {3, 4, 1}, {5, 1, 2}, {6, 7, 1}}, {}},
      {"NaN and negative zero velocities",
       {{2, 3, 1}, {4, 5, 1}, {6, 7, 1}, {8, 0, 1}},
       {{2, GpuVelocity{{NAN, 0.5f}, 0.25f, 0}},
        {5, GpuVelocity{{-0.0f, -0.0f}, -0.0f, 0}},
        {6, GpuVelocity{{0.1f, -0.2f}, NAN, 0}},
        {8, GpuVelocity{{-0.0f, -0.0f}, -0.0f, 0}}}},
      {"a constraint without points", {{2, 3, 1}, {4, 5, 0}, {6, 7, 1}, {8, 9, 1}}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SweepColour lanes(c.links);
    for (const auto& [b, v] : c.set_vels) lanes.vels[b] = v;
    if (std::string(c.what) == "NaN and negative zero velocities") {
      // Contacts that leave the -0 bodies' velocities at +0 (nothing to push or rub).
      for (uint32_t i : {1u, 3u}) {
        GpuContactConstraint& k = lanes.constraints[i];
        k.elements[0].normal_part.rhs = k.elements[0].normal_part.rhs_wo_bias = 1.0f;
        k.elements[0].normal_part.impulse = 0.0f;
        k.elements[0].tangent_part.impulse = 0.0f;
        k.elements[0].tangent_part.rhs_wo_bias = 0.0f;
      }
    }
    SweepColour in_turn = lanes, counted = lanes;
    for (bool biased : {true, false, true}) {
      lanes.sweep(biased, false);
      counted.sweep(biased, false, true);
      in_turn.sweep(biased, true);
      EXPECT_EQ(bytes_of(lanes.constraints), bytes_of(in_turn.constraints)) << "impulses, biased " << biased;
      EXPECT_EQ(bytes_of(lanes.vels), bytes_of(in_turn.vels)) << "velocities, biased " << biased;
      EXPECT_EQ(bytes_of(counted.constraints), bytes_of(in_turn.constraints)) << "counted impulses, biased " << biased;
      EXPECT_EQ(bytes_of(counted.vels), bytes_of(in_turn.vels)) << "counted velocities, biased " << biased;
    }
  }
}

// The CPU back end's unbiased sweeps refresh the right-hand sides without bias themselves
// (the refreshing forms of the counted and the listed serial sweep) instead of the refresh
// pass before them; every bit of the impulses, sides and velocities must be as with the
// refresh pass and the plain sweeps. The colour mixes one-point contacts (builder data in the
// record), two-point ones (in the builder), more than two points, a constraint without
// points, separated and penetrating points, and a length that is no multiple of four; the
// grid covers the colour (four at a time) or is one workgroup short of it (one after
// another). Builder words nothing may read are NaN.
TEST(SolverSweep, RefreshingSweepsEqualTheRefreshThenTheSweep) {
  using Link = SweepColour::Link;
  std::vector<Link> links;
  // The second workgroup (links 64 on) may run beside the first on the pool, so the two
  // share no body; inside one workgroup the links may, being swept one after another.
  for (uint32_t i = 0; i < 70; ++i) {
    const uint32_t points = i % 11 == 3 ? 2 : i % 17 == 5 ? 3 : i == 9 ? 0 : 1;
    const uint32_t first = i < 64 ? 2 : 34, span = i < 64 ? 32 : 6, k = 2 * (i % 64);
    links.push_back({first + k % span, first + (k + 1) % span, points});
  }
  links[4].body1 = 0;  // against the fixed floor
  const uint32_t n = static_cast<uint32_t>(links.size());
  std::mt19937 gen(11);
  std::vector<GpuPose> poses = random_poses(gen);
  GpuSimParams params = default_params();
  GpuStateCounts st{};
  st.env_count = 1;
  GpuContactCounts counts{n, n, 0};
  std::vector<uint32_t> list(n), points(n), bodies(2 * n), buckets = {0, n};
  std::iota(list.begin(), list.end(), 0u);
  uint32_t colour = 1, unbiased = 0;
  for (uint32_t groups : {(n + 63) / 64, 1u}) {
    SCOPED_TRACE(groups);
    SweepColour with_pass(links);
    std::vector<GpuContactConstraintBuilder> builders = with_pass.random_builders(gen, points, bodies);
    SweepColour refreshing = with_pass;
    Launch(kSolver, "gpu_solver_refresh_rhs_wo_bias")
        .bind(0, 0, with_pass.constraints).bind(0, 1, builders).uniform(0, 2, counts).bind(1, 0, poses)
        .uniform(1, 1, params).run(groups64(n));
    Launch(kSolver, "gpu_step_gauss_seidel_counted")
        .bind(0, 0, with_pass.constraints).bind(0, 1, with_pass.vels).bind(0, 2, buckets).bind(0, 3, list)
        .uniform(0, 4, colour).uniform(0, 5, st).uniform(0, 6, unbiased).bind(0, 7, points)
        .bind(0, 8, bodies).run(groups);
    Launch(kSolver, "gpu_step_gauss_seidel_refreshing")
        .bind(0, 0, refreshing.constraints).bind(0, 1, refreshing.vels).bind(0, 2, buckets).bind(0, 3, list)
        .uniform(0, 4, colour).uniform(0, 5, st).uniform(0, 6, params).bind(0, 7, points).bind(0, 8, bodies)
        .bind(1, 0, builders).bind(1, 1, poses).run(groups);
    EXPECT_EQ(bytes_of(refreshing.constraints), bytes_of(with_pass.constraints)) << "coloured";
    EXPECT_EQ(bytes_of(refreshing.vels), bytes_of(with_pass.vels)) << "coloured";

    // The listed serial sweep over every constraint with points, after the colour.
    std::vector<uint32_t> listed = {0u};
    for (uint32_t i = 0; i < n; ++i)
      if (points[i] != 0) listed.push_back(i);
    listed[0] = static_cast<uint32_t>(listed.size() - 1);
    Launch(kSolver, "gpu_solver_refresh_rhs_wo_bias")
        .bind(0, 0, with_pass.constraints).bind(0, 1, builders).uniform(0, 2, counts).bind(1, 0, poses)
        .uniform(1, 1, params).run(groups64(n));
    Launch(kSolver, "gpu_step_gauss_seidel_listed_serial")
        .bind(0, 0, with_pass.constraints).bind(0, 1, with_pass.vels).bind(0, 2, listed).uniform(0, 3, st)
        .uniform(0, 4, unbiased).run(1);
    Launch(kSolver, "gpu_step_gauss_seidel_listed_serial_refreshing")
        .bind(0, 0, refreshing.constraints).bind(0, 1, refreshing.vels).bind(0, 2, listed).uniform(0, 3, st)
        .uniform(0, 4, unbiased).bind(1, 0, builders).bind(1, 1, poses).uniform(1, 2, params).run(1);
    EXPECT_EQ(bytes_of(refreshing.constraints), bytes_of(with_pass.constraints)) << "listed";
    EXPECT_EQ(bytes_of(refreshing.vels), bytes_of(with_pass.vels)) << "listed";
  }
}

// On several threads the CPU back end sweeps a run of small last colours in one launch,
// colour after colour on one thread; every bit of the impulses, right-hand sides and
// velocities must be as when each colour of the run has a launch of its own, and the
// colours outside the run must be left alone. Each colour shares bodies with the one
// before it (so their order tells); one is empty; one has the fixed floor in several lanes
// of four, a body that only turns, and two- and three-point contacts; no length is a
// multiple of four. Builder words nothing may read are NaN.
TEST(SolverSweep, ARunOfColoursInOneLaunchEqualsALaunchPerColour) {
  using Link = SweepColour::Link;
  const std::vector<std::vector<Link>> colours = {
      {{2, 3, 1}, {4, 5, 1}, {6, 7, 2}, {8, 9, 1}, {10, 11, 1}, {12, 13, 1}},
      {{3, 4, 1}, {5, 6, 1}, {7, 8, 1}, {9, 10, 2}, {11, 12, 1}},
      {},
      {{0, 2, 1}, {3, 0, 1}, {4, 0, 2}, {1, 5, 1}, {6, 9, 1}, {0, 7, 1}, {8, 13, 3}},
      {{2, 4, 1}, {3, 5, 1}, {6, 8, 1}},
  };
  std::vector<Link> links;
  std::vector<uint32_t> buckets = {0};  // colour c: slots [buckets[c - 1], buckets[c])
  for (const std::vector<Link>& c : colours) {
    links.insert(links.end(), c.begin(), c.end());
    buckets.push_back(static_cast<uint32_t>(links.size()));
  }
  const uint32_t n = static_cast<uint32_t>(links.size());
  std::mt19937 gen(5);
  std::vector<GpuPose> poses = random_poses(gen);
  SweepColour start(links);
  std::vector<uint32_t> list(n), points(n), bodies(2 * n);
  std::iota(list.begin(), list.end(), 0u);
  std::vector<GpuContactConstraintBuilder> builders = start.random_builders(gen, points, bodies);
  GpuSimParams params = default_params();
  GpuStateCounts st{};
  st.env_count = 1;
  enum class Kind { biased, unbiased, refreshing };
  struct Case {
    const char* what;
    uint32_t first, last;
  } cases[] = {{"colours 2 to 4, colour 3 empty", 2, 4}, {"every colour", 1, 5}, {"the last colour", 5, 5},
               {"no run", 0, 0}};
  for (Kind kind : {Kind::biased, Kind::unbiased, Kind::refreshing}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.what) + (kind == Kind::biased     ? ", biased"
                                          : kind == Kind::unbiased ? ", unbiased"
                                                                   : ", refreshing"));
      const bool refreshing = kind == Kind::refreshing;
      uint32_t bias = kind == Kind::biased ? 1u : 0u;
      auto bind_sweep = [&](Launch& l, SweepColour& into) {
        l.bind(0, 0, into.constraints).bind(0, 1, into.vels).bind(0, 2, buckets).bind(0, 3, list)
            .uniform(0, 5, st).bind(0, 7, points).bind(0, 8, bodies);
        if (refreshing) {
          l.uniform(0, 6, params).bind(1, 0, builders).bind(1, 1, poses);
        } else {
          l.uniform(0, 6, bias);
        }
      };
      SweepColour per_colour = start, run = start;
      for (uint32_t colour = std::max(c.first, 1u); c.first != 0 && colour <= c.last; ++colour) {
        const uint32_t slots = buckets[colour] - buckets[colour - 1];
        if (slots == 0) continue;
        Launch l(kSolver, refreshing ? "gpu_step_gauss_seidel_refreshing" : "gpu_step_gauss_seidel_counted");
        bind_sweep(l, per_colour);
        l.uniform(0, 4, colour).run((slots + 63) / 64);
      }
      std::vector<uint32_t> bounds = {c.first, c.last};
      Launch l(kSolver, refreshing ? "gpu_step_gauss_seidel_refreshing_run" : "gpu_step_gauss_seidel_counted_run");
      bind_sweep(l, run);
      l.bind(0, 4, bounds).run(1);
      EXPECT_EQ(bytes_of(run.constraints), bytes_of(per_colour.constraints));
      EXPECT_EQ(bytes_of(run.vels), bytes_of(per_colour.vels));
      if (c.first != 0) {
        EXPECT_NE(bytes_of(run.vels), bytes_of(start.vels));
      }
    }
  }
}

TEST(SolverIntegration, ClampsVelocitiesAndAdvancesPoses) {
  struct Case {
    const char* what;
    GpuVelocity in;
    float dt;
    uint32_t iterations;
    GpuVelocity out;
  } cases[] = {
      {"speed exactly at the limit is kept", {{400.0f, 0.0f}, 0.0f, 0}, 0.01f, 4, {{400.0f, 0.0f}, 0.0f, 0}},
      {"faster is scaled to the limit", {{0.0f, -800.0f}, 0.0f, 0}, 0.01f, 4, {{0.0f, -400.0f}, 0.0f, 0}},
      {"spin above pi/4 per step", {{0.0f, 0.0f}, -100.0f, 0}, 0.01f, 4, {{0.0f, 0.0f}, -19.634955f, 0}},
      {"zero iterations count as one", {{0.0f, 0.0f}, 100.0f, 0}, 0.01f, 0, {{0.0f, 0.0f}, 78.53982f, 0}},
      {"dt = 0 stops all spin", {{1.0f, 0.0f}, 3.0f, 0}, 0.0f, 4, {{1.0f, 0.0f}, 0.0f, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<GpuPose> poses{pose(1.0f, 2.0f)};
    std::vector<GpuVelocity> vels{c.in};
    GpuSimParams p = default_params();
    p.dt = c.dt;
    p.iterations = c.iterations;
    GpuStateCounts st{};
    st.env_count = 1;
    st.active_bodies = 1;
    Launch(kSolver, "gpu_integrate_linearized")
        .bind(0, 0, poses).bind(0, 1, vels).uniform(0, 2, p).uniform(0, 3, st).run(1);
    EXPECT_NEAR(vels[0].linear.x, c.out.linear.x, 1e-3f);
    EXPECT_NEAR(vels[0].linear.y, c.out.linear.y, 1e-3f);
    EXPECT_NEAR(vels[0].angular, c.out.angular, 1e-3f);
    EXPECT_NEAR(poses[0].translation.x, 1.0f + c.out.linear.x * c.dt, 1e-4f);
    float a = c.out.angular * c.dt;
    EXPECT_NEAR(poses[0].rotation.cos, 1.0f / std::sqrt(1.0f + a * a), 1e-6f);
    EXPECT_NEAR(poses[0].rotation.sin, a / std::sqrt(1.0f + a * a), 1e-6f);
  }
}

TEST(SolverIntegration, DegenerateRotationResetsToIdentity) {
  std::vector<GpuPose> poses{GpuPose{{1e-8f, 0.0f}, {0, 0}}};
  std::vector<GpuVelocity> vels{GpuVelocity{}};
  GpuSimParams p = default_params();
  GpuStateCounts st{};
  st.env_count = 1;
  st.active_bodies = 1;
  Launch(kSolver, "gpu_integrate_linearized")
      .bind(0, 0, poses).bind(0, 1, vels).uniform(0, 2, p).uniform(0, 3, st).run(1);
  EXPECT_EQ(poses[0].rotation.cos, 1.0f);
  EXPECT_EQ(poses[0].rotation.sin, 0.0f);
}

// The native form integrates four consecutive bodies side by side and the rest one by one:
// eleven bodies at once (two fours and three left) must come out with the bytes each gets
// alone, through every branch of the integration: speeds under, at and over the limit,
// spins over the bound either way, turned and degenerate rotations, a NaN speed, and a
// velocity's unused word kept.
TEST(SolverIntegration, FourBodiesSideBySideEqualOneByOne) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const struct {
    GpuVelocity v;
    GpuPose p;
  } bodies[] = {
      {{{0.5f, -0.25f}, 0.1f, 0xDEADBEEFu}, pose(1.0f, 2.0f)},
      {{{400.0f, 0.0f}, 0.0f, 7u}, pose(-3.0f, 0.5f, 0.4f)},
      {{{0.0f, -800.0f}, 2.0f, 0u}, pose(0.0f, 0.0f, -1.2f)},
      {{{1.0f, 1.0f}, -100.0f, 0u}, pose(5.0f, 5.0f, 3.0f)},
      {{{300.0f, -500.0f}, 100.0f, 1u}, pose(0.25f, -8.0f, 0.7f)},
      {{{-0.0f, 0.0f}, -0.0f, 0u}, GpuPose{{1e-8f, 0.0f}, {1.0f, 1.0f}}},
      {{{2.0f, 0.0f}, 0.0f, 0u}, GpuPose{{0.0f, 0.0f}, {0.0f, 0.0f}}},
      {{{nan, 1.0f}, 1.0f, 0u}, pose(2.0f, 2.0f)},
      {{{-250.0f, 350.0f}, 19.634954f, 0u}, pose(1.0f, -1.0f, 2.0f)},
      {{{10.0f, 20.0f}, -30.0f, 3u}, pose(-7.0f, 4.0f, -2.5f)},
      {{{0.0f, 0.0f}, 0.0f, 0u}, pose(0.0f, 0.0f)},
  };
  const uint32_t n = std::size(bodies);
  GpuSimParams p = default_params();
  p.dt = 0.01f;
  p.iterations = 4;
  std::vector<GpuPose> poses;
  std::vector<GpuVelocity> vels;
  for (const auto& b : bodies) {
    poses.push_back(b.p);
    vels.push_back(b.v);
  }
  GpuStateCounts st{};
  st.env_count = 1;
  st.active_bodies = n;
  Launch(kSolver, "gpu_integrate_linearized")
      .bind(0, 0, poses).bind(0, 1, vels).uniform(0, 2, p).uniform(0, 3, st).run(1);
  st.active_bodies = 1;
  for (uint32_t i = 0; i < n; ++i) {
    SCOPED_TRACE(i);
    std::vector<GpuPose> pose_alone{bodies[i].p};
    std::vector<GpuVelocity> vel_alone{bodies[i].v};
    Launch(kSolver, "gpu_integrate_linearized")
        .bind(0, 0, pose_alone).bind(0, 1, vel_alone).uniform(0, 2, p).uniform(0, 3, st).run(1);
    EXPECT_EQ(0, std::memcmp(&poses[i], &pose_alone[0], sizeof(GpuPose)));
    EXPECT_EQ(0, std::memcmp(&vels[i], &vel_alone[0], sizeof(GpuVelocity)));
  }
  EXPECT_EQ(vels[0].reserved, 0xDEADBEEFu);
}

// A settled pile of balls in a box, with stored impulses: the three warm starts must apply
// the same impulses.
TEST(SolverWarmstart, ColouredFusedAndPerBodyWarmStartsAgree) {
  ContactRig rig;
  rig.add_body(cuboid(20.0f, 0.5f), pose(0.0f, -0.5f), 0.0f, 0.0f);
  for (int row = 0; row < 4; ++row)
    for (int col = 0; col < 8; ++col)
      rig.add_body(ball(0.5f), pose(col * 0.99f + (row % 2) * 0.495f, 0.49f + row * 0.86f), 1.0f, 2.0f);
  rig.allocate(256);
  rig.broad_phase();
  rig.narrow_phase();
  rig.prepare();
  rig.warmstart_and_color();
  ASSERT_GT(rig.counts.total, 40u);
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> imp(-1.0f, 1.0f);
  for (uint32_t i = 0; i < rig.counts.total; ++i)
    for (auto& e : rig.constraints[i].elements) {
      e.normal_part.impulse = imp(rng);
      e.tangent_part.impulse = imp(rng);
    }
  std::vector<GpuVelocity> start(rig.bodies(), GpuVelocity{{0.5f, -0.25f}, 0.1f, 0});
  start[0] = GpuVelocity{};
  GpuStateCounts st = rig.state();
  std::vector<uint32_t> idx(rig.color_slots() + 1);
  std::iota(idx.begin(), idx.end(), 0u);

  std::vector<GpuVelocity> per_body = start;
  Launch(kSolver, "gpu_warmstart_without_colors")
      .bind(0, 0, rig.list_ends).bind(0, 1, rig.list).bind(0, 2, rig.constraints).bind(0, 3, per_body)
      .uniform(0, 4, st).run(1);
  std::vector<GpuVelocity> coloured = start;
  for (uint32_t c = 1; c <= rig.color_capacity + 1; ++c)
    Launch(kSolver, "gpu_warmstart")
        .bind(0, 0, rig.constraints).bind(0, 1, coloured).bind(0, 2, rig.buckets).bind(0, 3, rig.colored_list)
        .uniform(0, 4, idx[c]).uniform(0, 5, st).run(2);
  std::vector<GpuVelocity> fused = start;
  Launch(kSolver, "gpu_warmstart_fused")
      .bind(0, 0, rig.constraints).bind(0, 1, fused).bind(0, 2, rig.buckets).bind(0, 3, rig.colored_list)
      .uniform(0, 4, idx[rig.color_capacity + 1]).uniform(0, 5, st).run(1, 1);
  bool moved = false;
  for (uint32_t b = 0; b < rig.bodies(); ++b) {
    SCOPED_TRACE(b);
    for (const std::vector<GpuVelocity>* other : {&coloured, &fused}) {
      EXPECT_NEAR((*other)[b].linear.x, per_body[b].linear.x, 1e-5f);
      EXPECT_NEAR((*other)[b].linear.y, per_body[b].linear.y, 1e-5f);
      EXPECT_NEAR((*other)[b].angular, per_body[b].angular, 1e-5f);
    }
    moved = moved || per_body[b].linear != start[b].linear;
  }
  EXPECT_TRUE(moved);
  EXPECT_EQ(per_body[0].linear, glm::vec2(0.0f));  // the fixed floor has no list
}

// The constraints with points among the first n, as the CPU back end lists them for the
// update in shares: the count, then the indices in increasing order; `marked`: each
// one-point constraint's index with the mark the step gives it, which spares the update
// the record's count (a list without marks must update to the same bits).
std::vector<uint32_t> constraints_with_points(const std::vector<GpuContactConstraint>& constraints, uint32_t n,
                                              bool marked = true) {
  constexpr uint32_t kOnePoint = 0x80000000u;
  std::vector<uint32_t> listed{0};
  for (uint32_t i = 0; i < n; ++i)
    if (constraints[i].point_count != 0)
      listed.push_back(marked && constraints[i].point_count == 1 ? i | kOnePoint : i);
  listed[0] = static_cast<uint32_t>(listed.size() - 1);
  return listed;
}

// The CPU back end's update in shares: each share warms the bodies whose whole list it
// holds right after updating its constraints, and the lists across shares are gathered
// after. Constraints and velocities must come out bit for bit as from the update followed
// by the per-body warm start, on one share and on several (lists cut by share boundaries,
// a body with no list, the fixed floor's contacts unlisted on its side). More bodies than a
// workgroup has lanes, so that the gather of the lists across shares is run both with a grid
// that covers them (the last workgroup short) and with one workgroup striding over them.
TEST(SolverWarmstart, UpdateInSharesWarmsEveryBodyAsUpdateThenPerBodyWarmStart) {
  constexpr uint32_t kNotListed = 0xFFFFFFFFu, kAcross = 0xFFFFFFFEu;
  ContactRig rig;
  rig.add_body(cuboid(20.0f, 0.5f), pose(0.0f, -0.5f), 0.0f, 0.0f);
  for (int row = 0; row < 6; ++row)
    for (int col = 0; col < 12; ++col)
      rig.add_body(ball(0.5f), pose(col * 0.99f + (row % 2) * 0.495f, 0.49f + row * 0.86f), 1.0f, 2.0f);
  rig.add_body(ball(0.5f), pose(40.0f, 5.0f), 1.0f, 2.0f);  // touches nothing
  ASSERT_GT(rig.bodies(), 64u);
  rig.allocate(512);
  rig.broad_phase();
  rig.narrow_phase();
  rig.prepare();
  const uint32_t total = rig.counts.total;
  ASSERT_GT(total, 40u);
  // Every list in increasing constraint order, as the CPU back end lists them.
  for (uint32_t b = 0; b < rig.bodies(); ++b)
    std::sort(rig.list.begin() + (b == 0 ? 0 : rig.list_ends[b - 1]), rig.list.begin() + rig.list_ends[b]);
  std::mt19937 rng(11);
  std::uniform_real_distribution<float> imp(-1.0f, 1.0f);
  for (uint32_t i = 0; i < total; ++i)
    for (auto& e : rig.constraints[i].elements) {
      e.normal_part.impulse = imp(rng);
      e.tangent_part.impulse = imp(rng);
    }
  std::vector<uint32_t> sides(2 * total, kNotListed);
  for (uint32_t i = 0; i < total; ++i)
    for (uint32_t s = 0; s < 2; ++s) {
      const uint32_t b = rig.manifolds[i].bodies[s];
      if (rig.manifolds[i].point_count != 0 && rig.world_mprops[b].inv_mass != glm::vec2(0.0f))
        sides[2 * i + s] = b;
    }
  GpuSimParams p = rig.params;
  p.warmstart_coefficient = 0.75f;
  GpuStateCounts st = rig.state();
  std::vector<GpuVelocity> start(rig.bodies(), GpuVelocity{{0.5f, -0.25f}, 0.1f, 0});
  start[0] = GpuVelocity{};

  std::vector<uint32_t> with_points = constraints_with_points(rig.constraints, total);
  std::vector<GpuContactConstraint> want_constraints = rig.constraints;
  std::vector<GpuVelocity> want_vels = start;
  Launch(kSolver, "gpu_solver_update_constraints")
      .bind(0, 0, want_constraints).bind(0, 1, rig.builders).uniform(0, 2, rig.counts)
      .bind(1, 0, rig.solver_poses).uniform(1, 1, p).run(2);
  Launch(kSolver, "gpu_warmstart_without_colors")
      .bind(0, 0, rig.list_ends).bind(0, 1, rig.list).bind(0, 2, want_constraints).bind(0, 3, want_vels)
      .uniform(0, 4, st).run(1);

  // One share holds every list: the step notes no owners (they stay as a step with more
  // shares left them) and gathers nothing after.
  struct Case {
    uint32_t shares, across_groups;
  } cases[] = {{1, 0}, {3, 2}, {7, 1}, {7, 2}};
  for (const Case& c : cases) {
    const uint32_t shares = c.shares;
    SCOPED_TRACE(testing::Message() << shares << " shares, gathered by " << c.across_groups
                                    << " workgroups");
    // The share of constraint i: the first total % shares shares hold one more.
    const uint32_t per = total / shares, rest = total % shares;
    auto share_of = [&](uint32_t i) {
      return i < rest * (per + 1) ? i / (per + 1) : rest + (i - rest * (per + 1)) / per;
    };
    std::vector<uint32_t> owners(rig.bodies(), kNotListed);
    uint32_t across = 0;
    for (uint32_t b = 0; b < rig.bodies(); ++b) {
      const uint32_t begin = b == 0 ? 0 : rig.list_ends[b - 1], end = rig.list_ends[b];
      if (begin == end) continue;
      const uint32_t w = share_of(rig.list[begin]);
      owners[b] = w == share_of(rig.list[end - 1]) ? w : kAcross;
      across += owners[b] == kAcross;
    }
    if (shares > 1) {
      EXPECT_GT(across, 0u);
    } else {
      std::fill(owners.begin(), owners.end(), 5u);
    }
    std::vector<GpuContactConstraint> constraints = rig.constraints;
    std::vector<GpuVelocity> vels = start;
    Launch(kSolver, "gpu_solver_update_constraints_warming")
        .bind(0, 0, constraints).bind(0, 1, rig.builders).uniform(0, 2, rig.counts)
        .bind(1, 0, rig.solver_poses).uniform(1, 1, p).bind(2, 0, sides).bind(2, 1, owners)
        .bind(2, 2, vels).bind(2, 3, with_points).run(shares);
    if (c.across_groups != 0)
      Launch(kSolver, "gpu_warmstart_lists_across_shares")
          .bind(0, 0, rig.list_ends).bind(0, 1, rig.list).bind(0, 2, constraints).bind(0, 3, vels)
          .uniform(0, 4, st).bind(0, 5, owners).run(c.across_groups);
    EXPECT_EQ(0, std::memcmp(constraints.data(), want_constraints.data(),
                             total * sizeof(GpuContactConstraint)));
    for (uint32_t b = 0; b < rig.bodies(); ++b) {
      SCOPED_TRACE(b);
      EXPECT_EQ(0, std::memcmp(&vels[b], &want_vels[b], sizeof(GpuVelocity)));
    }
  }
  EXPECT_NE(want_vels[1].linear, start[1].linear);
  EXPECT_EQ(want_vels[0].linear, glm::vec2(0.0f));  // the fixed floor has no list
  EXPECT_EQ(want_vels.back().linear, start.back().linear);
}

// The CPU back end's update with warm start works four one-point constraints side by side,
// gathered past the constraints without points between them; every bit of the records and
// velocities must be as after the plain update and the per-body warm start, whether the
// list marks the one-point constraints or not. The constraints
// mix what the lanes could get wrong: runs of one-point contacts broken by two- and
// three-point ones, ones without points alone and four in a row, contacts against
// fixed bodies (the floor, and a body that only turns) beside moving pairs, separated,
// touching (+0 and -0), penetrating and NaN distances, pushes past the bound on the
// corrective velocity, and shares whose ends are no multiples of four.
TEST(SolverWarmstart, UpdateInSharesFourAtATimeEqualsOneByOne) {
  constexpr uint32_t kNotListed = 0xFFFFFFFFu, kAcross = 0xFFFFFFFEu;
  using Link = SweepColour::Link;
  std::vector<Link> links;
  for (uint32_t i = 0; i < 70; ++i) {
    const bool none = i == 17 || i % 5 == 4 || (i >= 40 && i < 44);
    const uint32_t points = i % 13 == 6 ? 2 : i == 31 ? 3 : none ? 0 : 1;
    links.push_back({2 + (5 * i) % 38, 2 + (5 * i + 7) % 38, points});
  }
  links[3].body1 = 0;   // against the floor
  links[10].body2 = 0;
  links[22].body1 = 1;  // against the body that only turns
  SweepColour in_shares(links);
  const uint32_t n = static_cast<uint32_t>(links.size());
  const uint32_t bodies = static_cast<uint32_t>(in_shares.vels.size());
  std::mt19937 gen(5);
  std::uniform_real_distribution<float> u(-1.0f, 1.0f);
  // Every body at one pose, and every other contact's anchors at one point: its gap is
  // then exactly zero and its built distance decides, touching at +0 and -0 included.
  const GpuPose at{{0.6f, 0.8f}, {1.5f, -2.0f}};
  std::vector<GpuPose> poses(bodies, at);
  const float distances[] = {0.05f, 0.0f, -0.0f, -0.02f, -3.0f, NAN, 1e-3f};
  std::vector<GpuContactConstraintBuilder> builders(n);
  std::memset(static_cast<void*>(builders.data()), 0xFF, n * sizeof(GpuContactConstraintBuilder));
  for (uint32_t i = 0; i < n; ++i) {
    GpuContactConstraint& c = in_shares.constraints[i];
    for (uint32_t k = 0; k < std::min(c.point_count, 2u); ++k) {
      GpuContactBuilderPoint bp{};
      bp.local_anchor1 = {0.5f * u(gen), 0.5f * u(gen)};
      bp.local_anchor2 = i % 2 == 0 ? bp.local_anchor1 : glm::vec2(0.5f * u(gen), 0.5f * u(gen));
      bp.restitution_velocity = 0.3f * u(gen);
      bp.distance = distances[(i / 2 + k) % 7];
      set_builder_point(c, builders[i], k, bp);
    }
  }
  // Lists in increasing constraint order under each moving body's own slot.
  std::vector<uint32_t> sides(2 * n, kNotListed), list_ends(bodies), list;
  for (uint32_t b = 0; b < bodies; ++b) {
    for (uint32_t i = 0; i < n; ++i) {
      const GpuContactConstraint& c = in_shares.constraints[i];
      const bool moving = (b == c.body1 ? c.inv_mass1 : c.inv_mass2) != glm::vec2(0.0f);
      for (uint32_t s = 0; s < 2; ++s)
        if ((s == 0 ? c.body1 : c.body2) == b && c.point_count != 0 && moving) {
          sides[2 * i + s] = b;
          list.push_back(i);
        }
    }
    list_ends[b] = static_cast<uint32_t>(list.size());
  }
  GpuSimParams p = default_params();
  p.dt = 1.0f / 240.0f;
  p.max_corrective_velocity = 0.5f;
  p.length_unit = 1.0f;
  p.warmstart_coefficient = 0.75f;
  GpuContactCounts counts{n, n, 0};
  GpuStateCounts st{};
  st.env_count = 1;
  st.active_bodies = bodies;
  st.capacity = bodies;

  SweepColour one_by_one = in_shares;
  Launch(kSolver, "gpu_solver_update_constraints")
      .bind(0, 0, one_by_one.constraints).bind(0, 1, builders).uniform(0, 2, counts).bind(1, 0, poses)
      .uniform(1, 1, p).run(2);
  Launch(kSolver, "gpu_warmstart_without_colors")
      .bind(0, 0, list_ends).bind(0, 1, list).bind(0, 2, one_by_one.constraints).bind(0, 3, one_by_one.vels)
      .uniform(0, 4, st).run(1);
  struct Case {
    uint32_t shares;
    bool marked;
  } cases[] = {{1, true}, {3, true}, {5, true}, {1, false}, {5, false}};
  for (const Case& c : cases) {
    const uint32_t shares = c.shares;
    SCOPED_TRACE(testing::Message() << shares << " shares, " << (c.marked ? "marked" : "plain"));
    std::vector<uint32_t> with_points = constraints_with_points(in_shares.constraints, n, c.marked);
    const uint32_t per = n / shares, rest = n % shares;
    auto share_of = [&](uint32_t i) {
      return i < rest * (per + 1) ? i / (per + 1) : rest + (i - rest * (per + 1)) / per;
    };
    std::vector<uint32_t> owners(bodies, kNotListed);
    for (uint32_t b = 0; b < bodies; ++b) {
      const uint32_t begin = b == 0 ? 0 : list_ends[b - 1], end = list_ends[b];
      if (begin == end) continue;
      const uint32_t w = share_of(list[begin]);
      owners[b] = w == share_of(list[end - 1]) ? w : kAcross;
    }
    SweepColour lanes = in_shares;
    Launch(kSolver, "gpu_solver_update_constraints_warming")
        .bind(0, 0, lanes.constraints).bind(0, 1, builders).uniform(0, 2, counts).bind(1, 0, poses)
        .uniform(1, 1, p).bind(2, 0, sides).bind(2, 1, owners).bind(2, 2, lanes.vels)
        .bind(2, 3, with_points).run(shares);
    if (shares > 1)
      Launch(kSolver, "gpu_warmstart_lists_across_shares")
          .bind(0, 0, list_ends).bind(0, 1, list).bind(0, 2, lanes.constraints).bind(0, 3, lanes.vels)
          .uniform(0, 4, st).bind(0, 5, owners).run(1);
    EXPECT_EQ(bytes_of(lanes.constraints), bytes_of(one_by_one.constraints));
    EXPECT_EQ(bytes_of(lanes.vels), bytes_of(one_by_one.vels));
  }
  // The cases the lanes must meet did come up.
  int clamped = 0, separated = 0;
  for (const GpuContactConstraint& c : one_by_one.constraints) {
    if (c.point_count != 1) continue;
    clamped += c.elements[0].normal_part.rhs - c.elements[0].normal_part.rhs_wo_bias == -0.5f;
    separated += c.elements[0].normal_part.impulse_scale == 1.0f;
  }
  EXPECT_GT(clamped, 0);
  EXPECT_GT(separated, 0);
}

// Relative normal velocity of every contact point; negative when approaching.
float approach_error(const ContactRig& rig) {
  float sum = 0.0f;
  for (uint32_t i = 0; i < rig.counts.total; ++i) {
    const GpuContactConstraint& c = rig.constraints[i];
    for (uint32_t k = 0; k < c.point_count; ++k) {
      const GpuContactNormalPart& n = c.elements[k].normal_part;
      const GpuVelocity& v1 = rig.solver_vels[c.body1];
      const GpuVelocity& v2 = rig.solver_vels[c.body2];
      float vn = glm::dot(c.direction, v1.linear) + n.angular1 * v1.angular -
                 glm::dot(c.direction, v2.linear) + n.angular2 * v2.angular;
      sum += std::max(0.0f, -vn);
    }
  }
  return sum;
}

TEST(SolverStack, SweepsDriveApproachVelocitiesToZero) {
  FloorScene s;
  for (int k = 0; k < 3; ++k) {
    uint32_t b = s.add_ball(0.0f, 0.499f + 0.999f * k);
    s.rig.vels[b].linear = {0.0f, -1.0f - k};
  }
  s.prepare();
  s.rig.warmstart_and_color();
  ASSERT_EQ(s.rig.counts.total, 3u);
  s.rig.index_uniforms.resize(s.rig.color_slots() + 1);
  std::iota(s.rig.index_uniforms.begin(), s.rig.index_uniforms.end(), 0u);
  std::vector<float> errors{approach_error(s.rig)};
  for (int sweep = 0; sweep < 60; ++sweep) {
    s.rig.sweep(false);
    errors.push_back(approach_error(s.rig));
  }
  EXPECT_NEAR(errors[0], 3.0f, 1e-5f);  // each contact closes at 1 m/s
  for (size_t k = 1; k < errors.size(); ++k) EXPECT_LE(errors[k], errors[k - 1] + 1e-6f) << k;
  EXPECT_LT(errors.back(), 1e-3f * errors[0]);
}

TEST(SolverStack, StackOfBallsComesToRestOnTheFloor) {
  for (bool fused : {false, true}) {
    SCOPED_TRACE(fused ? "fused sweeps" : "per-colour sweeps");
    FloorScene s;
    s.rig.fused_sweeps = fused;
    for (int k = 0; k < 3; ++k) s.add_ball(0.0f, 0.55f + 1.05f * k);
    s.rig.allocate(64);
    for (int step = 0; step < 120; ++step) s.rig.step();
    for (int k = 0; k < 3; ++k) {
      const uint32_t b = 1 + k;
      EXPECT_NEAR(s.rig.poses[b].translation.y, 0.5f + k, 0.02f) << "ball " << k;
      EXPECT_NEAR(s.rig.poses[b].translation.x, 0.0f, 1e-3f) << "ball " << k;
      EXPECT_LT(glm::length(s.rig.vels[b].linear), 0.05f) << "ball " << k;
    }
    EXPECT_EQ(s.rig.vels[0].linear, glm::vec2(0.0f));
    EXPECT_EQ(s.rig.poses[0].translation, glm::vec2(0.0f, -0.5f));
  }
}

TEST(SolverStack, SettledPileStaysPut) {
  // Hundreds of contacts: every sweep runs many workgroups per colour, sharing the floor.
  // Walls touch the rows that would otherwise roll off the sides.
  FloorScene s;
  s.rig.add_body(cuboid(0.5f, 10.0f), pose(-17.94f, 9.5f), 0.0f, 0.0f);
  s.rig.add_body(cuboid(0.5f, 10.0f), pose(18.70f, 9.5f), 0.0f, 0.0f);
  for (int row = 0; row < 10; ++row)
    for (int col = 0; col < 40; ++col)
      s.rig.add_body(ball(0.44f), pose(-17.0f + col * 0.88f + (row % 2) * 0.44f, 0.44f + row * 0.76210236f),
                     1.0f, 10.0f);
  s.rig.allocate(4096);
  std::vector<GpuPose> start = s.rig.poses;
  for (int step = 0; step < 30; ++step) s.rig.step();
  EXPECT_GT(s.rig.counts.total, 1000u);
  float moved = 0.0f, speed = 0.0f;
  for (uint32_t b = 3; b < s.rig.bodies(); ++b) {
    moved = std::max(moved, glm::length(s.rig.poses[b].translation - start[b].translation));
    speed = std::max(speed, glm::length(s.rig.vels[b].linear));
  }
  EXPECT_LT(moved, 0.03f);
  EXPECT_LT(speed, 0.1f);
}

}  // namespace
}  // namespace tarvik_test
