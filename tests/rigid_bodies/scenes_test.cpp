// Headless scenes through the whole substep (particle step, rigid-body step, read-back,
// bonds) on the CPU back end.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include <oneapi/tbb/global_control.h>

#include "bridge_fixture.h"

namespace sorvane::testing {
namespace {

// Deepest overlap between two sand particles; with `interior`, only pairs whose particles
// both keep a unit from every wall.
float max_overlap(const World& w, const WorldBounds& b, bool interior) {
  auto inside = [&](Vec2 p) {
    return std::fabs(p.x) < b.half_width - 1.0f && std::fabs(p.y) < b.half_height - 1.0f;
  };
  float worst = 0.0f;
  for (std::size_t i = 0; i < w.particles.size(); ++i) {
    for (std::size_t j = i + 1; j < w.particles.size(); ++j) {
      const Vec2 a = w.particles[i].position, c = w.particles[j].position;
      if (interior && !(inside(a) && inside(c))) continue;
      worst = std::max(worst, 0.8f - std::sqrt(length_squared(a - c)));
    }
  }
  return worst;
}

TEST(BridgeScenes, SandPouredIntoAWalledBoxComesToRestInside) {
  // Contacts are found in a thread-dependent order, and a pile is chaotic enough for that
  // to show: one worker makes the scene the same on every machine.
  tbb::global_control one_worker(tbb::global_control::max_allowed_parallelism, 1);
  Bridge b;
  b.bounds.half_width = 6.0f;
  b.bounds.half_height = 6.0f;
  b.rebuild();
  // Ten strokes of twelve grains, each painted above the pile and left to fall.
  for (int s = 0; s < 10; ++s) {
    const std::size_t before = b.world.particles.size();
    for (int i = 0; i < 12; ++i) {
      const float scatter = 0.3f * std::sin(static_cast<float>(i + s));
      b.add("sand", {-5.0f + 0.9f * static_cast<float>(i), 3.0f}, {scatter, 0.0f});
    }
    ASSERT_TRUE(append_particle_bodies(b.backend, b.rbd, b.world.particles, before).ok());
    ASSERT_TRUE(finalize_rbd_changes(b.backend, b.rbd).ok());
    b.run(30);
  }
  b.run(300);
  const std::vector<Particle> settled = b.world.particles;
  b.run(90);
  ASSERT_EQ(b.world.particles.size(), 120u);
  float top = -100.0f, drift = 0.0f;
  for (std::size_t i = 0; i < settled.size(); ++i) {
    const Vec2 p = b.world.particles[i].position;
    // The wall bodies hold a grain at its radius, 0.4, with the solver's slop.
    EXPECT_LE(std::fabs(p.x), 6.0f - 0.4f + 0.02f) << i;
    EXPECT_LE(std::fabs(p.y), 6.0f - 0.4f + 0.02f) << i;
    const float moved = std::sqrt(length_squared(p - settled[i].position));
    EXPECT_LT(moved, 0.4f) << "grain " << i << " flows on";
    drift += moved / static_cast<float>(settled.size());
    top = std::max(top, p.y);
  }
  // Grains pressed against the walls jitter a little (see below); the pile as a whole rests.
  EXPECT_LT(drift, 0.05f) << "mean drift over a second";
  EXPECT_LT(top, 1.5f) << "the sand fell and lies in a pile";
  EXPECT_LT(max_overlap(b.world, b.bounds, true), 0.12f);
  EXPECT_LT(max_overlap(b.world, b.bounds, false), 0.12f) << "along the walls too";
}

// Kinetic energy of the particles, by their kinds' masses.
float kinetic_energy(const World& w) {
  const ParticleRegistry& reg = particle_registry();
  float e = 0.0f;
  for (const Particle& p : w.particles) {
    e += 0.5f * kind(reg, ParticleRegistry::kind_index(p.kind)).mass * length_squared(p.velocity);
  }
  return e;
}

// A block of one kind dropped into a walled box settles into a pile that rests on the
// floor at the kind's own radius, keeps its bodies apart and loses the energy of the drop.
// Water never stops quite still (its particles have a Brownian jitter), so its energy only
// has to fall well below the drop's; sand comes to rest.
TEST(BridgeScenes, DroppedPilesSettleOnTheFloorAtTheirOwnRadius) {
  tbb::global_control one_worker(tbb::global_control::max_allowed_parallelism, 1);
  const struct {
    const char* kind;
    float radius;
    float rest_fraction;  // settled energy over the peak of the drop
  } cases[] = {{"sand", 0.4f, 2e-3f}, {"water", 0.3f, 0.3f}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    Bridge b;
    b.bounds.half_width = 5.0f;
    b.bounds.half_height = 5.0f;
    // A hexagonal block 12 wide and 8 high, a little apart, above the floor.
    const float spacing = 2.05f * c.radius;
    for (int row = 0; row < 8; ++row) {
      for (int col = 0; col < 12; ++col) {
        const float x = (static_cast<float>(col) - 5.5f + 0.5f * static_cast<float>(row % 2)) * spacing;
        b.add(c.kind, {x, -2.0f + static_cast<float>(row) * spacing * 0.8660254f});
      }
    }
    b.rebuild();
    // Energy every 30 substeps over eight seconds: the peak of the drop, then the last two
    // seconds' mean.
    float peak = 0.0f, settled = 0.0f;
    for (int k = 0; k < 24; ++k) {
      b.run(30);
      const float e = kinetic_energy(b.world);
      peak = std::max(peak, e);
      if (k >= 18) settled += e / 6.0f;
    }
    EXPECT_LT(settled, c.rest_fraction * peak) << "peak " << peak;

    const float floor = -5.0f + c.radius;
    float lowest = 100.0f;
    for (const Particle& p : b.world.particles) {
      lowest = std::min(lowest, p.position.y);
      EXPECT_GE(p.position.y, floor - 0.03f) << "nothing sinks into the floor";
      EXPECT_LE(std::fabs(p.position.x), 5.0f - c.radius + 0.03f);
    }
    EXPECT_NEAR(lowest, floor, 0.03f) << "the bottom row rests on the floor at its own radius";
    const auto& ps = b.world.particles;
    float closest = 100.0f;
    for (std::size_t i = 0; i < ps.size(); ++i) {
      for (std::size_t j = i + 1; j < ps.size(); ++j) {
        closest = std::min(closest, std::sqrt(length_squared(ps[i].position - ps[j].position)));
      }
    }
    EXPECT_GE(closest, 0.9f * 2.0f * c.radius) << "no two bodies sink into each other";
  }
}

// Rigid-body steps alone with zero gravity: only the collision groups decide who meets.
TEST(BridgeScenes, GasPassesThroughGasButNotThroughWallsOrSand) {
  Bridge b;
  b.bounds.half_width = 10.0f;
  b.bounds.half_height = 10.0f;
  b.add("co2", {-2.0f, 0.0f}, {4.0f, 0.0f});  // 0: meets gas 1 head-on
  b.add("co2", {2.0f, 0.0f}, {-4.0f, 0.0f});  // 1
  b.add("co2", {-2.0f, 5.0f}, {4.0f, 0.0f});  // 2: meets the sand
  b.add("sand", {2.0f, 5.0f});                // 3
  b.add("co2", {7.0f, -5.0f}, {4.0f, 0.0f});  // 4: meets the right wall
  b.rebuild();
  for (int i = 0; i < 90; ++i) {
    b.step_bodies(1);
    ASSERT_TRUE(sync_particles_from_rbd(b.backend, b.rbd, b.world, b.bounds).ok());
  }
  const auto& p = b.world.particles;
  EXPECT_GT(p[0].position.x, 1.5f) << "gas went through gas";
  EXPECT_LT(p[1].position.x, -1.5f);
  EXPECT_LT(p[2].position.x, p[3].position.x - 0.5f) << "gas did not pass the sand";
  EXPECT_GT(p[3].position.x, 2.0f) << "the sand was pushed";
  EXPECT_LE(p[4].position.x, 10.0f - 0.242f + 0.02f) << "gas stays inside the wall";
  EXPECT_LT(p[4].velocity.x, 0.0f) << "and comes back off it";
}

TEST(BridgeScenes, ParticleCrossingAWraparoundBorderReappearsWithItsVelocity) {
  Bridge b;
  b.bounds.half_width = 10.0f;
  b.bounds.half_height = 10.0f;
  b.bounds.border_mode = BorderMode::wraparound;
  b.add("sand", {8.5f, 0.0f}, {6.0f, 0.0f});
  b.rebuild();
  b.run(30, GravityMode::zero);  // a third of a second: about two units to the right
  const Particle& p = b.world.particles[0];
  EXPECT_LT(p.position.x, -8.0f) << "it came in from the left";
  EXPECT_GT(p.position.x, -9.56f - 1e-3f);
  EXPECT_NEAR(p.velocity.x, 6.0f, 0.1f);
  EXPECT_NEAR(p.position.y, 0.0f, 1e-3f);
}

TEST(BridgeScenes, TenPaintStrokesGiveTheBodiesOfOneRebuild) {
  Bridge strokes, once;
  strokes.rebuild();  // an empty world, as at start-up
  for (int s = 0; s < 10; ++s) {
    const std::size_t before = strokes.world.particles.size();
    for (int k = 0; k < 10; ++k) {
      const char* kind = (k % 3 == 0) ? "co2" : (k % 3 == 1) ? "water" : "sand";
      const Vec2 at{-9.0f + 2.0f * static_cast<float>(k), -9.0f + 2.0f * static_cast<float>(s)};
      strokes.add(kind, at, {0.1f * static_cast<float>(k), 0.0f});
      once.add(kind, at, {0.1f * static_cast<float>(k), 0.0f});
    }
    ASSERT_TRUE(append_particle_bodies(strokes.backend, strokes.rbd, strokes.world.particles, before).ok());
    ASSERT_TRUE(finalize_rbd_changes(strokes.backend, strokes.rbd).ok());
  }
  once.rebuild();
  ASSERT_EQ(strokes.rbd.state->num_active_colliders, 104u);
  ASSERT_EQ(once.rbd.state->num_active_colliders, 104u);
  EXPECT_EQ(strokes.rbd.collider_slots, once.rbd.collider_slots);
  auto same_records = [&](auto member, std::size_t record_size) {
    const auto& a = strokes.rbd.state.value().*member;
    const auto& c = once.rbd.state.value().*member;
    return std::memcmp(tarvik::host_bytes(a), tarvik::host_bytes(c), 104 * record_size) == 0;
  };
  using S = tarvik::RbdState;
  EXPECT_TRUE(same_records(&S::body_poses, sizeof(rec::GpuPose)));
  EXPECT_TRUE(same_records(&S::body_velocities, sizeof(rec::GpuVelocity)));
  EXPECT_TRUE(same_records(&S::local_mprops, sizeof(rec::GpuMassProperties)));
  EXPECT_TRUE(same_records(&S::collider_shapes, sizeof(rec::GpuShape)));
  EXPECT_TRUE(same_records(&S::collision_groups, sizeof(rec::GpuCollisionGroups)));
  EXPECT_TRUE(same_records(&S::collider_materials, sizeof(rec::GpuColliderMaterial)));
  EXPECT_TRUE(same_records(&S::collider_parents, sizeof(uint32_t)));
  EXPECT_EQ(strokes.gravity()[1], 0.0f);
  EXPECT_EQ(once.gravity()[1], 0.0f);
}

TEST(BridgeScenes, KindChangeTakesEffectInTheBody) {
  Bridge b;
  b.bounds.half_width = 5.0f;
  b.bounds.half_height = 5.0f;
  b.add("sand", {0.0f, -4.5f});
  b.rebuild();
  b.run(60);
  // Resting on the floor at its own radius.
  ASSERT_NEAR(b.world.particles[0].position.y, -5.0f + 0.4f, 0.01f);
  // The substeps keep the kind indices only while they run: edits between them count.
  EXPECT_FALSE(b.world.kind_indices_held);

  b.world.particles[0].kind = kind_id("stardust_iii");  // radius 1.2, mass 52
  b.world.changed_particles = {0};
  ASSERT_TRUE(reupload_particle_bodies(b.backend, b.rbd, b.world).ok());
  b.world.changed_particles.clear();
  b.run(120);
  EXPECT_NEAR(b.world.particles[0].position.y, -5.0f + 1.2f, 0.05f) << "the bigger ball stands taller";
  const auto mprops = b.state_array<rec::GpuMassProperties>(b.rbd.state->local_mprops);
  EXPECT_FLOAT_EQ(mprops[4].inv_mass.x, 1.0f / 52.0f);
}

}  // namespace
}  // namespace sorvane::testing

