// A GPU device for the rigid bodies whose every submission fails, as a lost device would:
// the Vulkan operations otherwise, so pipelines and buffers are made as usual.
#pragma once

#include "gpu_context.h"
#include "kernels/vulkan_device.h"

namespace sorvane::testing {

inline tarvik::GpuDevice failing_gpu_device(gpu::GpuContext& context) {
  tarvik::GpuDevice d = tarvik::vulkan_gpu_device(context);
  d.submit = [](void*, void*) -> Status { return error("the device was lost"); };
  return d;
}

}  // namespace sorvane::testing
