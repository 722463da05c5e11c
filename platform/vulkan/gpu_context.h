// The GPU compute API's device: Vulkan 1.2 instance, the chosen physical device, a logical
// device with one compute queue, and the pools every recording draws from. Which adapter is
// taken and which limits its device gets is decided by gpu_adapter_choice.h: the program
// refuses adapters whose type is CPU (software rasterisers), so on a machine without a GPU
// it runs on the CPU back end; tests build a context on the software driver through the
// test-only entry point or a policy that allows it.
//
// When the instance offers debug utilities (the loader does, and the validation layer when
// it is enabled, explicitly or through the environment), every warning or error it reports
// is counted and printed, and errors are logged so that an error scope can tell what went
// wrong between its push and its pop.
#pragma once

#include <vulkan/vulkan.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "gpu_adapter_choice.h"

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
  std::string label;
  // What the device was granted; buffers and bindings beyond these are refused before use.
  GpuLimits limits;
  uint64_t max_uniform_binding_size = 0;
  // SPIR-V modules reach the driver unchanged (always so on Vulkan).
  bool passthrough_usable = false;
  bool timestamps_usable = false;
  bool validation = false;  // the validation layer was asked for and is installed
  bool debug_utils = false;
  std::atomic<int> validation_messages{0};

  // Error messages reported by the debug messenger, in order; an error scope remembers how
  // many there were when it was pushed.
  std::mutex log_mutex;
  std::vector<std::string> error_log;  // the first messages only
  std::size_t errors_reported = 0;

  GpuContext() = default;
  GpuContext(const GpuContext&) = delete;
  GpuContext& operator=(const GpuContext&) = delete;
  ~GpuContext();
};

struct GpuContextOptions {
  AdapterPolicy policy;
  bool software_only = false;  // take only a CPU-type adapter (tests on the software driver)
  bool validation = false;     // enable the Khronos validation layer when it is installed
  // The most the device is asked for; none takes the adapter's own limits.
  std::optional<GpuLimits> limit_cap;
  std::string label = "sorvane compute";
};

// A context on the adapter that choose_adapter picks under the options' policy, or the
// reason there is none (adapter choice, or a failed Vulkan call with its result code).
Result<std::unique_ptr<GpuContext>> create_gpu_context(const GpuContextOptions& options);

// Test-only: a context on the software driver (lavapipe), validation on when installed.
Result<std::unique_ptr<GpuContext>> create_software_gpu_context_for_tests();

std::string device_name(const GpuContext& c);

// Captures the validation errors reported between push and pop.
struct ErrorScope {
  std::size_t first_message = 0;
};
ErrorScope push_error_scope(GpuContext& c);
// The first error reported since the push, or none.
std::optional<std::string> pop_error_scope(GpuContext& c, const ErrorScope& scope);

}  // namespace sorvane::gpu
