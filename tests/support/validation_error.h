// Invalid usage on purpose: a buffer of zero bytes, which the validation layer (when it is
// on) reports as an error. Tests use it to see that such reports are caught.
#pragma once

#include <vulkan/vulkan.h>

#include "gpu_context.h"

namespace sorvane::testing {

inline void provoke_validation_error(gpu::GpuContext& ctx) {
  VkBufferCreateInfo bi{};
  bi.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
  bi.size = 0;
  bi.usage = VK_BUFFER_USAGE_STORAGE_BUFFER_BIT;
  VkBuffer buffer = VK_NULL_HANDLE;
  if (vkCreateBuffer(ctx.device, &bi, nullptr, &buffer) == VK_SUCCESS && buffer != VK_NULL_HANDLE)
    vkDestroyBuffer(ctx.device, buffer, nullptr);
}

}  // namespace sorvane::testing
