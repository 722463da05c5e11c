// Building a state straight from the host sets, the shape conversion it relies on, and the
// joint data built with it.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>

#include "dynamics/joint.h"
#include "pipeline/from_host_sets.h"
#include "rigid2d/body.h"
#include "rigid2d/bvh.h"
#include "rigid2d/collider.h"
#include "shapes/shape.h"

namespace tarvik {
namespace {

namespace r2 = sorvane::rigid2d;
namespace rec = tarvik_rbd_shaders2d;

// Owns the host sets and parameters of one environment. The views it hands out point into it, so
// an Env must stay alive and in place until the state is built from them.
struct Env {
  r2::BodySet bodies;
  r2::ColliderSet colliders;
  r2::ImpulseJointSet joints;
  r2::MultibodyJointSet multibody;
  rec::GpuSimParams params = default_device_sim_params();
  Env() { params.dt = 1.0f / 60.0f; }
  EnvironmentView view() const { return {&bodies, &colliders, &joints, &multibody, &params}; }

  r2::BodyHandle body(r2::BodyType type, glm::vec2 at) {
    r2::RigidBodyBuilder b;
    b.body_type = type;
    b.translation = at;
    return r2::insert_body(bodies, r2::build_body(b));
  }
  void attach(r2::BodyHandle h, r2::Shape shape, glm::vec2 offset = {0, 0}) {
    r2::ColliderBuilder c;
    c.shape = std::move(shape);
    c.position = r2::pose_from_translation(offset);
    r2::insert_collider_with_parent(colliders, r2::build_collider(c), h, bodies);
  }
};

// Small minimums make the expected sizes easy to work out: 16 pairs per environment become a pair
// capacity of 32 for two environments.
RbdConfig cfg() {
  RbdConfig c;
  c.min_pair_capacity = 16;
  c.initial_color_capacity = 8;
  return c;
}

// Without balls only fixed bodies are left, which turns all_static on. With 3 balls the capacity
// is 4 + 3 = 7: walls hold slots 0 to 3 and balls 4 to 6.
TEST(FromHostSets, WallsThenBallsTakeSlotsInInsertionOrder) {
  for (uint32_t balls : {0u, 3u}) {
    Env env;
    for (int i = 0; i < 4; ++i) env.attach(env.body(r2::BodyType::fixed, {float(i), 0}), r2::cuboid(1, 1));
    for (uint32_t i = 0; i < balls; ++i)
      env.attach(env.body(r2::BodyType::dynamic, {float(i), 5}), r2::ball(0.5f));
    const EnvironmentView v[] = {env.view()};
    RbdState s = rbd_state_from_host_sets(cpu_backend(), v, cfg());
    EXPECT_EQ(s.capacity_per_env, 4 + balls);
    EXPECT_EQ(s.num_active_bodies, 4 + balls);
    EXPECT_EQ(s.num_active_colliders, 4 + balls);
    EXPECT_EQ(s.all_static, balls == 0);
    // The stored step is the substep: 1/60 divided by 4 solver iterations gives 1/240. The array
    // is viewed as 32-bit words, so the float is recovered from its bits.
    EXPECT_FLOAT_EQ(std::bit_cast<float>(host_span<uint32_t>(s.sim_params)[0]), 1.0f / 240.0f);
    auto poses = host_span<rec::GpuPose>(s.body_poses);
    for (uint32_t i = 0; i < 4 + balls; ++i) {
      EXPECT_EQ(poses[i].translation.y, i < 4 ? 0.0f : 5.0f);
      EXPECT_EQ(host_span<uint32_t>(s.collider_parents)[i], i);
      // Until the first step, collider world poses are the body poses.
      EXPECT_EQ(host_span<rec::GpuPose>(s.collider_world_poses)[i].translation, poses[i].translation);
    }
    const rec::GpuMassProperties wall = host_span<rec::GpuMassProperties>(s.world_mprops)[0];
    EXPECT_EQ(wall.inv_mass, glm::vec2(0, 0));
    EXPECT_EQ(wall.com, glm::vec2(0, 0));
  }
}

// Body slots follow the colliders: colliders of one body share a slot, and a parentless collider
// gets a slot of its own. Three colliders here give parents 0, 0, 1, so 2 slots are active, while
// the capacity stays at the collider count, 3.
TEST(FromHostSets, BodiesComeFromColliders) {
  Env env;
  env.body(r2::BodyType::dynamic, {9, 9});  // no collider: left out
  const r2::BodyHandle two = env.body(r2::BodyType::dynamic, {1, 2});
  env.attach(two, r2::ball(0.5f), {-1, 0});
  env.attach(two, r2::ball(0.5f), {1, 0});
  r2::ColliderBuilder loose;
  loose.shape = r2::ball(1.0f);
  loose.position = r2::pose_from_translation({7, 3});
  r2::insert_collider(env.colliders, r2::build_collider(loose));
  const EnvironmentView v[] = {env.view()};
  RbdState s = rbd_state_from_host_sets(cpu_backend(), v, cfg());
  EXPECT_EQ(s.capacity_per_env, 3u);
  EXPECT_EQ(s.num_active_bodies, 2u);
  auto parents = host_span<uint32_t>(s.collider_parents);
  EXPECT_EQ(parents[0], 0u);
  EXPECT_EQ(parents[1], 0u);
  EXPECT_EQ(parents[2], 1u);
  // The parentless collider's body sits at the origin, massless; its pose is its own.
  EXPECT_EQ(host_span<rec::GpuPose>(s.body_poses)[1].translation, glm::vec2(0, 0));
  EXPECT_EQ(host_span<rec::GpuMassProperties>(s.local_mprops)[1].inv_mass, glm::vec2(0, 0));
  EXPECT_EQ(host_span<rec::GpuPose>(s.collider_local_poses)[2].translation, glm::vec2(7, 3));
  EXPECT_EQ(host_span<rec::GpuPose>(s.collider_local_poses)[1].translation, glm::vec2(1, 0));
  // The spare third body slot has unit mass properties.
  EXPECT_EQ(host_span<rec::GpuMassProperties>(s.local_mprops)[2].inv_inertia, 1.0f);
}

TEST(FromHostSets, NoEnvironmentGivesDefaultsAndNonEmptyPools) {
  RbdState s = rbd_state_from_host_sets(cpu_backend(), {}, cfg());
  EXPECT_EQ(s.env_count, 0u);
  EXPECT_TRUE(s.all_static);
  EXPECT_EQ(element_count(s.body_poses), 0u);
  EXPECT_EQ(element_count(s.shape_vertices), 1u);
  EXPECT_EQ(element_count(s.shape_indices), 3u);
  EXPECT_EQ(s.solver_iterations, 4u);
}

// Slots interleave by environment: index within the environment * 2 + environment. The meshes take
// slots 0 and 1 and the balls 2 and 3, so the ball of env 1 is at 1 * 2 + 1 = 3.
TEST(FromHostSets, TwoEnvironmentsInterleaveAndSharedMeshesConvertOnce) {
  Env a, b;
  const glm::vec2 tri[] = {{0, 0}, {1, 0}, {0, 1}};
  const r2::Shape mesh = r2::trimesh({tri[0], tri[1], tri[2]}, {{0, 1, 2}});
  for (Env* e : {&a, &b}) {
    e->attach(e->body(r2::BodyType::fixed, {0, 0}), mesh);
    e->attach(e->body(r2::BodyType::dynamic, {0, 3}), r2::ball(0.5f));
  }
  const EnvironmentView v[] = {a.view(), b.view()};
  RbdState s = rbd_state_from_host_sets(cpu_backend(), v, cfg());
  EXPECT_EQ(s.pair_capacity, 32u);
  // One mesh object, one conversion: a single triangle's hierarchy (1 node) and data.
  EXPECT_EQ(element_count(s.shape_vertices), 2u * 1 + 3);
  // The node takes 2 vertices and 3 indices, the triangle 3 of each, so the pools hold 5 and 6.
  // Converting the mesh once per environment would double both.
  EXPECT_EQ(element_count(s.shape_indices), 3u * 1 + 3);
  auto shapes = host_span<rec::GpuShape>(s.collider_shapes);
  EXPECT_EQ(std::bit_cast<uint32_t>(shapes[0].a.w), rec::SHAPE_TRIMESH);
  EXPECT_EQ(std::memcmp(&shapes[0], &shapes[1], sizeof shapes[0]), 0);  // slot 1: env 1's mesh
  EXPECT_EQ(host_span<uint32_t>(s.collider_parents)[3], 3u);  // ball of env 1
  EXPECT_EQ(host_span<rec::GpuPose>(s.body_poses)[3].translation.y, 3.0f);
}

// The two-environment steps make one thing differ at a time, so the message shows which check
// stopped the build. EXPECT_DEATH runs its statement in a child process, so a and b survive for
// the next step.
TEST(FromHostSetsDeathTest, EnvironmentsThatDifferStop) {
  Env a, b;
  a.attach(a.body(r2::BodyType::dynamic, {0, 0}), r2::ball(1));
  b.attach(b.body(r2::BodyType::dynamic, {0, 0}), r2::ball(1));
  b.params.fixed_contact_natural_frequency = 61.0f;
  {
    const EnvironmentView v[] = {a.view(), b.view()};
    EXPECT_DEATH((void)rbd_state_from_host_sets(cpu_backend(), v, cfg()),
                 "identical simulation parameters in every environment \\(env 1 differs");
  }
  // NaN never equals itself: equal bits still differ.
  a.params.length_unit = std::nanf("");
  b.params = a.params;
  {
    const EnvironmentView v[] = {a.view(), b.view()};
    EXPECT_DEATH((void)rbd_state_from_host_sets(cpu_backend(), v, cfg()),
                 "identical simulation parameters in every environment \\(env 1 differs");
  }
  // The parameters must agree again, or the NaN would still count as a mismatch beside the
  // collider count tested next.
  a.params.length_unit = 1.0f;
  b.params = a.params;
  b.attach(b.body(r2::BodyType::dynamic, {0, 0}), r2::ball(1));
  {
    const EnvironmentView v[] = {a.view(), b.view()};
    EXPECT_DEATH((void)rbd_state_from_host_sets(cpu_backend(), v, cfg()),
                 "same collider count in every environment \\(env 0 has 1, env 1 has 2\\)");
  }
  Env seg;
  // One environment leaves nothing to compare, so the stop comes from the shape itself: the
  // conversion has no record for a segment, and the state build treats that as fatal.
  seg.attach(seg.body(r2::BodyType::dynamic, {0, 0}), r2::segment({0, 0}, {1, 0}));
  const EnvironmentView v[] = {seg.view()};
  EXPECT_DEATH((void)rbd_state_from_host_sets(cpu_backend(), v, cfg()), "Unsupported shape");
}

TEST(ShapeConversion, RecordsAndPools) {
  ShapePools pools;
  auto ball = gpu_shape_from_collider(r2::ball(0.44f), pools);
  ASSERT_TRUE(ball);
  EXPECT_FLOAT_EQ(ball->a.x, 0.44f);
  // Tag 0 has the same bits as 0.0f, so this cannot tell an integer tag from a float one; the
  // cuboid's 1 can, since 1.0f has the bits 0x3F800000.
  EXPECT_EQ(std::bit_cast<uint32_t>(ball->a.w), 0u);
  auto cube = gpu_shape_from_collider(r2::cuboid(3, 0.5f), pools);
  EXPECT_EQ(std::bit_cast<uint32_t>(cube->a.w), 1u);  // the integer tag, not 1.0f
  EXPECT_TRUE(pools.vertices.empty());

  // A filler entry makes the hull's range start at 1, which catches a range that ignores what the
  // pool already holds. All five points are hull corners, so the range is 1 to 1 + 5 = 6, end
  // excluded.
  pools.vertices.push_back({0, 0});
  const glm::vec2 pts[] = {{0, 0}, {2, 0}, {3, 1}, {1, 3}, {-1, 1}};
  auto poly = gpu_shape_from_collider(*r2::convex_hull(pts), pools);
  EXPECT_EQ(std::bit_cast<uint32_t>(poly->a.x), 1u);
  EXPECT_EQ(std::bit_cast<uint32_t>(poly->a.y), 6u);
  EXPECT_EQ(pools.vertices.size(), 6u);

  const std::size_t v0 = pools.vertices.size(), i0 = pools.indices.size();
  auto line = gpu_shape_from_collider(r2::polyline({{0, 0}, {1, 1}}, {}), pools);  // one segment
  EXPECT_EQ(std::bit_cast<uint32_t>(line->a.x), v0);
  EXPECT_EQ(std::bit_cast<uint32_t>(line->a.y), i0);
  EXPECT_EQ(std::bit_cast<uint32_t>(line->a.z), 1u);
  // The single node adds 2 vertices and 3 indices; then come the 2 points and the segment's 2
  // indices, which are generated because the index list passed in is empty.
  EXPECT_EQ(pools.vertices.size(), v0 + 2 + 2);
  EXPECT_EQ(pools.indices.size(), i0 + 3 + 2);
  EXPECT_EQ(pools.indices[i0], sorvane::rigid2d::kBvhLeaf);  // a leaf node's entry

  EXPECT_FALSE(gpu_shape_from_collider(r2::segment({0, 0}, {1, 0}), pools).has_value());
  EXPECT_DEATH((void)gpu_shape_from_collider(r2::heightfield({0, 1}, {1, 1}), pools),
               "not yet implemented");
}

// Joints A (0,1), B (1,2), C (2,3) and D (0,3) form a ring. A takes the first colour; B shares
// body 1 with it and takes the second; C touches neither body of A and joins it; D meets both A
// and C, so it goes with B.
TEST(JointColouring, JointsOfOneColourShareNoBody) {
  r2::BodySet bodies;
  r2::ImpulseJointSet set;
  BodyIndexMap map;
  std::vector<r2::BodyHandle> h;
  for (uint32_t i = 0; i < 4; ++i) {
    h.push_back(r2::insert_body(bodies, r2::build_body({})));
    map[h.back()] = i;
  }
  const auto joint = r2::revolute_joint({0, 0}, {1, 0});
  for (auto [x, y] : {std::pair{0, 1}, {1, 2}, {2, 3}, {0, 3}})
    r2::insert_impulse_joint(set, h[x], h[y], joint);
  const JointEnvironment env[] = {{&set, &map}};
  JointConstraints jc = joint_constraints_build(cpu_backend(), env, 1);
  // Each entry is the end of a colour's range, not its start: the first colour is joints [0, 2),
  // the second [2, 4).
  EXPECT_EQ(jc.host_color_offsets, (std::vector<uint32_t>{2, 4}));
  EXPECT_EQ(jc.joint_color_count, 2u);
  auto joints = host_span<rec::GpuImpulseJoint>(jc.joints);
  const uint32_t order[][2] = {{0, 1}, {2, 3}, {1, 2}, {0, 3}};  // A, C, B, D
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(joints[i].body1, order[i][0]);
    EXPECT_EQ(joints[i].body2, order[i][1]);
  }

