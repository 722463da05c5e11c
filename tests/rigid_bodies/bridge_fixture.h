// A World with a few particles and its bridge world on the CPU back end, as the frame loop
// holds them: build, finalise, step substep by substep, look at the state's arrays.
#pragma once

#include <gtest/gtest.h>

#include <span>
#include <string_view>

#include "particle_data/particle_registry.h"
#include "rigid_bodies/body_readback.h"
#include "rigid_bodies/body_updates.h"
#include "rigid_bodies/particle_bodies.h"
#include "rigid_bodies/physics_substep.h"
#include "simulation/world.h"

namespace sorvane::testing {

namespace rec = tarvik_rbd_shaders2d;

inline std::string_view kind_id(std::string_view id) {
  auto c = ParticleRegistry::canonical_id(id);
  if (!c) ADD_FAILURE() << "no kind " << id;
  return c ? *c : std::string_view{};
}

struct Bridge {
  World world = make_world();
  WorldBounds bounds;  // 32 x 18, walled
  float dt = 1.0f / 90.0f;
  tarvik::BatchedWorld rbd;
  tarvik::BatchedPipeline pipeline;
  ReadbackStaging staging;
  SubstepArrays arrays;
  tarvik::Backend backend = tarvik::cpu_backend();

  Particle& add(std::string_view kind, Vec2 position, Vec2 velocity = {0.0f, 0.0f}) {
    Particle p;
    p.kind = kind_id(kind);
    p.position = position;
    p.velocity = velocity;
    p.temperature = 20.0f;
    world.particles.push_back(p);
    return world.particles.back();
  }

  // A fresh world for the current particles, synced.
  void rebuild() {
    rbd = build_rbd_state(world, bounds, dt);
    pipeline.kernels.reset();
    ASSERT_TRUE(finalize_rbd_changes(backend, rbd).ok());
  }

  PhysicsBodies bodies() { return {rbd, pipeline, backend, staging}; }

  // Full substeps as the program runs them (light rays off, no sound feed).
  void run(int substeps, GravityMode gravity = GravityMode::negative) {
    SubstepSettings in;
    in.step.dt = dt;
    in.step.gravity_mode = gravity;
    PhysicsBodies b = bodies();
    Status st = run_physics_substeps(b, world, bounds, in, substeps, arrays);
    ASSERT_TRUE(st.ok()) << st.error();
  }

  // Rigid-body steps alone, velocities as they are in the state.
  void step_bodies(int steps) {
    for (int i = 0; i < steps; ++i) {
      Status st = step_particle_bodies(pipeline, backend, rbd);
      ASSERT_TRUE(st.ok()) << st.error();
    }
  }

  template <class T>
  std::span<T> state_array(tarvik::DeviceArray& a) {
    return tarvik::host_span<T>(a);
  }
  std::span<rec::GpuPose> poses() { return state_array<rec::GpuPose>(rbd.state->body_poses); }
  std::span<rec::GpuVelocity> velocities() { return state_array<rec::GpuVelocity>(rbd.state->body_velocities); }
  std::span<float> gravity() { return state_array<float>(rbd.state->gravity); }
};

}  // namespace sorvane::testing
