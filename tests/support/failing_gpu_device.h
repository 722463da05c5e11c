// GPU devices for the rigid bodies that go wrong the two ways start-up must survive: every
// submission fails, as on a lost device; or the work runs but the device reports a
// validation error meanwhile. Otherwise they are the Vulkan operations, so pipelines and
// buffers are made as usual.
#pragma once

#include <vulkan/vulkan.h>

#include "gpu_context.h"
#include "kernels/vulkan_device.h"
#include "support/validation_error.h"

namespace sorvane::testing {

inline tarvik::GpuDevice failing_gpu_device(gpu::GpuContext& context) {
  tarvik::GpuDevice d = tarvik::vulkan_gpu_device(context);
  d.submit = [](void*, void*) -> Status { return error("the device was lost"); };
  return d;
}

// Each submission first does something invalid, which the validation layer (when it is
// on) reports as an error. Then it submits as usual.
inline tarvik::GpuDevice validation_error_gpu_device(gpu::GpuContext& context) {
  tarvik::GpuDevice d = tarvik::vulkan_gpu_device(context);
  d.submit = [](void* c, void* recording) -> Status {
    auto& ctx = *static_cast<gpu::GpuContext*>(c);
    provoke_validation_error(ctx);
    return tarvik::vulkan_gpu_device(ctx).submit(c, recording);
  };
  return d;
}

}  // namespace sorvane::testing
