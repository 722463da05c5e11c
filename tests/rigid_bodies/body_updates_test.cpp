// Appends, rewrites and uploads of particle bodies, and rebuilds through the dirty flag.
#include <gtest/gtest.h>

#include "bridge_fixture.h"
#include "rigid2d/body_set.h"
#include "rigid2d/collider_set.h"

namespace sorvane::testing {
namespace {

namespace r2 = sorvane::rigid2d;

// A line of `n` sand particles, one unit apart.
void fill(Bridge& b, std::size_t n, std::string_view kind = "sand") {
  for (std::size_t i = 0; i < n; ++i)
    b.add(kind, {-30.0f + static_cast<float>(i % 60), -15.0f + static_cast<float>(i / 60)});
}

void spoil_gravity(Bridge& b) { tarvik::set_gravity(*b.rbd.state, b.backend, 0.0f, -9.81f, 0.0f); }

float ball_radius(Bridge& b, uint32_t slot) {
  return b.state_array<rec::GpuShape>(b.rbd.state->collider_shapes)[slot].a.x;
}

TEST(BodyUpdates, AppendWithRoomWritesTheNewBodiesIntoTheState) {
  Bridge b;
  fill(b, 100);
  b.rebuild();
  ASSERT_EQ(b.rbd.state->num_active_colliders, 104u);
  spoil_gravity(b);
  for (int i = 0; i < 10; ++i) b.add("co2", {static_cast<float>(i), 10.0f}, {1.0f, 0.0f});
  ASSERT_TRUE(append_particle_bodies(b.backend, b.rbd, b.world.particles, 100).ok());
  EXPECT_FALSE(b.rbd.dirty);
  EXPECT_EQ(b.rbd.state->num_active_colliders, 114u);
  EXPECT_EQ(b.rbd.state->num_active_bodies, 114u);
  for (uint32_t slot = 104; slot < 114; ++slot) {
    EXPECT_EQ(b.rbd.collider_slots[0].at(slot).gpu_index, slot);
    EXPECT_EQ(b.poses()[slot].translation, b.world.particles[slot - 4].position);
    EXPECT_EQ(b.velocities()[slot].linear, Vec2(1.0f, 0.0f));
    EXPECT_FLOAT_EQ(ball_radius(b, slot), 0.242f);
  }
  EXPECT_EQ(b.gravity()[1], 0.0f);
  EXPECT_EQ(r2::body_count(b.rbd.environments[0].bodies), 114u);
}

TEST(BodyUpdates, AppendWithoutStateMarksTheWorldForARebuild) {
  Bridge b;
  fill(b, 3);
  b.rbd = build_rbd_state(b.world, b.bounds, b.dt);
  fill(b, 2);
  ASSERT_TRUE(append_particle_bodies(b.backend, b.rbd, b.world.particles, 3).ok());
  EXPECT_TRUE(b.rbd.dirty);
  EXPECT_FALSE(b.rbd.state.has_value());
  EXPECT_EQ(b.rbd.collider_slots[0].at(8).gpu_index, 0xFFFFFFFFu);
  ASSERT_TRUE(finalize_rbd_changes(b.backend, b.rbd).ok());
  EXPECT_EQ(b.rbd.state->num_active_colliders, 9u);
  EXPECT_EQ(b.rbd.collider_slots[0].at(8).gpu_index, 8u);
}

TEST(BodyUpdates, AppendOfNothingStillSwitchesGravityOff) {
  Bridge b;
  fill(b, 2);
  b.rebuild();
  spoil_gravity(b);
  ASSERT_TRUE(append_particle_bodies(b.backend, b.rbd, b.world.particles, 2).ok());
  EXPECT_EQ(b.rbd.state->num_active_colliders, 6u);
  EXPECT_EQ(b.gravity()[1], 0.0f);
}

// A full state keeps running until the next sync, which rebuilds it from where the bodies
// are now, not from where they were inserted, and without the state's own gravity.
TEST(BodyUpdates, AppendBeyondCapacityRebuildsFromTheCurrentBodies) {
  Bridge b;
  fill(b, 4);
  b.rbd = build_rbd_state(b.world, b.bounds, b.dt);
  b.rbd.reserved_capacity = 10;  // a state with room for 6 particle bodies
  ASSERT_TRUE(finalize_rbd_changes(b.backend, b.rbd).ok());
  ASSERT_EQ(b.rbd.state->capacity_per_env, 10u);
  // The bodies have moved since they were inserted, as a step would have moved them.
  Result<BodyArrays> now = read_back_bodies(b.backend, b.rbd, b.staging);
  ASSERT_TRUE(now.ok());
  for (std::size_t i = 4; i < 8; ++i) {
    now->poses[i].position += Vec2(0.0f, 5.0f);
    now->velocities[i].linear = {0.0f, -2.0f};
  }
  upload_body_states(b.backend, b.rbd, now->poses, now->velocities);
  particles_from_bodies(b.world.particles, *now);
  spoil_gravity(b);

  fill(b, 3, "co2");
  ASSERT_TRUE(append_particle_bodies(b.backend, b.rbd, b.world.particles, 4).ok());
  EXPECT_TRUE(b.rbd.dirty);
  EXPECT_EQ(b.rbd.state->num_active_colliders, 8u) << "the old state stays until the sync";
  EXPECT_EQ(b.gravity()[1], 0.0f);

  b.rbd.reserved_capacity = PARTICLE_RESERVED_CAPACITY;
  ASSERT_TRUE(finalize_rbd_changes(b.backend, b.rbd).ok());
  ASSERT_EQ(b.rbd.state->num_active_colliders, 11u);
  for (std::size_t i = 0; i < 7; ++i) {
    EXPECT_EQ(b.poses()[i + 4].translation, b.world.particles[i].position) << i;
    EXPECT_EQ(b.velocities()[i + 4].linear, b.world.particles[i].velocity) << i;
  }
  EXPECT_EQ(b.gravity()[1], 0.0f);
}

TEST(BodyUpdates, RewriteRunsOfChangedParticlesThenAppendTheRest) {
  Bridge b;
  fill(b, 150);
  b.rebuild();
  fill(b, 10);
  for (uint64_t i : {3, 4, 5, 9, 10}) b.world.particles[i].kind = kind_id("stone");
  b.world.changed_particles = {3, 4, 5, 9, 10, 200};
  ASSERT_TRUE(reupload_particle_bodies(b.backend, b.rbd, b.world).ok());
  for (uint32_t slot = 4; slot < 20; ++slot) {
    const bool changed = (slot >= 7 && slot <= 9) || slot == 13 || slot == 14;
    EXPECT_FLOAT_EQ(ball_radius(b, slot), changed ? 0.44f : 0.4f) << "slot " << slot;
  }
  const auto mprops = b.state_array<rec::GpuMassProperties>(b.rbd.state->local_mprops);
  EXPECT_FLOAT_EQ(mprops[7].inv_mass.x, 1.0f / 3.0f);
  EXPECT_FLOAT_EQ(mprops[10].inv_mass.x, 1.0f / 1.2f);
  EXPECT_EQ(b.rbd.state->num_active_colliders, 164u);
  EXPECT_EQ(b.rbd.collider_slots[0].at(163).gpu_index, 163u);
  // A later rebuild from the host sets keeps the new kinds.
  b.rbd.dirty = true;
  ASSERT_TRUE(finalize_rbd_changes(b.backend, b.rbd).ok());
  ASSERT_EQ(b.rbd.state->num_active_colliders, 164u);
  EXPECT_FLOAT_EQ(ball_radius(b, 7), 0.44f);
  EXPECT_FLOAT_EQ(ball_radius(b, 14), 0.44f);
  EXPECT_FLOAT_EQ(ball_radius(b, 10), 0.4f);
  EXPECT_FLOAT_EQ(b.state_array<rec::GpuMassProperties>(b.rbd.state->local_mprops)[7].inv_mass.x, 1.0f / 3.0f);
  // Inserts, rewrites, the pull before the rebuild and the rebuild all change host bodies;
  // nothing takes the lists of changed ones, so the host sets hold none.
  const tarvik::EnvironmentBundle& env = b.rbd.environments[0];
  EXPECT_EQ(env.bodies.modified.capacity(), 0u);
  EXPECT_EQ(env.colliders.modified.capacity(), 0u);
}

TEST(BodyUpdates, ChangedListStartingBeyondTheStateOnlyAppends) {
  Bridge b;
  fill(b, 5);
  b.rebuild();
  fill(b, 2);
  b.world.changed_particles = {5, 6};
  ASSERT_TRUE(reupload_particle_bodies(b.backend, b.rbd, b.world).ok());
  EXPECT_EQ(b.rbd.state->num_active_colliders, 11u);
  EXPECT_FALSE(b.rbd.dirty);
}

// A caller that marks the world dirty (a changed contact setting) gets a rebuild that goes
// on from the bodies' present state with the state's gravity off.
TEST(BodyUpdates, DirtyRebuildBeforeAStepKeepsTheBodiesWhereTheyAre) {
  Bridge b;
  b.add("sand", {0.0f, 5.0f});
  b.rebuild();
  b.poses()[4].translation = {3.0f, 2.0f};
  set_rbd_contact_parameters(b.rbd, b.dt, true);
  b.step_bodies(10);
  EXPECT_FALSE(b.rbd.dirty);
  EXPECT_EQ(b.rbd.state->solver_iterations, 2u);
  EXPECT_EQ(b.poses()[4].translation, Vec2(3.0f, 2.0f)) << "no gravity of its own, no jump back";
}

TEST(BodyUpdatesDeath, WritesNeedAState) {
  Bridge b;
  b.add("sand", {0.0f, 0.0f});
  b.rbd = build_rbd_state(b.world, b.bounds, b.dt);
  BodyArrays arrays;
  EXPECT_DEATH(upload_body_states(b.backend, b.rbd, arrays.poses, arrays.velocities), "RBD state");
  EXPECT_DEATH((void)reupload_particle_bodies(b.backend, b.rbd, b.world), "RBD state");
  EXPECT_DEATH((void)append_particle_bodies(b.backend, b.rbd, b.world.particles, 2), "past the particle list");
}

}  // namespace
}  // namespace sorvane::testing
