// Compute pipelines with explicit bind-group layouts: one descriptor-set layout per group
// (bucket), each entry a buffer binding of its kind, visible to the compute stage. Made once
// per kernel; launches reuse the pipeline and its layouts.
#pragma once

#include <vulkan/vulkan.h>

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "gpu_context.h"

namespace sorvane::gpu {

// The byte the layout tables store: 0 storage read-write, 1 storage read-only, 2 uniform.
enum class BufferBindingKind : uint8_t { storage = 0, storage_read_only = 1, uniform = 2 };

struct LayoutBinding {
  uint32_t binding = 0;
  BufferBindingKind kind = BufferBindingKind::storage;
};

struct GpuPipeline {
  GpuContext* context = nullptr;
  VkShaderModule module = VK_NULL_HANDLE;
  std::vector<VkDescriptorSetLayout> set_layouts;  // one per group, in group order
  VkPipelineLayout layout = VK_NULL_HANDLE;
  VkPipeline pipeline = VK_NULL_HANDLE;
  std::string entry_point;
  GpuPipeline() = default;
  GpuPipeline(const GpuPipeline&) = delete;
  GpuPipeline& operator=(const GpuPipeline&) = delete;
  ~GpuPipeline();
};

// `groups[g]` lists the bindings of group g (an empty group gets an empty layout).
// `spirv` may start at any address: it is copied into aligned words first. Bytes that are
// not SPIR-V (shader text) give an error.
Result<std::shared_ptr<GpuPipeline>> create_compute_pipeline(
    GpuContext& c, std::span<const std::byte> spirv, std::string_view entry_point,
    const std::vector<std::vector<LayoutBinding>>& groups);

}  // namespace sorvane::gpu
