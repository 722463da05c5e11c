// The rigid-body world built from the particles: configuration, statics for every border,
// the particle colliders and the body numbering after the sync.
#include <gtest/gtest.h>

#include "bridge_fixture.h"
#include "rigid2d/body_set.h"
#include "rigid2d/collider_set.h"

namespace sorvane::testing {
namespace {

namespace r2 = sorvane::rigid2d;

// Looks a collider up by its place in the arena of environment 0, the only environment these
// worlds have. The slot must be filled, and the reference lasts no longer than w.
const r2::Collider& collider_at(const tarvik::BatchedWorld& w, uint32_t arena_index) {
  const auto& slot = w.environments[0].colliders.arena.slots.at(arena_index);
  return *slot.value;
}

TEST(ParticleBodies, MinPairCapacityFollowsTheParticleCount) {
  // The table fits eight pairs for each body, the four border bodies included, rounded up to a
  // power of two and never below 8192. So 1020 particles give 1024 * 8 = 8192 exactly, one more
  // gives 8200 and doubles the capacity, and 10000 give 80032, hence 131072.
  const struct {
    uint64_t n;
    uint32_t pairs;
  } cases[] = {{0, 8192},     {1020, 8192},   {1021, 16384},  {2044, 16384},    {2045, 32768},
               {4092, 32768}, {4093, 65536},  {10000, 131072}, {100000, 1048576}};
  for (const auto& c : cases) EXPECT_EQ(particle_min_pair_capacity(c.n), c.pairs) << "n = " << c.n;
}

TEST(ParticleBodies, NewWorldIsDirtyWithReservedCapacityAndTheBridgeParameters) {
  for (bool fast : {false, true}) {
    Bridge b;
    b.world.lossy.fast_contacts = fast;
    tarvik::BatchedWorld w = build_rbd_state(b.world, b.bounds, 1.0f / 45.0f);
    // Building fills only the host side: the state stays empty and the world dirty until a rebuild
    // makes the arrays.
    EXPECT_FALSE(w.state.has_value());
    EXPECT_TRUE(w.dirty);
    // Room for 100,000 particles and the four border bodies that come before them.
    EXPECT_EQ(w.reserved_capacity, 100004u);
    EXPECT_EQ(w.substeps, 1u);
    EXPECT_EQ(w.config.env_count, 1u);
    EXPECT_EQ(w.config.capacity_per_env, 65536u);
    // The world is empty, so this is the lower limit of particle_min_pair_capacity.
    EXPECT_EQ(w.config.min_pair_capacity, 8192u);
    EXPECT_EQ(w.config.reserved, 256u);
    EXPECT_EQ(w.config.growth_mode, 1);
    EXPECT_TRUE(w.config.use_readback_counts);
    ASSERT_EQ(w.env_sim_params.size(), 1u);
    EXPECT_EQ(w.env_sim_params[0].dt, 1.0f / 45.0f);
    // Fast contacts halve the solver's iterations and leave the other parameters as they are.
    EXPECT_EQ(w.env_sim_params[0].iterations, fast ? 2u : 4u);
    EXPECT_EQ(w.env_sim_params[0].max_corrective_velocity, 3.0f);
    EXPECT_EQ(w.env_sim_params[0].reserved_14, 0.996f);
  }
}

TEST(ParticleBodies, ClosedBoxGetsFourWallsTouchingItFromOutside) {
  Bridge b;  // 32 x 18, wall border
  tarvik::BatchedWorld w = build_rbd_state(b.world, b.bounds, b.dt);
  ASSERT_EQ(r2::body_count(w.environments[0].bodies), 4u);
  // In the order floor, ceiling, left, right. Each wall is one unit thick with its inner face on
  // the border: the floor's is at -18.5 + 0.5 = -18. Each reaches one unit past the box at both
  // ends (33 = 32 + 1, 19 = 18 + 1), so the walls overlap in the corners and leave no gap there.
  const struct {
    glm::vec2 centre;
    glm::vec2 half;
  } walls[4] = {{{0.0f, -18.5f}, {33.0f, 0.5f}},
                {{0.0f, 18.5f}, {33.0f, 0.5f}},
                {{-32.5f, 0.0f}, {0.5f, 19.0f}},
                {{32.5f, 0.0f}, {0.5f, 19.0f}}};
  for (uint32_t i = 0; i < 4; ++i) {
    const r2::Collider& c = collider_at(w, i);
    ASSERT_TRUE(c.parent.has_value());
    EXPECT_EQ(c.parent->pos_wrt_parent.translation, walls[i].centre) << "wall " << i;
    ASSERT_TRUE(std::holds_alternative<r2::Cuboid>(c.shape));
    EXPECT_EQ(std::get<r2::Cuboid>(c.shape).half_extents, walls[i].half) << "wall " << i;
    EXPECT_EQ(c.friction, 0.0f);
    EXPECT_EQ(c.restitution, 0.25f);
    // All bits set, so a wall also meets the gases that pass through one another.
    EXPECT_EQ(c.collision_groups, (r2::InteractionGroups{0xFFFFFFFFu, 0xFFFFFFFFu}));
  }
}

TEST(ParticleBodies, OtherBordersGetFourFarBallsThatTouchNothing) {
  WorldBounds wrap, void_border, circle, infinite;
  wrap.border_mode = BorderMode::wraparound;
  void_border.border_mode = BorderMode::void_border;
  circle.circular = true;
  infinite.infinite = true;
  // The circle and the infinite world set only a flag and keep the default border mode, so the
  // flags must count ahead of the mode. Four bodies are made here too, which keeps the first
  // particle at body 4 under every border.
  for (const WorldBounds& bounds : {wrap, void_border, circle, infinite}) {
    Bridge b;
    tarvik::BatchedWorld w = build_rbd_state(b.world, bounds, b.dt);
    for (uint32_t i = 0; i < 4; ++i) {
      const r2::Collider& c = collider_at(w, i);
      ASSERT_TRUE(std::holds_alternative<r2::Ball>(c.shape));
      EXPECT_EQ(std::get<r2::Ball>(c.shape).radius, 0.001f);
      EXPECT_EQ(c.position.translation, glm::vec2(1000000.0f + static_cast<float>(i), 1000000.0f));
      // With no group bits at all the balls fail every group test, whatever comes near them.
      EXPECT_EQ(c.collision_groups, (r2::InteractionGroups{0u, 0u}));
    }
  }
}

TEST(ParticleBodies, CollisionGroupsKeepNonCollidingGasesApart) {
  // Only a gas that does not collide gets bit 1 and looks for bit 2 alone; everything else is in
  // bit 2 and looks for both. For a solid the gas_collides flag changes nothing.
  const struct {
    bool gas, gas_collides;
    uint32_t memberships, filter;
  } cases[] = {{true, false, 1, 2}, {true, true, 2, 3}, {false, false, 2, 3}, {false, true, 2, 3}};
  for (const auto& c : cases) {
    EXPECT_EQ(particle_collision_groups(c.gas, c.gas_collides),
              (r2::InteractionGroups{c.memberships, c.filter}))
        << c.gas << c.gas_collides;
  }
  const r2::InteractionGroups gas = particle_collision_groups(true, false);
  const r2::InteractionGroups solid = particle_collision_groups(false, false);
  const r2::InteractionGroups wall{};
  // A pair meets when each side's memberships share a bit with the other's filter. Gas with gas is
  // 1 & 2 = 0, so they pass; gas with solid is 1 & 3 = 1 and 2 & 2 = 2, so they meet.
  EXPECT_FALSE(r2::interaction_groups_test(gas, gas));
  EXPECT_TRUE(r2::interaction_groups_test(gas, solid));
  EXPECT_TRUE(r2::interaction_groups_test(gas, wall));
  EXPECT_TRUE(r2::interaction_groups_test(solid, solid));
}

TEST(ParticleBodies, ColliderCarriesTheKindsSizeMassAndMaterial) {
  const struct {
    const char* kind;
    float radius, mass, restitution;
    // Under min the lower friction of the two colliders decides, so water slides on a rough
    // partner as easily as on water; average takes the mean of both.
    r2::CombineRule friction_rule;
    uint32_t memberships;
  } cases[] = {{"sand", 0.4f, 1.2f, 0.25f, r2::CombineRule::average, 2},
               {"water", 0.3f, 1.0f, 0.08f, r2::CombineRule::min, 2},
               {"co2", 0.242f, 0.05f, 0.96f, r2::CombineRule::average, 1}};
  for (const auto& c : cases) {
    const r2::Collider col = collider_for_kind(c.kind);
    ASSERT_TRUE(std::holds_alternative<r2::Ball>(col.shape)) << c.kind;
    EXPECT_EQ(std::get<r2::Ball>(col.shape).radius, c.radius) << c.kind;
    EXPECT_EQ(col.mass_setting, r2::with_mass(c.mass)) << c.kind;
    EXPECT_EQ(col.restitution, c.restitution) << c.kind;
    EXPECT_EQ(col.friction_combine_rule, c.friction_rule) << c.kind;
    EXPECT_EQ(col.restitution_combine_rule, r2::CombineRule::average) << c.kind;
    EXPECT_EQ(col.collision_groups.memberships, c.memberships) << c.kind;
    EXPECT_EQ(col.solver_groups, (r2::InteractionGroups{0xFFFFFFFFu, 0xFFFFFFFFu})) << c.kind;
    // The collider comes without a parent; it gets its body only when the particle is put into the
    // world.
    EXPECT_FALSE(col.parent.has_value());
  }
}

TEST(ParticleBodiesDeath, UnknownKindStopsWithTheRegistryMessage) {
  // The call must end the process instead of returning some default collider. GoogleTest runs it
  // in a child process and matches the text against what that writes to stderr.
  EXPECT_DEATH(collider_for_kind("unobtainium"),
               "particle kind `unobtainium` is not in the loaded registry");
}

TEST(ParticleBodies, ParticleIIsBodyIPlusFourOnHostAndDevice) {
  // No two particles share a position or a velocity, so a swapped pair of bodies cannot pass.
  Bridge b;
  b.add("sand", {1.0f, 2.0f}, {0.5f, -0.5f});
  b.add("water", {-3.0f, 4.0f}, {0.0f, 1.0f});
  b.add("co2", {5.0f, -6.0f}, {2.0f, 0.0f});
  b.rebuild();
  ASSERT_TRUE(b.rbd.state.has_value());
  EXPECT_FALSE(b.rbd.dirty);
  EXPECT_EQ(b.rbd.state->num_active_colliders, 7u);
  for (std::size_t i = 0; i < 3; ++i) {
    // Three numberings must agree for each particle: the host's body arena, the collider's index
    // on the device, and the place in the pose and velocity arrays. Code that adds four to a
    // particle's index relies on all of them.
    const auto& host = b.rbd.environments[0].bodies.arena.slots.at(i + 4).value;
    ASSERT_TRUE(host.has_value());
    EXPECT_EQ(host->position.translation, b.world.particles[i].position);
    EXPECT_EQ(b.rbd.collider_slots[0].at(i + 4).gpu_index, i + 4);
    EXPECT_EQ(b.poses()[i + 4].translation, b.world.particles[i].position) << i;
    EXPECT_EQ(b.velocities()[i + 4].linear, b.world.particles[i].velocity) << i;
  }
  // The state's own gravity is off: particle forces arrive as velocities.
  EXPECT_EQ(b.gravity()[0], 0.0f);
  EXPECT_EQ(b.gravity()[1], 0.0f);
}

}  // namespace
}  // namespace sorvane::testing
