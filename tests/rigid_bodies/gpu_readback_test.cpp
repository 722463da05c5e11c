// The read-back on the GPU back end (software driver): one staging buffer, reused while it
// is big enough, the arrays equal to the state's, and the refusal of host arrays.
#include <gtest/gtest.h>

#include "bridge_fixture.h"
#include "gpu_buffer.h"
#include "gpu_context.h"
#include "kernels/vulkan_device.h"
#include "rigid_bodies/body_borders.h"

namespace sorvane::testing {
namespace {

// Tops the world up to n particles in all, not by n more, so a call with n no larger than the
// present count adds nothing. Only b.world changes; the caller must still append or rebuild the
// bodies.
void add_line(Bridge& b, std::size_t n) {
  // Sixty grains to a row, x from -30 to 29; i = 60 starts the next row at y = -14.5. Each upward
  // velocity is the grain's own index, so a body read back from the wrong place shows.
  for (std::size_t i = b.world.particles.size(); i < n; ++i)
    b.add("sand", {-30.0f + static_cast<float>(i % 60), -15.0f + 0.5f * static_cast<float>(i / 60)},
          {0.0f, static_cast<float>(i)});
}

TEST(GpuBodyReadback, StagingBufferGrowsInPowersOfTwoAndIsReused) {
  auto context = gpu::create_software_gpu_context_for_tests();
  if (!context.ok()) GTEST_SKIP() << "no software GPU driver: " << context.error();
  const tarvik::GpuDevice device = tarvik::vulkan_gpu_device(**context);
  {
    // The bridge lives in an inner scope so that it goes while the context still stands and before
    // the validation messages are counted: a complaint raised by its teardown fails the test too.
    Bridge b;
    b.backend = tarvik::gpu_backend(**context, device);
    add_line(b, 100);
    b.rebuild();
    // Four border bodies come on top of the particles: 104 and 124 bodies both fit 4096 bytes, 204
    // need 8192 and 304 need 16384, so only the second step keeps its buffer.
    const struct {
      std::size_t particles;
      uint64_t staging_bytes;
      bool reused;
    } steps[] = {{100, 4096, false}, {120, 4096, true}, {200, 8192, false}, {300, 16384, false}};
    // Held, so that a new buffer cannot take the freed one's address and pass for it.
    std::shared_ptr<gpu::GpuBuffer> previous;
    for (const auto& s : steps) {
      // Taken before add_line, since the append starts at this index. In the first step all 100
      // grains already have bodies, so the append is empty and must still succeed.
      const std::size_t before = b.world.particles.size();
      add_line(b, s.particles);
      ASSERT_TRUE(append_particle_bodies(b.backend, b.rbd, b.world.particles, before).ok());
      Result<BodyArrays> r = read_back_bodies(b.backend, b.rbd, b.staging);
      ASSERT_TRUE(r.ok()) << r.error();
      ASSERT_EQ(r->poses.size(), s.particles + 4);
      ASSERT_EQ(r->velocities.size(), s.particles + 4);
      ASSERT_TRUE(b.staging.buffer);
      EXPECT_EQ(b.staging.buffer->size, s.staging_bytes) << s.particles;
      EXPECT_EQ(b.staging.buffer == previous, s.reused) << s.particles;
      previous = b.staging.buffer;
      for (std::size_t i = 0; i < s.particles; ++i) {
        ASSERT_EQ(r->poses[i + 4].position, b.world.particles[i].position) << i;
        ASSERT_EQ(r->velocities[i + 4].linear, b.world.particles[i].velocity) << i;
      }
    }
    // A read-back of its own leaves the slot alone.
    Result<BodyArrays> own = read_back_bodies_task(b.backend, b.rbd);
    ASSERT_TRUE(own.ok());
    EXPECT_EQ(own->poses.size(), 304u);
    EXPECT_EQ(b.staging.buffer, previous);
  }
  EXPECT_EQ((*context)->validation_messages.load(), 0);
}

TEST(GpuBodyReadback, BordersAndStepsGoThroughTheDevice) {
  auto context = gpu::create_software_gpu_context_for_tests();
  if (!context.ok()) GTEST_SKIP() << "no software GPU driver: " << context.error();
  const tarvik::GpuDevice device = tarvik::vulkan_gpu_device(**context);
  {
    Bridge b;
    b.backend = tarvik::gpu_backend(**context, device);
    b.bounds.half_width = 5.0f;
    b.bounds.half_height = 5.0f;
    b.add("sand", {0.0f, -4.0f});
    b.add("co2", {2.0f, 0.0f}, {1.0f, 0.0f});
    b.rebuild();
    b.run(60);
    EXPECT_NEAR(b.world.particles[0].position.y, -5.0f + 0.4f, 0.01f) << "sand on the floor at its radius";
    EXPECT_GT(b.world.particles[1].position.x, 2.4f) << "the gas drifted on";
    // A body pushed outside is put back, and the correction reaches the device.
    Result<BodyArrays> r = read_back_bodies(b.backend, b.rbd, b.staging);
    ASSERT_TRUE(r.ok());
    // Body 4 is particle 0. Only the host copy moves here; the device keeps the grain on the floor
    // until the border pass uploads its correction.
    r->poses[4].position = {9.0f, 0.0f};
    apply_borders_to_bodies(b.backend, b.rbd, r->poses, r->velocities, b.world.particles, b.bounds);
    Result<BodyArrays> again = read_back_bodies(b.backend, b.rbd, b.staging);
    ASSERT_TRUE(again.ok());
    // The border pass puts a body 0.44 inside the wall, 5 - 0.44 = 4.56, a little further in than
    // the 0.4 at which a grain rests.
    EXPECT_NEAR(again->poses[4].position.x, 4.56f, 1e-5f);
  }
  EXPECT_EQ((*context)->validation_messages.load(), 0);
}

TEST(GpuBodyReadback, HostArraysAreRefusedByTheGpuBackEnd) {
  auto context = gpu::create_software_gpu_context_for_tests();
  if (!context.ok()) GTEST_SKIP() << "no software GPU driver: " << context.error();
  const tarvik::GpuDevice device = tarvik::vulkan_gpu_device(**context);
  Bridge b;  // state on the CPU back end
  b.add("sand", {0.0f, 0.0f});
  b.rebuild();
  // The pose array belongs to the CPU back end, so the call must come back with an error before it
  // copies anything.
  Result<BodyArrays> r = read_back_bodies(tarvik::gpu_backend(**context, device), b.rbd, b.staging);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "Not a GPU pose buffer");
}

}  // namespace
}  // namespace sorvane::testing
