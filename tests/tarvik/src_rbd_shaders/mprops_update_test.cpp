// World mass properties and collider world poses from the body poses.
#include <gtest/gtest.h>

#include "kernel_launch.h"

namespace tarvik_test {
namespace {

// World buffers are filled with this value before a launch. No input here produces it, so a slot
// that still holds it was not written.
constexpr float kUntouched = -777.0f;

// The caller fills all three vectors and counts before run. The kernel writes into world, so world
// must already have its full size, and the tests read their results from it.
struct MpropsRun {
  std::vector<gpu::GpuMassProperties> local;
  std::vector<gpu::GpuPose> poses;
  std::vector<gpu::GpuMassProperties> world;
  gpu::GpuStateCounts counts{};

  void run(glm::uvec3 groups) {
    launch("dynamics::mprops_update::gpu_update_mprops",
           {storage(0, world), storage(1, local), storage(2, poses), uniform(3, counts)}, groups);
  }
};

// Poses are given by cosine and sine directly, so the results are exact and can be compared with
// EXPECT_EQ. In the first case, centre (1, 0) turned by 90 degrees is (0, 1), and adding (2, 3)
// gives (2, 4).
TEST(MpropsUpdate, WorldCentreOfMassFollowsThePoseAndTheRestIsCopied) {
  struct Case {
    const char* what;
    gpu::GpuMassProperties local;
    gpu::GpuPose pose;
    glm::vec2 world_com;
  } cases[] = {
      {"turned by 90 degrees", {{2.0f, 2.0f}, {1.0f, 0.0f}, 0u, 3.0f}, pose_cs(0, 1, {2, 3}), {2, 4}},
      {"identity", {{1.0f, 0.5f}, {0.25f, -1.0f}, 0u, 0.5f}, pose_cs(1, 0, {0, 0}), {0.25f, -1}},
      {"fixed body still moves its centre", {{0, 0}, {0, 2}, 0u, 0}, pose_cs(-1, 0, {5, 5}), {5, 3}},
      {"reserved word rewritten as 0", {{1, 1}, {0, 0}, 0xABCDu, 1}, pose_cs(1, 0, {7, 8}), {7, 8}},
  };
  MpropsRun r;
  for (const Case& c : cases) {
    r.local.push_back(c.local);
    r.poses.push_back(c.pose);
  }
  // The reserved word starts at 99, so reading 0 afterwards proves that the kernel stored it, even
  // for bodies whose local word is already 0.
  r.world.assign(r.local.size(), gpu::GpuMassProperties{{kUntouched, kUntouched}, {}, 99u, 0});
  r.counts = state_counts(1, 4, 0, 4, 0);
  r.run({1, 1, 1});
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].what);
    const gpu::GpuMassProperties& w = r.world[i];
    EXPECT_EQ(w.com.x, cases[i].world_com.x);
    EXPECT_EQ(w.com.y, cases[i].world_com.y);
    EXPECT_EQ(w.inv_mass, cases[i].local.inv_mass);
    EXPECT_EQ(w.inv_inertia, cases[i].local.inv_inertia);
    EXPECT_EQ(w.reserved, 0u);
  }
}