  // Two environments with different joints stop the build.
  r2::ImpulseJointSet other;
  r2::insert_impulse_joint(other, h[0], h[2], joint);
  const JointEnvironment two[] = {{&set, &map}, {&other, &map}};
  EXPECT_DEATH((void)joint_constraints_build(cpu_backend(), two, 2),
               "identical impulse-joint topology/DOFs in every environment \\(env 1 differs");
}

// A level has one group per 256 entries of the level below, rounded up, until one group is left:
// 1000 gives 4, then 1. 65537 is one more than 256 * 256, so it needs a third level: 257, 2, 1.
TEST(PrefixSumLevels, LevelsForTheDeviceScanAndTheirReuse) {
  PrefixSum ps;
  prefix_sum_prepare_levels(ps, cpu_backend(), 1000, 1);
  EXPECT_EQ(ps.level_groups, (std::vector<uint32_t>{4, 1}));
  ASSERT_EQ(ps.num_levels, 2u);
  EXPECT_EQ(element_count(ps.level_sums[0]), 4u);
  EXPECT_EQ(host_span<uint32_t>(ps.level_lens[1])[0], 4u);
  // An unchanged size must keep the arrays already made; the data address shows whether the second
  // call reallocated.
  const void* kept = ps.level_sums[0].host.data();
  prefix_sum_prepare_levels(ps, cpu_backend(), 1000, 1);
  EXPECT_EQ(ps.level_sums[0].host.data(), kept);
  prefix_sum_prepare_levels(ps, cpu_backend(), 65537, 1);
  EXPECT_EQ(ps.level_groups, (std::vector<uint32_t>{257, 2, 1}));
  prefix_sum_prepare_levels(ps, cpu_backend(), 256, 3);
  EXPECT_EQ(ps.level_groups, (std::vector<uint32_t>{1}));
  // One group in each of 3 batches makes 3 sums.
  EXPECT_EQ(element_count(ps.level_sums[0]), 3u);
}

}  // namespace
}  // namespace tarvik
