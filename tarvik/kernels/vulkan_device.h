// The rigid-body library's GPU operations on the Vulkan layer: compute pipelines with
// explicit layouts, bound dispatches into a command recording, synchronous submissions and
// the non-blocking counter read-back.
//
// Data flow: the program (or a test) makes a GpuContext, wraps it here once, and passes the
// resulting Backend to every rigid-body operation of that world.
#pragma once

#include "kernels/compute_backend.h"

namespace tarvik {

// The returned table refers to `context`, which must outlive it.
GpuDevice vulkan_gpu_device(sorvane::gpu::GpuContext& context);

inline Backend gpu_backend(sorvane::gpu::GpuContext& context, const GpuDevice& device) {
  return Backend{BackendKind::gpu, &context, &device};
}

}  // namespace tarvik
