// Small physical scenes on the CPU back end, built through the front end as a program
// would: fixed cuboid walls, dynamic balls, a reserved-capacity world stepped by the step
// driver. The kernel directory used is a stand-in holding every module name (the CPU back
// end runs the native kernels and only looks the modules up).
#pragma once

#include <cmath>
#include <map>
#include <string>
#include <vector>

#include "batched_world.h"
#include "kernels/kernel_sets.h"
#include "rigid2d/body.h"
#include "rigid2d/collider.h"
#include "step_driver.h"

namespace tarvik::testing {

namespace r2 = sorvane::rigid2d;
namespace rec = tarvik_rbd_shaders2d;

struct ModuleNames {
  std::map<std::string, std::vector<std::byte>> files;
  ModuleNames() {
    for (std::size_t i = 0; i < kKernelCount; ++i) {
      const KernelPipeline& k = kernel_pipeline(static_cast<KernelId>(i));
      files[kernel_file_name(k.module_path, k.entry)] = {std::byte{3}, std::byte{2},
                                                         std::byte{0x23}, std::byte{7}};
    }
  }
  ShaderDirectory dir() const {
    return {this, [](const void* ctx, std::string_view n) -> std::optional<std::span<const std::byte>> {
              auto* self = static_cast<const ModuleNames*>(ctx);
              auto it = self->files.find(std::string(n));
              if (it == self->files.end()) return std::nullopt;
              return std::span<const std::byte>(it->second);
            }};
  }
};

inline RbdConfig scene_config(uint32_t min_pairs = 1024) {
  RbdConfig c;
  c.env_count = 1;
  c.capacity_per_env = 65536;
  c.min_pair_capacity = min_pairs;
  c.reserved = 256;
  c.initial_color_capacity = 8;
  c.growth_mode = 1;
  c.use_readback_counts = true;
  return c;
}

struct Scene {
  BatchedWorld world;
  BatchedPipeline pipeline;
  ModuleNames modules;
  std::vector<uint32_t> balls;  // arena indices of the dynamic balls
  float radius = 0.44f;

  Backend backend = cpu_backend();
  const ShaderDirectory* directory = nullptr;  // the stand-in when not set

  explicit Scene(uint32_t reserve, RbdConfig cfg = scene_config()) : world(batched_world_new(cfg)) {
    world.reserved_capacity = reserve;
  }

  void wall(glm::vec2 centre, glm::vec2 half, float friction = 0.5f, float restitution = 0.0f) {
    r2::RigidBodyBuilder bb;
    bb.body_type = r2::BodyType::fixed;
    bb.translation = centre;
    r2::ColliderBuilder cb;
    cb.shape = r2::cuboid(half.x, half.y);
    cb.friction = friction;
    cb.restitution = restitution;
    batched_world_insert_body(world, 0, r2::build_body(bb), r2::build_collider(cb));
  }

  // A box of walls: floor top at y = 0, inner width 2 * half_width, walls `height` high.
  void box(float half_width, float height, float restitution = 0.0f) {
    wall({0.0f, -1.0f}, {half_width + 2.0f, 1.0f}, 0.5f, restitution);
    wall({-half_width - 1.0f, height / 2}, {1.0f, height / 2 + 1.0f}, 0.5f, restitution);
    wall({half_width + 1.0f, height / 2}, {1.0f, height / 2 + 1.0f}, 0.5f, restitution);
    wall({0.0f, height + 1.0f}, {half_width + 2.0f, 1.0f}, 0.5f, restitution);
  }

  void ball(glm::vec2 at, glm::vec2 vel = {0, 0}, float restitution = 0.0f) {
    r2::RigidBodyBuilder bb;
    bb.translation = at;
    bb.linvel = vel;
    r2::ColliderBuilder cb;
    cb.shape = r2::ball(radius);
    cb.mass_setting = r2::with_density(1.0f);
    cb.restitution = restitution;
    balls.push_back(batched_world_insert_body(world, 0, r2::build_body(bb), r2::build_collider(cb)));
  }

  // `count` balls on a hexagonal lattice of the given spacing, row after row from the floor.
  void pile(uint32_t count, float half_width, float spacing) {
    uint32_t placed = 0;
    for (uint32_t row = 0; placed < count; ++row) {
      const float y = radius + row * spacing * 0.8660254f + 0.001f;
      for (float x = -half_width + radius + (row % 2 ? spacing / 2 : 0.0f);
           x <= half_width - radius && placed < count; x += spacing, ++placed)
        ball({x, y});
    }
  }

  sorvane::Status step(TimestampRecorder* t = nullptr) {
    return step_rigid_bodies(pipeline, backend, world, t, directory ? *directory : modules.dir());
  }

  std::vector<rec::GpuPose> poses() const {
    auto v = sorvane::compute::array_read_as<rec::GpuPose>(world.state->body_poses);
    v.resize(world.state->num_active_bodies);
    return v;
  }
  std::vector<rec::GpuVelocity> velocities() const {
    auto v = sorvane::compute::array_read_as<rec::GpuVelocity>(world.state->body_velocities);
    v.resize(world.state->num_active_bodies);
    return v;
  }
  // Device slot of a body by arena index (one environment).
  uint32_t slot(uint32_t arena_index) const { return world.collider_slots[0][arena_index].gpu_index; }
};

}  // namespace tarvik::testing
