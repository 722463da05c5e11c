// What the GPU pass tests share: the back end they run on (the kernels' native form on the
// CPU back end, or their SPIR-V on the software Vulkan driver, chosen when the test program
// is built), a fixture that skips without the driver and fails on any validation message,
// and the jitter their scenes are scattered with.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>

#include "compute/compute_backend.h"
#include "gpu_context.h"

namespace sorvane::test {

inline gpu::GpuContext* pass_gpu_context() {
  static std::unique_ptr<gpu::GpuContext> context = [] {
    auto c = gpu::create_software_gpu_context_for_tests();
    return c.ok() ? std::move(*c) : nullptr;
  }();
  return context.get();
}

inline bool passes_on_gpu() { return SORVANE_PASS_TESTS_ON_GPU != 0; }

inline compute::Backend pass_backend() {
  if (passes_on_gpu()) return compute::gpu_backend(*pass_gpu_context());
  return compute::cpu_backend();
}

// A deterministic jitter in [-0.5, 0.5): the same scenes on every run.
inline float jitter(uint32_t i) {
  uint32_t h = i * 2654435761u;
  h ^= h >> 15;
  h *= 2246822519u;
  h ^= h >> 13;
  return static_cast<float>(h & 0xFFFF) / 65536.0f - 0.5f;
}

class PassTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!passes_on_gpu()) return;
    if (pass_gpu_context() == nullptr) GTEST_SKIP() << "no software Vulkan driver";
    messages_before_ = pass_gpu_context()->validation_messages.load();
  }
  void TearDown() override {
    if (passes_on_gpu() && pass_gpu_context() != nullptr) {
      EXPECT_EQ(pass_gpu_context()->validation_messages.load(), messages_before_)
          << "validation messages";
    }
  }
  int messages_before_ = 0;
};

}  // namespace sorvane::test
