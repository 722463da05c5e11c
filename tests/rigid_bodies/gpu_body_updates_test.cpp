// The bridge's edits on the GPU back end (software driver) against the CPU back end: a
// rebuild, an append into the reserved room, a rewrite of changed kinds with the append of
// the particles beyond, and a whole-array upload must leave the same bytes in the state's
// body, collider and count arrays on both. The validation layer must stay silent.
#include <gtest/gtest.h>

#include "bridge_fixture.h"
#include "compute/device_array.h"
#include "gpu_context.h"
#include "kernels/vulkan_device.h"

namespace sorvane::testing {
namespace {

void fill(Bridge& b, std::size_t n, std::string_view kind = "sand") {
  const std::size_t first = b.world.particles.size();
  for (std::size_t i = first; i < first + n; ++i)
    b.add(kind, {-30.0f + static_cast<float>(i % 60), -15.0f + static_cast<float>(i / 60)},
          {0.5f * static_cast<float>(i % 7), -1.0f});
}

// The same edits, in order, on one bridge.
void edit(Bridge& b) {
  fill(b, 150);
  b.rebuild();
  fill(b, 10, "water");
  ASSERT_TRUE(append_particle_bodies(b.backend, b.rbd, b.world.particles, 150).ok());
  ASSERT_FALSE(b.rbd.dirty) << "the append fits the reserved room";
  fill(b, 6);
  for (uint64_t i : {3, 4, 5, 9, 10, 155}) b.world.particles[i].kind = kind_id("stone");
  b.world.changed_particles = {3, 4, 5, 9, 10, 155, 200};
  ASSERT_TRUE(reupload_particle_bodies(b.backend, b.rbd, b.world).ok());
  Result<BodyArrays> r = read_back_bodies(b.backend, b.rbd, b.staging);
  ASSERT_TRUE(r.ok()) << r.error();
  r->poses[20].position = {1.0f, 2.0f};
  r->velocities[21].linear = {-3.0f, 4.0f};
  upload_body_states(b.backend, b.rbd, r->poses, r->velocities);
}

TEST(GpuBodyUpdates, EditsLeaveTheSameStateAsOnTheCpu) {
  auto context = gpu::create_software_gpu_context_for_tests();
  if (!context.ok()) GTEST_SKIP() << "no software GPU driver: " << context.error();
  const tarvik::GpuDevice device = tarvik::vulkan_gpu_device(**context);
  {
    Bridge cpu;
    Bridge gpu;
    gpu.backend = tarvik::gpu_backend(**context, device);
    edit(cpu);
    edit(gpu);
    ASSERT_EQ(gpu.rbd.state->num_active_colliders, 170u);
    EXPECT_EQ(gpu.rbd.state->num_active_colliders, cpu.rbd.state->num_active_colliders);
    EXPECT_EQ(gpu.rbd.state->num_active_bodies, cpu.rbd.state->num_active_bodies);
    const struct {
      const char* name;
      tarvik::DeviceArray tarvik::RbdState::*array;
    } arrays[] = {
        {"body poses", &tarvik::RbdState::body_poses},
        {"body velocities", &tarvik::RbdState::body_velocities},
        {"local mass properties", &tarvik::RbdState::local_mprops},
        {"collider shapes", &tarvik::RbdState::collider_shapes},
        {"collider materials", &tarvik::RbdState::collider_materials},
        {"collision groups", &tarvik::RbdState::collision_groups},
        {"collider parents", &tarvik::RbdState::collider_parents},
        {"state counts", &tarvik::RbdState::state_counts},
        {"gravity", &tarvik::RbdState::gravity},
    };
    for (const auto& a : arrays) {
      const std::vector<std::byte> on_cpu = compute::array_read((*cpu.rbd.state).*a.array);
      const std::vector<std::byte> on_gpu = compute::array_read((*gpu.rbd.state).*a.array);
      EXPECT_TRUE(on_cpu == on_gpu) << a.name << " differ";
    }
    // The particle slots hold what the edits wrote.
    Result<BodyArrays> back = read_back_bodies_task(gpu.backend, gpu.rbd);
    ASSERT_TRUE(back.ok());
    ASSERT_EQ(back->poses.size(), 170u);
    EXPECT_EQ(back->poses[20].position, Vec2(1.0f, 2.0f));
    EXPECT_EQ(back->velocities[21].linear, Vec2(-3.0f, 4.0f));
    EXPECT_EQ(back->poses[169].position, gpu.world.particles[165].position);
  }
  EXPECT_EQ((*context)->validation_messages.load(), 0);
}

}  // namespace
}  // namespace sorvane::testing
