// Joint constraints on the CPU back end: the rows a joint's masks produce (order, bounds,
// independence, motors), the solve per colour, and a pendulum held at its anchor distance.
#include <gtest/gtest.h>

#include <cmath>

#include "contact_rig.h"

namespace tarvik_test {
namespace {

const char* kJoints = "dynamics::joint_constraint";
// Large enough to stand for no bound, both in a joint's limits and in the impulse limits the tests
// expect of an unbounded row.
constexpr float kNoLimit = 1e18f;

// Frames have no rotation and all masks start at zero, so the joint constrains nothing until a
// caller sets bits: bit 0 is x, bit 1 is y, bit 2 is rotation. Limits take effect only through
// `limited_dofs`.
GpuJointData joint_data(glm::vec2 anchor1, glm::vec2 anchor2) {
  GpuJointData d{};
  d.local_frame1 = pose(anchor1.x, anchor1.y);
  d.local_frame2 = pose(anchor2.x, anchor2.y);
  for (auto& l : d.limits) l = {-kNoLimit, kNoLimit, 0.0f};
  return d;
}

// Bodies with their centre of mass at the origin (solver pose = body pose) and joints in
// one environment; colour ends per joint colour.
struct JointScene {
  std::vector<GpuPose> poses;
  std::vector<GpuVelocity> vels;
  std::vector<GpuMassProperties> mprops;
  std::vector<GpuImpulseJoint> joints;
  std::vector<GpuJointConstraintBuilder> builders;
  std::vector<GpuJointConstraint> constraints;
  // Exclusive ends into `joints`, so joints must be added grouped by colour: {1, 2} puts joint 0
  // in colour 0 and joint 1 in colour 1. It must be filled before `solve`; the other launches do
  // not read it.
  std::vector<uint32_t> color_ends;
  GpuSimParams params = default_params();

