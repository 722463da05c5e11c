// The whole step on the software GPU driver: every kernel from the embedded directory as a
// compute pipeline, dispatches bound from the kernel table, the counter read-back through a
// copy that is examined one call later. The validation layer must stay silent.
#include <gtest/gtest.h>

#include "gpu_context.h"
#include "kernels/vulkan_device.h"
#include "scene_fixture.h"

namespace tarvik::testing {
namespace {

TEST(GpuScenes, OneBallComesToRestOnTheFloor) {
  auto context = sorvane::gpu::create_software_gpu_context_for_tests();
  if (!context.ok()) {
    GTEST_SKIP() << "no software GPU driver: " << context.error();
  }
  const GpuDevice device = vulkan_gpu_device(**context);
  {
    Scene s(64);
    s.backend = gpu_backend(**context, device);
    s.directory = &embedded_shader_dir();
    s.box(5.0f, 10.0f);
    s.ball({0.0f, 2.0f});
    for (int i = 0; i < 150; ++i) ASSERT_TRUE(s.step().ok()) << "step " << i;
    ASSERT_TRUE(s.pipeline.kernels.has_value());
    EXPECT_TRUE(rbd_kernel(*s.pipeline.kernels, KernelId::gpu_sort_scatter).pipeline);
    const uint32_t b = s.slot(s.balls[0]);
    EXPECT_NEAR(s.poses()[b].translation.y, s.radius, 0.02f);
    EXPECT_LT(glm::length(s.velocities()[b].linear), 0.05f);
    // The read-back of one call is examined at a later one.
    EXPECT_NE(s.world.state->readback.pending, PendingReadback::None);
  }
  EXPECT_EQ((*context)->validation_messages.load(), 0);
}

TEST(GpuScenes, HierarchyPathAgreesWithTheCpuOnASettledPile) {
  auto context = sorvane::gpu::create_software_gpu_context_for_tests();
  if (!context.ok()) {
    GTEST_SKIP() << "no software GPU driver: " << context.error();
  }
  const GpuDevice device = vulkan_gpu_device(**context);
  std::vector<float> heights[2];
  for (int on_gpu = 0; on_gpu < 2; ++on_gpu) {
    Scene s(256);
    if (on_gpu) {
      s.backend = gpu_backend(**context, device);
      s.directory = &embedded_shader_dir();
    }
    s.box(6.0f, 30.0f);
    s.pile(100, 6.0f, 0.9f);
    for (int i = 0; i < 90; ++i) ASSERT_TRUE(s.step().ok()) << "step " << i;
    for (uint32_t b : s.balls) heights[on_gpu].push_back(s.poses()[s.slot(b)].translation.y);
  }
  ASSERT_EQ(heights[0].size(), heights[1].size());
  // Pair order differs between the back ends (atomics), so the piles agree closely, not
  // bit for bit.
  for (std::size_t i = 0; i < heights[0].size(); ++i) EXPECT_NEAR(heights[0][i], heights[1][i], 0.05f);
  EXPECT_EQ((*context)->validation_messages.load(), 0);
}

}  // namespace
}  // namespace tarvik::testing
