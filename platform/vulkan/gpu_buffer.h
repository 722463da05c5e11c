// Device buffers: one VkBuffer with its own host-visible, coherent memory, mapped for its
// whole life. Writes and read-back go through the mapping; the caller waits for the GPU
// work that touches a buffer (a finished submission) before reading it.
#pragma once

#include <vulkan/vulkan.h>

#include <cstddef>
#include <memory>
#include <span>

#include "base/result.h"
#include "gpu_context.h"

namespace sorvane::gpu {

struct GpuBuffer {
  GpuContext* context = nullptr;
  VkBuffer buffer = VK_NULL_HANDLE;
  VkDeviceMemory memory = VK_NULL_HANDLE;
  std::byte* mapped = nullptr;
  VkDeviceSize size = 0;
  GpuBuffer() = default;
  GpuBuffer(const GpuBuffer&) = delete;
  GpuBuffer& operator=(const GpuBuffer&) = delete;
  ~GpuBuffer();
};

// Usable as storage, uniform, indirect-argument and copy source or destination. Zero-filled.
// A zero-byte request makes a 4-byte buffer: Vulkan has no empty buffers.
Result<std::shared_ptr<GpuBuffer>> create_buffer(GpuContext& c, VkDeviceSize bytes);

void write_buffer(GpuBuffer& b, VkDeviceSize offset, std::span<const std::byte> data);
std::span<const std::byte> buffer_contents(const GpuBuffer& b);

}  // namespace sorvane::gpu
