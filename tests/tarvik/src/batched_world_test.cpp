// The front end: a new world, body insertion with its slot table, and the state sync.
#include <gtest/gtest.h>

#include <bit>

#include "scene_fixture.h"

namespace tarvik::testing {
namespace {

TEST(BatchedWorld, NewWorldHasOneCleanEnvironment) {
  BatchedWorld w = batched_world_new(scene_config());
  EXPECT_EQ(w.environments.size(), 1u);
  ASSERT_EQ(w.collider_slots.size(), 1u);
  EXPECT_TRUE(w.collider_slots[0].empty());
  ASSERT_EQ(w.env_sim_params.size(), 1u);
  // Compares the bits, not a rounded value: this is the float nearest to 1/60, and a result one
  // unit off in the last place fails.
  EXPECT_EQ(std::bit_cast<uint32_t>(w.env_sim_params[0].dt), 0x3C888889u);
  EXPECT_EQ(w.env_sim_params[0].iterations, 4u);
  EXPECT_FALSE(w.state.has_value());
  EXPECT_EQ(w.substeps, 1u);
  EXPECT_FALSE(w.dirty);
}

TEST(BatchedWorld, InsertionsFillTheSlotTableAndTheSyncPlacesThem) {
  Scene s(64);
  s.ball({0, 1});
  s.ball({2, 1});
  s.ball({4, 1});
  EXPECT_EQ(s.balls, (std::vector<uint32_t>{0, 1, 2}));
  EXPECT_TRUE(s.world.dirty);
  // All bits set marks a collider that has no device index yet. Insertion leaves this mark and the
  // sync replaces it.
  for (const ColliderSlot& c : s.world.collider_slots[0]) EXPECT_EQ(c.gpu_index, 0xFFFFFFFFu);
  ASSERT_TRUE(sync_rigid_body_state(s.world, cpu_backend()).ok());
  EXPECT_FALSE(s.world.dirty);
  for (uint32_t i = 0; i < 3; ++i) EXPECT_EQ(s.world.collider_slots[0][i].gpu_index, i);
  EXPECT_EQ(s.world.state->num_active_bodies, 3u);
  EXPECT_EQ(s.world.state->capacity_per_env, 64u);

  // A freed arena slot is reused under a new generation; the table follows.
  EnvironmentBundle& env = s.world.environments[0];
  // The handle pairs arena index 1 with the generation kept in the slot table, so the removal also
  // shows that the table's generation matches the arena's.
  const r2::BodyHandle h{1, s.world.collider_slots[0][1].generation};
  ASSERT_TRUE(r2::remove_body(env.bodies, h, env.colliders, env.impulse_joints,
                              env.multibody_joints, true)
                  .has_value());
  s.ball({6, 1});
  EXPECT_EQ(s.balls.back(), 1u);
  // The new body has taken over index 1 with the generation raised by one. Its device index is
  // back to the unplaced mark, even though the world already has a state from the earlier sync.
  EXPECT_EQ(s.world.collider_slots[0][1], (ColliderSlot{h.generation + 1, 0xFFFFFFFFu}));
}

TEST(BatchedWorld, ReservedCapacitySyncCarriesTheWorldsStepLengthToTheDevice) {
  Scene s(64);
  s.ball({0, 1});
  s.world.env_sim_params[0].dt = 1.0f / 120.0f;
  s.world.env_sim_params[0].iterations = 2;
  ASSERT_TRUE(sync_rigid_body_state(s.world, cpu_backend()).ok());
  const RbdState& st = *s.world.state;
  EXPECT_EQ(st.solver_iterations, 2u);
  const rec::GpuSimParams dev = host_span<rec::GpuSimParams>(st.sim_params)[0];
  // The device gets the length of one solver iteration, not of the whole step: 1/120 divided by 2
  // iterations is 1/240.
  EXPECT_FLOAT_EQ(dev.dt, 1.0f / 240.0f);
  EXPECT_EQ(dev.iterations, 2u);
}

TEST(BatchedWorld, CapacityCoversTheLargestEnvironment) {
  Scene s(2);
  for (int i = 0; i < 5; ++i) s.ball({float(i), 1});
  ASSERT_TRUE(sync_rigid_body_state(s.world, cpu_backend()).ok());
  // The reservation of 2 is only a lower bound, so five bodies raise the capacity to 5. In the
  // insertion test above, three bodies leave a reservation of 64 unchanged.
  EXPECT_EQ(s.world.state->capacity_per_env, 5u);
  EXPECT_EQ(s.world.state->num_active_colliders, 5u);
}

TEST(StepDriver, SubstepsAndAWorldWithoutState) {
  Scene empty(64);
  ASSERT_TRUE(empty.step().ok());  // not dirty, no state: nothing is built or run
  EXPECT_FALSE(empty.pipeline.kernels.has_value());

  Scene s(64);
  s.box(3.0f, 6.0f);
  s.ball({0, 3});
  s.world.substeps = 3;
  TimestampRecorder t;
  ASSERT_TRUE(s.step(&t).ok());
  // Each substep runs the mass property pass once, so three substeps within one call give three
  // passes of this label.
  EXPECT_EQ(std::count_if(t.passes.begin(), t.passes.end(),
                          [](const auto& p) { return p.label == "[RBD] update-mprops"; }),
            3);
  EXPECT_TRUE(s.pipeline.kernels.has_value());
  EXPECT_EQ(s.world.state->readback.pending, PendingReadback::Ready);  // one read-back per call
}

TEST(StepDriverDeathTest, MissingKernelModuleStopsTheFirstStep) {
  Scene s(64);
  // Without a body the step would build no kernels, as the empty world above shows, and the
  // missing module would go unnoticed.
  s.ball({0, 3});
  s.modules.files.erase("dynamics-coloring-gpu_step_graph_coloring_luby.spv");
  EXPECT_DEATH((void)s.step(),
               "SPIR-V file not found in embedded dir: dynamics-coloring-gpu_step_graph_coloring_luby.spv");
}

}  // namespace
}  // namespace tarvik::testing