  // Zero inverse mass and inertia make a body that no impulse can move. The returned index is what
  // `add_joint` expects.
  uint32_t add_body(GpuPose p, float inv_mass, float inv_inertia) {
    poses.push_back(p);
    vels.push_back(GpuVelocity{});
    GpuMassProperties m{};
    m.inv_mass = glm::vec2(inv_mass);
    m.inv_inertia = inv_inertia;
    mprops.push_back(m);
    return uint32_t(poses.size() - 1);
  }
  void add_joint(uint32_t b1, uint32_t b2, GpuJointData d) { joints.push_back({b1, b2, d}); }
  GpuStateCounts state() const {
    GpuStateCounts s{};
    s.env_count = 1;
    s.capacity = uint32_t(poses.size());
    s.active_bodies = uint32_t(poses.size());
    s.joints_per_env = uint32_t(joints.size());
    return s;
  }
  // Call this after all bodies and joints are added, because it sizes the builders and constraints
  // by the joint count. Init fills the builders, from which `update` then derives the rows at the
  // current poses.
  void init_and_update() {
    GpuStateCounts st = state();
    builders.assign(joints.size(), GpuJointConstraintBuilder{});
    constraints.assign(joints.size(), GpuJointConstraint{});
    Launch(kJoints, "gpu_init_joint_constraints")
        .bind(0, 0, joints).bind(0, 1, builders).bind(0, 2, constraints).bind(0, 3, mprops)
        .uniform(0, 4, st).run(1);
    update();
  }
  // Reads `params` and `poses` afresh, so it must run again after either changes for the rows to
  // follow.
  void update() {
    GpuStateCounts st = state();
    Launch(kJoints, "gpu_update_joint_constraints")
        .bind(0, 0, builders).bind(0, 1, constraints).bind(0, 2, poses).bind(0, 3, mprops)
        .uniform(0, 4, params).uniform(0, 5, st).run(1);
  }
  void solve(uint32_t color, bool biased) {
    GpuStateCounts st = state();
    // `uniform` takes a reference and binds only where the record size matches, so the arguments
    // become named 32-bit words instead of a temporary or a one-byte bool.
    uint32_t c = color, bias = biased ? 1u : 0u;
    Launch(kJoints, "gpu_solve_joint_constraints")
        .bind(0, 0, constraints).bind(0, 1, vels).bind(0, 2, color_ends).uniform(0, 3, c)
        .uniform(0, 4, st).uniform(0, 5, bias).run(1);
  }
  const GpuJointConstraintElement& row(uint32_t j, uint32_t r) const { return constraints[j].elements[r]; }
};

// Two movable bodies, the second turned and offset, joined at nearby anchors.
JointScene two_bodies(GpuJointData d) {
  JointScene s;
  s.add_body(pose(0.0f, 0.0f, 0.1f), 1.0f, 2.0f);
  s.add_body(pose(1.0f, 0.2f, 0.4f), 0.5f, 1.0f);
  s.add_joint(0, 1, d);
  s.init_and_update();
  return s;
}

TEST(JointRows, FullyLockedJointGivesThreeIndependentRows) {
  GpuJointData d = joint_data({0.5f, 0.0f}, {-0.45f, -0.2f});
  // 7 sets bits 0 to 2: both translations and the rotation.
  d.locked_dofs = 7;
  JointScene s = two_bodies(d);
  const GpuJointConstraint& c = s.constraints[0];
  ASSERT_EQ(c.row_count, 3u);
  EXPECT_EQ(s.row(0, 0).linear, glm::vec2(0.0f));  // rotation first
  EXPECT_EQ(s.row(0, 0).angular1, 1.0f);
  EXPECT_NEAR(glm::length(s.row(0, 1).linear), 1.0f, 0.2f);  // then x and y of frame 1
  // Both bodies' linear parts act along the same axis, so their inverse masses add up.
  const glm::vec2 msum = c.inv_mass1 + c.inv_mass2;
  for (uint32_t r = 0; r < 3; ++r) {
    EXPECT_EQ(s.row(0, r).impulse_limits, glm::vec2(-kNoLimit, kNoLimit));
    EXPECT_EQ(s.row(0, r).impulse, 0.0f);
    EXPECT_GT(s.row(0, r).effective_mass, 0.0f);
    // Visits each pair of rows once. Zero coupling through the inverse masses means that an
    // impulse on one row leaves the velocity along the other unchanged.
    for (uint32_t n = r + 1; n < 3; ++n) {
      const GpuJointConstraintElement& a = s.row(0, r);
      const GpuJointConstraintElement& b = s.row(0, n);
      float coupling = glm::dot(b.linear, msum * a.linear) + b.inv_inertia_angular1 * a.angular1 +
                       b.inv_inertia_angular2 * a.angular2;
      EXPECT_NEAR(coupling, 0.0f, 1e-5f) << "rows " << r << " and " << n;
    }
  }
  EXPECT_EQ(s.builders[0].body2, 1u);
  EXPECT_EQ(s.builders[0].joint_id, 0u);
}

TEST(JointRows, MasksDecideRowsAndBounds) {
  struct Case {
    const char* what;
    uint32_t locked, limited, motors, coupled;
    glm::vec2 limit0;   // limits of dof 0
    float dt;
    uint32_t rows;
    // The last row is the telling one: with a motor and a limit on one degree, the motor's row
    // comes first and the limit's unreached {0, 0} row follows.
    glm::vec2 bounds;   // impulse bounds of the last row
  } cases[] = {
      {"locked and limited: only the locked row", 1, 1, 1, 0, {-1, 1}, 1.0f / 240.0f, 1, {-kNoLimit, kNoLimit}},
      {"limit not reached", 0, 1, 0, 0, {-5, 5}, 1.0f / 240.0f, 1, {0, 0}},
      {"below its minimum", 0, 1, 0, 0, {2, 5}, 1.0f / 240.0f, 1, {-kNoLimit, 0}},
      {"above its maximum", 0, 1, 0, 0, {-5, -2}, 1.0f / 240.0f, 1, {0, kNoLimit}},
      {"a motor with dt = 0 applies nothing", 0, 0, 1, 0, {-1, 1}, 0.0f, 1, {0, 0}},
      {"a motor and a limit on one degree", 0, 1, 1, 0, {-5, 5}, 1.0f / 240.0f, 2, {0, 0}},
      {"coupled translations with a limit", 0, 1, 0, 3, {-1, 3}, 1.0f / 240.0f, 1, {0, kNoLimit}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // At the poses below, the second anchor lies about 0.144 from the first along frame 1's x
    // axis. That is inside [-5, 5], below the minimum of 2 and above the maximum of -2; the
    // coupled case measures the full distance, about 0.27.
    GpuJointData d = joint_data({0.5f, 0.0f}, {-0.45f, -0.2f});
    d.locked_dofs = c.locked;
    d.limited_dofs = c.limited;
    d.motor_dofs = c.motors;
    d.coupled_dofs = c.coupled;
    d.limits[0] = {c.limit0.x, c.limit0.y, 0.0f};
    d.motors[0] = {0.5f, 0.0f, 0.0f, 1.0f, 10.0f, 0.0f, 0u};
    JointScene s;
    // The step length must be set before the rows are built, so this test assembles the scene
    // itself instead of calling `two_bodies`.
    s.params.dt = c.dt;
    s.add_body(pose(0.0f, 0.0f, 0.1f), 1.0f, 2.0f);
    s.add_body(pose(1.0f, 0.2f, 0.4f), 0.5f, 1.0f);
    s.add_joint(0, 1, d);
    s.init_and_update();
    ASSERT_EQ(s.constraints[0].row_count, c.rows);
    EXPECT_EQ(s.row(0, c.rows - 1).impulse_limits, c.bounds);
  }
}

TEST(JointRows, CoupledLimitWithCoincidentAnchorsIsInert) {
  // Both anchors land on (0.5, 0), so the coupled distance is zero and has no direction. The row
  // must come out as zeros instead of dividing by that length.
  GpuJointData d = joint_data({0.5f, 0.0f}, {0.0f, 0.0f});
  d.limited_dofs = 1;
  d.coupled_dofs = 3;
  d.limits[0] = {0.0f, 1.0f, 0.0f};
  JointScene s;
  s.add_body(pose(0.0f, 0.0f), 1.0f, 1.0f);
  s.add_body(pose(0.5f, 0.0f), 1.0f, 1.0f);
  s.add_joint(0, 1, d);
  s.init_and_update();
  ASSERT_EQ(s.constraints[0].row_count, 1u);
  EXPECT_EQ(s.row(0, 0).linear, glm::vec2(0.0f));
  EXPECT_EQ(s.row(0, 0).effective_mass, 0.0f);
}

TEST(JointRows, RotationMotorTurnsTheShortWay) {
  GpuJointData d = joint_data({0.0f, 0.0f}, {0.0f, 0.0f});
  d.motor_dofs = 4;
  // The rotation motor sits at index 2, matching bit 2 of the mask.
  d.motors[2] = {0.0f, -0.3f, 1.0f, 0.0f, 100.0f, 0.0f, 1u};
  JointScene s;
  s.add_body(pose(0.0f, 0.0f), 1.0f, 1.0f);
  s.add_body(pose(0.0f, 0.0f, 3.0f), 1.0f, 1.0f);  // relative angle 3.0, target -0.3
  s.add_joint(0, 1, d);
  s.init_and_update();
  ASSERT_EQ(s.constraints[0].row_count, 1u);
  float e = 1.0f / s.params.dt;  // stiffness 1, damping 0
  // The raw error 3.0 - (-0.3) = 3.3 exceeds pi, so a full turn is taken off: about -2.983, times
  // 240 gives a right-hand side near -716.
  EXPECT_NEAR(s.row(0, 0).rhs, e * (3.3f - 6.2831855f), 0.05f);
  EXPECT_GT(s.row(0, 0).softness, 0.0f);  // model 1: constant softness
  EXPECT_EQ(s.row(0, 0).softness_factor, 0.0f);
}

TEST(JointSolve, SolvesOnlyTheJointsOfItsColour) {
  JointScene s;
  for (int b = 0; b < 4; ++b) s.add_body(pose(float(b), 0.0f), 1.0f, 1.0f);
  GpuJointData d = joint_data({0.5f, 0.0f}, {-0.5f, 0.0f});
  d.locked_dofs = 3;
  s.add_joint(0, 1, d);
  s.add_joint(2, 3, d);
  s.color_ends = {1, 2};
  s.init_and_update();
  // With equal masses and lever arms along the pull, each solve shares the relative speed of 1
  // equally, leaving both bodies of the joint at 0.5.
  s.vels[1].linear = {1.0f, 0.0f};  // both joints are being pulled apart
  s.vels[3].linear = {1.0f, 0.0f};
  // Colour 1 goes first, so that joint 0 can be seen to keep its velocities until its own colour
  // is solved.
  s.solve(1, false);
  EXPECT_EQ(s.vels[1].linear.x, 1.0f);  // colour 0 untouched
  EXPECT_NEAR(s.vels[2].linear.x, 0.5f, 1e-5f);
  EXPECT_NEAR(s.vels[3].linear.x, 0.5f, 1e-5f);
  s.solve(0, false);
  EXPECT_NEAR(s.vels[0].linear.x, 0.5f, 1e-5f);
  EXPECT_NEAR(s.vels[1].linear.x, 0.5f, 1e-5f);
}

TEST(JointDeathTest, UnorderedBoundsStop) {
  // The threadsafe style runs the statement in a freshly started process instead of a plain fork,
  // which matters once other threads exist.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  GpuJointData d = joint_data({0.5f, 0.0f}, {-0.5f, 0.0f});
  d.motor_dofs = 1;
  d.limited_dofs = 1;
  d.limits[0] = {1.0f, -1.0f, 0.0f};
  d.motors[0] = {0.5f, 0.0f, 0.0f, 1.0f, 10.0f, 0.0f, 0u};
  // The stop is expected while the rows are being built, since `two_bodies` already runs the
  // update.
  EXPECT_DEATH(two_bodies(d), "unordered limits");

  // Dropping the limit leaves the motor's row alone. Its negative maximum force reverses the
  // impulse bounds; building that row must succeed here, outside the death check, and only the
  // solve may stop.
  d.limited_dofs = 0;
  d.motors[0].max_force = -10.0f;
  JointScene s = two_bodies(d);
  s.color_ends = {1};
  EXPECT_DEATH(s.solve(0, true), "unordered impulse limits");
}

TEST(JointSolve, PendulumStaysAtItsAnchorDistance) {
  // A fixed pivot at the origin and a ball hanging from it on a rigid arm of length 1,
  // released horizontally under gravity.
  JointScene s;
  s.add_body(pose(0.0f, 0.0f), 0.0f, 0.0f);
  uint32_t bob = s.add_body(pose(1.0f, 0.0f), 1.0f, 5.0f);
  // The anchor is one unit to the left in the bob's own frame, so it starts on the pivot. Locking
  // x and y alone lets the bob turn while its centre stays at distance 1.
  GpuJointData d = joint_data({0.0f, 0.0f}, {-1.0f, 0.0f});
  d.locked_dofs = 3;
  s.add_joint(0, bob, d);
  s.color_ends = {1};
  GpuStateCounts st = s.state();
  const char* solver = "dynamics::solver";
  glm::vec4 gravity{0.0f, -9.81f, 0.0f, 0.0f};
  std::vector<GpuVelocity> increments(2), body_vels(2);
  std::vector<GpuPose> body_poses = s.poses;
  float lowest = 0.0f;
  // 90 steps of 4 iterations make 360 integrations with dt = 1/240.
  for (int step = 0; step < 90; ++step) {
    s.poses = body_poses;  // solver poses: the centre of mass is the body origin
    for (uint32_t b = 0; b < 2; ++b) s.vels[b] = s.mprops[b].inv_mass == glm::vec2(0.0f) ? GpuVelocity{} : body_vels[b];
    Launch(solver, "gpu_init_solver_vels_inc")
        .bind(0, 0, increments).bind(0, 1, s.mprops).uniform(0, 2, s.params).uniform(0, 3, st)
        .uniform(0, 4, gravity).run(1);
    // Fresh records every step mean that no accumulated impulse carries over from the step before.
    s.builders.assign(1, GpuJointConstraintBuilder{});
    s.constraints.assign(1, GpuJointConstraint{});
    Launch(kJoints, "gpu_init_joint_constraints")
        .bind(0, 0, s.joints).bind(0, 1, s.builders).bind(0, 2, s.constraints).bind(0, 3, s.mprops)
        .uniform(0, 4, st).run(1);
    // The order matters: gravity's increment enters the velocities, the rows are rebuilt at the
    // current poses, the biased solve corrects drift, and the poses advance. The last solve omits
    // the bias, so the velocities handed to the next iteration or step come from an unbiased
    // solve.
    for (uint32_t it = 0; it < s.params.iterations; ++it) {
      Launch(solver, "gpu_apply_solver_vels_inc")
          .bind(0, 0, s.vels).bind(0, 1, increments).uniform(0, 2, st).run(1);
      s.update();
      s.solve(0, true);
      Launch(solver, "gpu_integrate_linearized")
          .bind(0, 0, s.poses).bind(0, 1, s.vels).uniform(0, 2, s.params).uniform(0, 3, st).run(1);
      s.solve(0, false);
    }
    body_poses = s.poses;
    body_vels = s.vels;
    float r = glm::length(body_poses[bob].translation);
    EXPECT_NEAR(r, 1.0f, 0.01f) << "step " << step;
    lowest = std::min(lowest, body_poses[bob].translation.y);
  }
  // The distance check alone would also pass for a bob that never moved; the lowest possible point
  // is about -1.
  EXPECT_LT(lowest, -0.9f);  // it did swing down
  // Exact equality holds because the pivot's velocity stays zero: it has no inverse mass for an
  // impulse to act on.
  EXPECT_EQ(body_poses[0].translation, glm::vec2(0.0f));
}

}  // namespace
}  // namespace tarvik_test
