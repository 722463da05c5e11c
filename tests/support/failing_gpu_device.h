// GPU devices for the rigid bodies that go wrong the two ways start-up must survive: every
// submission fails, as on a lost device; or the work runs but the device reports a
// validation error meanwhile. Otherwise they are the Vulkan operations, so pipelines and
// buffers are made as usual.
#pragma once

#include <vulkan/vulkan.h>

#include "gpu_context.h"
#include "kernels/vulkan_device.h"

namespace sorvane::testing {

inline tarvik::GpuDevice failing_gpu_device(gpu::GpuContext& context) {
  tarvik::GpuDevice d = tarvik::vulkan_gpu_device(context);
  d.submit = [](void*, void*) -> Status { return error("the device was lost"); };
  return d;
}

// Each submission first makes a buffer of zero bytes, which is invalid usage: the
// validation layer (when it is on) reports an error. Then it submits as usual.
inline tarvik::GpuDevice validation_error_gpu_device(gpu::GpuContext& context) {
  tarvik::GpuDevice d = tarvik::vulkan_gpu_device(context);
  d.submit = [](void* c, void* recording) -> Status {
    auto& ctx = *static_cast<gpu::GpuContext*>(c);
    VkBufferCreateInfo bi{};
    bi.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
    bi.size = 0;
    bi.usage = VK_BUFFER_USAGE_STORAGE_BUFFER_BIT;
    VkBuffer buffer = VK_NULL_HANDLE;
    if (vkCreateBuffer(ctx.device, &bi, nullptr, &buffer) == VK_SUCCESS && buffer != VK_NULL_HANDLE)
      vkDestroyBuffer(ctx.device, buffer, nullptr);
    return tarvik::vulkan_gpu_device(ctx).submit(c, recording);
  };
  return d;
}

}  // namespace sorvane::testing