TEST(MpropsUpdate, CoversActiveBodiesOfAllEnvironmentsWithAnyWorkgroupCount) {
  // 2 environments x 600 active bodies, capacity 700: items 0 .. 1199 are written, the
  // spare slots behind them keep their contents, however many workgroups run.
  const uint32_t env = 2, active = 600, capacity = 700;
  MpropsRun expected;
  for (uint32_t i = 0; i < env * capacity; ++i) {
    // Centres and poses vary with the index, so a result computed from another body's data shows
    // up in the com comparison.
    expected.local.push_back({{1, 1}, {0.5f * float(i % 7), 1.0f}, 0u, 1.0f});
    expected.poses.push_back(pose(0.01f * float(i), {float(i), -float(i)}));
  }
  expected.counts = state_counts(env, capacity, 0, active, 0);
  expected.world.assign(env * capacity, gpu::GpuMassProperties{{kUntouched, 0}, {}, 0u, 0});
  expected.run(groups_for_threads("dynamics::mprops_update::gpu_update_mprops", env * active));

  for (glm::uvec3 groups : {glm::uvec3(1, 1, 1), glm::uvec3(3, 1, 1)}) {
    // The copy brings the inputs and counts along, but also the finished results. Without the
    // refill below, a launch that wrote nothing would still match.
    MpropsRun r = expected;
    r.world.assign(env * capacity, gpu::GpuMassProperties{{kUntouched, 0}, {}, 0u, 0});
    r.run(groups);
    for (uint32_t i = 0; i < env * capacity; ++i) {
      ASSERT_EQ(r.world[i].inv_mass.x, expected.world[i].inv_mass.x) << "body " << i;
      ASSERT_EQ(r.world[i].com, expected.world[i].com) << "body " << i;
    }
  }
  // The loop only shows that the runs agree, which they would also do if none wrote anything.
  // These two checks pin the boundary: item 1199 is written, item 1200 is not.
  EXPECT_NE(expected.world[env * active - 1].inv_mass.x, kUntouched);
  EXPECT_EQ(expected.world[env * active].inv_mass.x, kUntouched);
}

TEST(MpropsUpdate, NoActiveBodiesWritesNothing) {
  MpropsRun r;
  r.local.assign(4, {{1, 1}, {1, 1}, 0u, 1});
  r.poses.assign(4, pose(0, {1, 1}));
  r.world.assign(4, {{kUntouched, 0}, {}, 0u, 0});
  // Capacity is 4 but the active body count is 0. A workgroup is still launched, so the count
  // alone has to prevent the writes.
  r.counts = state_counts(1, 4, 0, 0, 0);
  r.run({1, 1, 1});
  for (const auto& w : r.world) EXPECT_EQ(w.inv_mass.x, kUntouched);
}

TEST(SyncColliderPoses, WorldPoseIsBodyPoseComposedWithLocalPose) {
  // Three colliders, two on body 1 (turned by 90 degrees at (2, 3)), one on body 0 (identity).
  std::vector<gpu::GpuPose> bodies = {pose_cs(1, 0, {10, 0}), pose_cs(0, 1, {2, 3})};
  std::vector<gpu::GpuPose> local = {pose_cs(0, 1, {1, 0}), pose_cs(1, 0, {0, 2}),
                                     pose_cs(0, -1, {1, 1}), pose_cs(1, 0, {0, 0})};
  std::vector<uint32_t> body_of = {1, 1, 0, 0};
  std::vector<gpu::GpuPose> world(4, pose_cs(kUntouched, 0, {0, 0}));
  gpu::GpuStateCounts counts = state_counts(1, 4, 3, 2, 0);
  launch("dynamics::mprops_update::gpu_sync_collider_poses",
         {storage(0, bodies), storage(1, local), storage(2, world), storage(3, body_of),
          uniform(4, counts)},
         {1, 1, 1});
  // Collider 0: the two quarter turns add up to cosine -1, sine 0, and local offset (1, 0) turns
  // into (0, 1), giving (2, 4) after adding (2, 3). Composing in the opposite order would give
  // (-2, 2).
  struct Expected {
    float c, s;
    glm::vec2 t;
  } expected[] = {{-1, 0, {2, 4}}, {0, 1, {0, 3}}, {0, -1, {11, 1}}};
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(world[i].rotation.cos, expected[i].c);
    EXPECT_EQ(world[i].rotation.sin, expected[i].s);
    EXPECT_EQ(world[i].translation, expected[i].t);
  }
  // Only three of the four colliders are active, so the last slot must stay as it was.
  EXPECT_EQ(world[3].rotation.cos, kUntouched);
}

}  // namespace
}  // namespace tarvik_test
