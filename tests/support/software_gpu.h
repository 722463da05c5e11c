// The start-up policy under which the program takes the software Vulkan driver, as the GPU
// tests run it: software adapters allowed, the rigid bodies' limits waived, validation on.
// Tests skip when no such driver is installed.
#pragma once

#include "app/gpu_startup.h"

namespace sorvane::testing {

inline GpuStartPolicy software_gpu_policy() {
  GpuStartPolicy p;
  p.adapter.allow_software = true;
  p.waive_rigid_body_limits = true;
  p.validation = true;
  return p;
}

// A context on the software driver can be made (checked without the validation layer,
// which may not be installed).
inline bool software_gpu_present() {
  GpuStartPolicy p = software_gpu_policy();
  p.validation = false;
  return make_gpu_context(p).ok();
}

}  // namespace sorvane::testing
