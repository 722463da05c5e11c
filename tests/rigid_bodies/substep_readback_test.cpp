// The substep's read-back (borders and held particles in one pass on the CPU back end)
// against the separate passes it stands for: read back, borders, pins, uploads.
#include <gtest/gtest.h>

#include <cstring>
#include <limits>

#include "bridge_fixture.h"
#include "rigid_bodies/body_borders.h"

namespace sorvane::testing {
namespace {

// Marks a lost body. NaN is unequal even to itself, so an ordinary comparison would fail on two
// identical results; the tests that may meet one compare bytes.
constexpr float NaN = std::numeric_limits<float>::quiet_NaN();

// `n` particles on a grid inside the bounds, gas and sand in turn; then the state's bodies
// are scattered by a fixed rule: some far outside each way (or lost), every fifth particle
// held where its body is not.
void fill(Bridge& b, const WorldBounds& bounds, std::size_t n) {
  b.bounds = bounds;
  for (std::size_t k = 0; k < n; ++k) {
    const float x = static_cast<float>(k % 100) * 0.9f - 45.0f;
    const float y = static_cast<float>(k / 100) * 0.9f - 30.0f;
    Particle& p = b.add(k % 2 == 0 ? "co2" : "sand", {x, y}, {1.0f, -1.0f});
    p.held = k % 5 == 0;
  }
  // The rebuild comes before the scatter because it writes the particles' own positions into the
  // state. The loop below then changes the state alone, so bodies and particles disagree as they
  // do after a rigid-body step.
  b.rebuild();
  for (std::size_t k = 0; k < n; ++k) {
    rec::GpuPose& pose = b.poses()[k + FIRST_PARTICLE_BODY];
    rec::GpuVelocity& vel = b.velocities()[k + FIRST_PARTICLE_BODY];
    // Unlike the (1, -1) the particles carry, so a result shows whether its velocity came from the
    // body or from a held particle.
    vel.linear = {2.0f, 3.0f};
    vel.angular = 0.5f;
    // The rules stack in this order. Body 77 gets both x = 80 and y = -75, body 91 loses its x =
    // 80 to NaN, and a multiple of 17 ends in the corner whatever came before, body 0 among them.
    // That corner is within the bounds but only 0.1 from two walls, nearer than WALL_MARGIN.
    if (k % 7 == 0) pose.translation = {80.0f, pose.translation.y};
    if (k % 11 == 0) pose.translation = {pose.translation.x, -75.0f};
    if (k % 13 == 0) pose.translation = {NaN, pose.translation.y};
    if (k % 17 == 0) pose.translation = {-49.9f, 39.9f};
  }
}

// Stricter than ==: a NaN matches the same NaN, while 0 and -0 differ. The sizes are compared
// first so that memcmp stays within both arrays. Callers name T, since it cannot be deduced from a
// vector.
template <class T>
bool same_bytes(std::span<const T> a, std::span<const T> b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size_bytes()) == 0;
}

TEST(SubstepReadback, OnePassEqualsTheReadBackBordersAndPinsOneAfterAnother) {
  auto bounds = [](BorderMode mode, bool circular = false) {
    WorldBounds b;
    b.half_width = 50.0f;
    b.half_height = 40.0f;
    b.border_mode = mode;
    b.circular = circular;
    return b;
  };
  const struct {
    const char* name;
    WorldBounds bounds;
  } rules[] = {
      {"walled box", bounds(BorderMode::wall)},
      {"walled disc", bounds(BorderMode::wall, true)},
      {"wraparound", bounds(BorderMode::wraparound)},
      {"void border", bounds(BorderMode::void_border)},
  };
  // One thread's loop and the pool's.
  for (std::size_t n : {40u, 6000u}) {
    for (const auto& r : rules) {
      // Without pins a held particle's body gets the border rule like any other.
      for (bool pins : {true, false}) {
        SCOPED_TRACE(::testing::Message() << r.name << ", " << n << " particles, pins " << pins);
        // Both bridges are filled by the same fixed rule, so a difference at the end can come only
        // from the way they were read back.
        Bridge one, apart;
        fill(one, r.bounds, n);
        fill(apart, r.bounds, n);
        PhysicsBodies bodies = one.bodies();
        BodyArrays got;
        ASSERT_TRUE(read_back_for_substep(bodies, one.world, one.bounds, pins, got).ok());

        BodyArrays want;
        ASSERT_TRUE(read_back_bodies_into(apart.backend, apart.rbd, apart.staging, want).ok());
        apply_borders_to_bodies(apart.backend, apart.rbd, want.poses, want.velocities,
                                apart.world.particles, apart.bounds);
        // Pins go last, so a held particle's own place wins over what the borders did to its body.
        // pin_held_particles changes only the arrays in want, hence the upload, which is skipped
        // when it reports nothing to pin.
        if (pins && pin_held_particles(apart.world, want))
          upload_body_states(apart.backend, apart.rbd, want.poses, want.velocities);

        ASSERT_EQ(got.poses.size(), n + FIRST_PARTICLE_BODY);
        EXPECT_TRUE(same_bytes<BodyPose>(got.poses, want.poses));
        EXPECT_TRUE(same_bytes<BodyVelocity>(got.velocities, want.velocities));
        // What moved went back into the state, and nothing else changed there.
        EXPECT_TRUE(same_bytes<rec::GpuPose>(one.poses(), apart.poses()));
        EXPECT_TRUE(same_bytes<rec::GpuVelocity>(one.velocities(), apart.velocities()));
      }
    }
  }
}

TEST(SubstepReadback, TheFramesFirstReadBackMovesTheParticlesAsTheCopyAfterItDid) {
  WorldBounds walled;
  walled.half_width = 50.0f;
  walled.half_height = 40.0f;
  WorldBounds wrapping = walled;
  wrapping.border_mode = BorderMode::wraparound;
  // One thread's loop and the pool's; and particles past the last body, which go.
  for (std::size_t n : {40u, 6000u}) {
    for (const WorldBounds& bounds : {walled, wrapping}) {
      for (std::size_t without_body : {0u, 3u}) {
        SCOPED_TRACE(::testing::Message() << n << " particles, wraparound "
                                          << (bounds.border_mode == BorderMode::wraparound)
                                          << ", " << without_body << " without a body");
        Bridge one, apart;
        for (Bridge* b : {&one, &apart}) {
          fill(*b, bounds, n);
          // Added after the rebuild, so these copies have no body: the state still ends at body n
          // + 3.
          for (std::size_t k = 0; k < without_body; ++k) b->world.particles.push_back(b->world.particles[k]);
        }
        PhysicsBodies bodies = one.bodies();
        ASSERT_TRUE(begin_physics_substeps(bodies, one.world, one.bounds, one.arrays).ok());

        PhysicsBodies apart_bodies = apart.bodies();
        BodyArrays want;
        // No pins here: what is expected of the frame's first read-back is that held particles
        // take their bodies' places too.
        ASSERT_TRUE(read_back_for_substep(apart_bodies, apart.world, apart.bounds, false, want).ok());
        particles_from_bodies(apart.world.particles, want);

        EXPECT_TRUE(same_bytes<BodyPose>(one.arrays.saved.poses, want.poses));
        EXPECT_TRUE(same_bytes<BodyVelocity>(one.arrays.saved.velocities, want.velocities));
        EXPECT_TRUE(same_bytes<rec::GpuPose>(one.poses(), apart.poses()));
        EXPECT_TRUE(same_bytes<rec::GpuVelocity>(one.velocities(), apart.velocities()));
        // With three extra particles the world held n + 3; both ways must cut it back to the ones
        // that have a body.
        ASSERT_EQ(one.world.particles.size(), n);
        ASSERT_EQ(apart.world.particles.size(), n);
        for (std::size_t k = 0; k < n; ++k) {
          const Particle& got = one.world.particles[k];
          const Particle& w = apart.world.particles[k];
          // Compared as bytes so that a NaN left in either world counts as equal when both have
          // it.
          ASSERT_EQ(std::memcmp(&got.position, &w.position, sizeof got.position), 0) << k;
          ASSERT_EQ(std::memcmp(&got.velocity, &w.velocity, sizeof got.velocity), 0) << k;
        }
      }
    }
  }
}

TEST(SubstepReadback, HeldBodiesAndBodiesPutBackReachTheState) {
  Bridge b;
  fill(b, b.bounds, 40);
  PhysicsBodies bodies = b.bodies();
  BodyArrays got;
  ASSERT_TRUE(read_back_for_substep(bodies, b.world, b.bounds, true, got).ok());
  // Particle 35 is held, its body carried far past the right wall, as is particle 7's.
  const Particle& held = b.world.particles[35];
  // Body 35 was sent to x = 80, yet the pin returns it to the particle's own place, (-13.5, -30).
  // That lies below the default box's floor at -18, so a pinned place is not put through the
  // borders.
  EXPECT_EQ(got.poses[35 + FIRST_PARTICLE_BODY].position, held.position);
  EXPECT_EQ(got.velocities[35 + FIRST_PARTICLE_BODY].linear, held.velocity);
  // The same values must stand in the state as well as in the returned arrays, or the next
  // rigid-body step would start from the stray body.
  EXPECT_EQ(b.poses()[35 + FIRST_PARTICLE_BODY].translation, held.position);
  EXPECT_EQ(b.velocities()[35 + FIRST_PARTICLE_BODY].linear, held.velocity);
  // Particle 7 is sand and not held, so the border rule applies: from x = 80 it goes back to 32 -
  // 0.44 = 31.56.
  EXPECT_EQ(b.poses()[7 + FIRST_PARTICLE_BODY].translation.x, b.bounds.half_width - WALL_MARGIN);
  EXPECT_EQ(b.velocities()[7 + FIRST_PARTICLE_BODY].linear, Vec2(0.0f, 0.0f)) << "sand stops";
  EXPECT_EQ(b.velocities()[7 + FIRST_PARTICLE_BODY].angular, 0.5f) << "spin is never touched";
}

}  // namespace
}  // namespace sorvane::testing
