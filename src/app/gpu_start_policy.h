// How start-up may use a GPU: the program's fixed policy by default; a test program links
// the same code with another one (a software adapter allowed, the rigid bodies' limit test
// waived, a device table of its own making). Nothing in the program changes it.
#pragma once

#include "gpu_adapter_choice.h"
#include "kernels/compute_backend.h"

namespace sorvane {

struct GpuStartPolicy {
  gpu::AdapterPolicy adapter;            // software adapters refused
  bool waive_rigid_body_limits = false;  // the rigid bodies take the GPU whatever its limits
  bool validation = false;               // ask for the validation layer
  // The operations the rigid bodies run on the context; the Vulkan ones when null.
  tarvik::GpuDevice (*rigid_body_device)(gpu::GpuContext&) = nullptr;
};

// What the device is asked for at most, and what the rigid bodies need of it: bindings and
// buffers of 1 GiB, and the workgroup storage of the largest kernel.
inline constexpr gpu::GpuLimits GPU_LIMIT_CAP{1073741824ull, 1073741824ull, 19904};
inline constexpr gpu::GpuLimits RIGID_BODY_GPU_LIMITS = GPU_LIMIT_CAP;

}  // namespace sorvane
