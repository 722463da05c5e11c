// The whole step on the software GPU driver: every kernel from the embedded directory as a
// compute pipeline, dispatches bound from the kernel table, the counter read-back through a
// copy that is examined one call later. The validation layer must stay silent.
#include <gtest/gtest.h>

#include <algorithm>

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
  // Pair order differs between the back ends (atomics), and a pile still settling amplifies
  // that, so the piles agree as a whole rather than ball by ball.
  auto mean = [](const std::vector<float>& v) {
    double m = 0;
    for (float x : v) m += x;
    return m / v.size();
  };
  EXPECT_NEAR(mean(heights[0]), mean(heights[1]), 0.02);
  std::sort(heights[0].begin(), heights[0].end());
  std::sort(heights[1].begin(), heights[1].end());
  EXPECT_NEAR(heights[0].back(), heights[1].back(), 0.2f);
  EXPECT_NEAR(heights[0].front(), heights[1].front(), 0.02f);
  EXPECT_EQ((*context)->validation_messages.load(), 0);
}

}  // namespace
}  // namespace tarvik::testing
