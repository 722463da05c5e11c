// Reading bodies back into host arrays and into the particles.
#include <gtest/gtest.h>

#include <cmath>

#include "bridge_fixture.h"

namespace sorvane::testing {
namespace {

// These tests follow bodies from the simulation state into host arrays and on into the particle
// list. Syncing does the whole path in one call, with the border rules applied on the way. Wall
// bodies fill the first four slots, so particle i reads slot i + 4 throughout. A world without
// state yields empty arrays, and those leave the particle list as it is.
TEST(BodyReadback, WorldWithoutStateReadsNothingAndLeavesParticlesAlone) {
  Bridge b;
  b.add("sand", {1.0f, 1.0f}, {2.0f, 0.0f});
  b.add("sand", {2.0f, 1.0f});
  b.rbd = build_rbd_state(b.world, b.bounds, b.dt);  // not finalised: no state
  Result<BodyArrays> r = read_back_bodies(b.backend, b.rbd, b.staging);
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->poses.empty());
  EXPECT_TRUE(r->velocities.empty());
  ASSERT_TRUE(sync_particles_from_rbd(b.backend, b.rbd, b.world, b.bounds).ok());
  ASSERT_EQ(b.world.particles.size(), 2u);
  EXPECT_EQ(b.world.particles[0].velocity, Vec2(2.0f, 0.0f));
  // The frame loop's own copy of an empty read-back does not cut the list either.
  particles_from_bodies(b.world.particles, *r);
  EXPECT_EQ(b.world.particles.size(), 2u);
}

TEST(BodyReadback, CpuReadBackHoldsEveryLiveBodyInSlotOrder) {
  Bridge b;
  for (int i = 0; i < 5; ++i) b.add("sand", {static_cast<float>(i), 0.0f}, {0.0f, static_cast<float>(i)});
  b.rebuild();
  // Changed in the state alone, so the value read below cannot have come from the particle list.
  b.poses()[6].translation = {7.0f, 8.0f};
  Result<BodyArrays> r = read_back_bodies(b.backend, b.rbd, b.staging);
  ASSERT_TRUE(r.ok());
  // Four wall bodies and five particles. The last slot, 8, is particle 4, whose velocity was set
  // to (0, 4).
  ASSERT_EQ(r->poses.size(), 9u);
  ASSERT_EQ(r->velocities.size(), 9u);
  EXPECT_EQ(r->poses[6].position, Vec2(7.0f, 8.0f));
  EXPECT_EQ(r->velocities[8].linear, Vec2(0.0f, 4.0f));
  EXPECT_FALSE(b.staging.buffer) << "the CPU back end needs no staging";
}

TEST(BodyReadback, ParticlesTakeTheirBodiesTranslationAndLinearVelocityOnly) {
  std::vector<Particle> particles(4);
  BodyArrays bodies;
  bodies.poses.resize(8);
  bodies.velocities.resize(8);
  // A rotation that is not the identity, so a copied orientation would show up in theta.
  bodies.poses[7] = {0.6f, 0.8f, {1.5f, -2.0f}};
  bodies.velocities[7] = {{0.25f, 0.0f}, 3.0f, 0};
  particles_from_bodies(particles, bodies);
  EXPECT_EQ(particles[3].position, Vec2(1.5f, -2.0f));
  EXPECT_EQ(particles[3].velocity, Vec2(0.25f, 0.0f));
  EXPECT_EQ(particles[3].theta, 0.0f) << "no orientation comes from the bodies";
}

// The kept count is the smaller of the particle count and bodies - 4: six bodies leave two of five
// particles. With three bodies the difference must stop at zero instead of wrapping round as an
// unsigned number.
TEST(BodyReadback, ParticleListIsCutToTheParticleBodiesAndNeverGrows) {
  const struct {
    std::size_t particles, bodies, kept;
  } cases[] = {{3, 10, 3}, {5, 6, 2}, {2, 4, 0}, {2, 3, 0}};
  for (const auto& c : cases) {
    std::vector<Particle> particles(c.particles);
    BodyArrays bodies;
    bodies.poses.resize(c.bodies);
    bodies.velocities.resize(c.bodies);
    for (std::size_t i = 0; i < c.bodies; ++i) bodies.poses[i].position = {static_cast<float>(i), 0.0f};
    particles_from_bodies(particles, bodies);
    ASSERT_EQ(particles.size(), c.kept) << c.particles << " particles, " << c.bodies << " bodies";
    for (std::size_t i = 0; i < c.kept; ++i) EXPECT_EQ(particles[i].position.x, static_cast<float>(i + 4));
  }
}

TEST(BodyReadback, SyncAppliesTheBordersBeforeCopying) {
  Bridge b;
  b.add("sand", {0.0f, 0.0f});
  b.rebuild();
  // Past the wall at 32. Copying before correcting would hand the particle 40 and a speed of 5.
  b.poses()[4].translation = {40.0f, 0.0f};
  b.velocities()[4].linear = {5.0f, 0.0f};
  ASSERT_TRUE(sync_particles_from_rbd(b.backend, b.rbd, b.world, b.bounds).ok());
  EXPECT_EQ(b.world.particles[0].position, Vec2(31.56f, 0.0f));
  EXPECT_EQ(b.world.particles[0].velocity, Vec2(0.0f, 0.0f));
  EXPECT_EQ(b.poses()[4].translation, Vec2(31.56f, 0.0f)) << "the correction reaches the state";
}

// The sizes fit 32 bytes a body: 128 bodies fill 4096 exactly, 204 need 6528 and get 8192, 304
// need 9728 and get 16384.
TEST(BodyReadback, StagingSizeIsAPowerOfTwoOfAtLeast4096Bytes) {
  const struct {
    uint64_t bodies, bytes;
  } cases[] = {{0, 4096}, {104, 4096}, {124, 4096}, {128, 4096}, {204, 8192}, {304, 16384}};
  for (const auto& c : cases) EXPECT_EQ(readback_staging_bytes(c.bodies), c.bytes) << c.bodies;
}

}  // namespace
}  // namespace sorvane::testing
