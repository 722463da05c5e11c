// The GPU compute API's device: Vulkan 1.2 instance, the chosen physical device, a logical
// device with one compute queue, and the pools every recording draws from. The program's
// entry point refuses adapters whose type is CPU (software rasterisers), so on a machine
// without a GPU it runs on the CPU back end; tests build a context on the software driver
// through the test-only entry point instead. With validation on, every warning or error of
// the validation layer is counted (and printed) so tests can require silence.
#pragma once

#include <vulkan/vulkan.h>

#include <atomic>
#include <memory>
#include <string>

#include "base/result.h"

namespace sorvane::gpu {

struct GpuContext {
  VkInstance instance = VK_NULL_HANDLE;
  VkDebugUtilsMessengerEXT messenger = VK_NULL_HANDLE;
  VkPhysicalDevice physical = VK_NULL_HANDLE;
  VkPhysicalDeviceProperties properties{};
  VkDevice device = VK_NULL_HANDLE;
  uint32_t queue_family = 0;
  VkQueue queue = VK_NULL_HANDLE;
  VkCommandPool command_pool = VK_NULL_HANDLE;
  bool validation = false;
  std::atomic<int> validation_messages{0};

  GpuContext() = default;
  GpuContext(const GpuContext&) = delete;
  GpuContext& operator=(const GpuContext&) = delete;
  ~GpuContext();
};

struct GpuContextOptions {
  bool validation = false;     // enable the Khronos validation layer when it is installed
  bool software_only = false;  // take only a CPU-type adapter (tests on the software driver)
};

// A context on a hardware adapter; an error when there is none (CPU-type adapters are
// refused).
Result<std::unique_ptr<GpuContext>> create_gpu_context(const GpuContextOptions& options);

// Test-only: a context on the software driver (lavapipe), validation on when installed.
Result<std::unique_ptr<GpuContext>> create_software_gpu_context_for_tests();

std::string device_name(const GpuContext& c);

}  // namespace sorvane::gpu