namespace sorvane::testing {
namespace {

TEST(BridgeScenes, HeldParticleKeepsWhatThePointerGaveIt) {
  Bridge b;
  b.add("sand", {0.0f, 3.0f}).held = true;
  b.add("sand", {2.0f, 3.0f});
  b.rebuild();
  b.run(30);
  EXPECT_EQ(b.world.particles[0].position, Vec2(0.0f, 3.0f));
  EXPECT_EQ(b.world.particles[0].velocity, Vec2(0.0f, 0.0f));
  EXPECT_LT(b.world.particles[1].position.y, 2.7f) << "the free grain fell";
}

TEST(BridgeScenes, TouchingBondableParticlesBondAfterTheSubsteps) {
  Bridge b;
  b.add("pyrite", {0.0f, 0.0f});
  b.add("pyrite", {0.88f, 0.0f});
  b.rebuild();
  b.run(2, GravityMode::zero);
  ASSERT_EQ(b.world.bonds.size(), 1u);
  Result<BodyArrays> r = read_back_bodies(b.backend, b.rbd, b.staging);
  ASSERT_TRUE(r.ok());
  r->velocities[5].linear = {0.5f, 0.0f};
  upload_body_states(b.backend, b.rbd, r->poses, r->velocities);
  b.run(20, GravityMode::zero);
  const float apart = std::sqrt(length_squared(b.world.particles[1].position - b.world.particles[0].position));
  EXPECT_EQ(b.world.bonds.size(), 1u);
  EXPECT_NEAR(apart, 0.88f, 0.05f) << "the bond holds the pair together";
}

// The bond pass moves a grain hanging from a held one after every rigid-body step; the
// state must hold the poses and velocities it gave, the next step's start, as the substep's
// arrays and the particles do, in every body; after the frame end's pass, the state and
// the particles agree. A few bonds have their bodies written one by one; a mesh of more
// than 2,048 bonds has every body copied at once.
TEST(BridgeScenes, BodiesTheBondPassGaveReachTheStateInEverySubstep) {
  auto expect_particles_hold_state = [](Bridge& b, int substep) {
    const std::span<BodyPose> poses = b.state_array<BodyPose>(b.rbd.state->body_poses);
    const std::span<BodyVelocity> velocities = b.state_array<BodyVelocity>(b.rbd.state->body_velocities);
    ASSERT_GE(poses.size(), b.world.particles.size() + FIRST_PARTICLE_BODY);
    ASSERT_GE(velocities.size(), b.world.particles.size() + FIRST_PARTICLE_BODY);
    for (std::size_t k = 0; k < b.world.particles.size(); ++k) {
      EXPECT_EQ(b.world.particles[k].position, poses[k + FIRST_PARTICLE_BODY].position) << substep << " " << k;
      EXPECT_EQ(b.world.particles[k].velocity, velocities[k + FIRST_PARTICLE_BODY].linear) << substep << " " << k;
    }
  };
  auto expect_state_holds = [](Bridge& b, const BodyArrays& bodies, int substep) {
    ASSERT_EQ(bodies.poses.size(), b.world.particles.size() + FIRST_PARTICLE_BODY);
    ASSERT_EQ(bodies.velocities.size(), bodies.poses.size());
    EXPECT_EQ(std::memcmp(b.poses().data(), bodies.poses.data(), bodies.poses.size() * sizeof(BodyPose)), 0)
        << "substep " << substep;
    EXPECT_EQ(std::memcmp(b.velocities().data(), bodies.velocities.data(),
                          bodies.velocities.size() * sizeof(BodyVelocity)),
              0)
        << "substep " << substep;
  };
  for (const bool mesh : {false, true}) {
    SCOPED_TRACE(mesh ? "mesh" : "one pair");
    Bridge b;
    b.bounds.half_width = 30.0f;
    b.bounds.half_height = 20.0f;
    b.add("pyrite", {0.0f, 0.0f}).held = true;
    b.add("pyrite", {0.88f, 0.0f});
    b.add("sand", {-4.0f, 3.0f});
    if (mesh) {
      for (int row = 0; row < 28; ++row)
        for (int col = 0; col < 44; ++col) b.add("pyrite", {-20.0f + col * 0.88f, -18.0f + row * 0.88f});
    }
    b.rebuild();
    b.run(2, GravityMode::zero);
    if (mesh) {
      ASSERT_GE(b.world.bonds.size(), 2048u);
    } else {
      ASSERT_EQ(b.world.bonds.size(), 1u);
    }
    SubstepSettings in;
    in.step.dt = b.dt;
    PhysicsBodies bodies = b.bodies();
    ASSERT_TRUE(begin_physics_substeps(bodies, b.world, b.bounds, b.arrays).ok());
    for (int i = 0; i < 12; ++i) {
      ASSERT_TRUE(run_physics_substep(bodies, b.world, b.bounds, in, b.arrays).ok());
      expect_state_holds(b, b.arrays.saved, i);
      expect_particles_hold_state(b, i);
    }
    end_physics_substeps(bodies, b.world, b.bounds, b.dt, b.arrays);
    expect_particles_hold_state(b, 12);
  }
}

}  // namespace
}  // namespace sorvane::testing
