// Adapter ranking and limit capping.
#include "gpu_adapter_choice.h"

#include <algorithm>

namespace sorvane::gpu {
namespace {

// Lower is preferred; the high-performance preference puts discrete GPUs first.
int rank(AdapterType t) {
  // The order of the enumerators in AdapterType plays no part; only these numbers decide.
  switch (t) {
    case AdapterType::discrete:
      return 0;
    case AdapterType::integrated:
      return 1;
    case AdapterType::virtual_gpu:
      return 2;
    case AdapterType::other:
      return 3;
    case AdapterType::cpu:
      return 4;
  }
  // Reached only by a value outside the named enumerators, which then ranks last.
  return 5;
}

}  // namespace

// One pass keeps the best index so far, with adapters.size() standing for none yet. For
// integrated, discrete, discrete, all able to run the kernels, best goes 0, then 1, and stays 1
// because the comparison is strict.
Result<std::size_t> choose_adapter(std::span<const AdapterDescription> adapters,
                                   const AdapterPolicy& policy) {
  if (adapters.empty()) return error("no Vulkan adapter found");
  bool hardware = false;
  bool any_allowed = false;
  std::size_t best = adapters.size();
  for (std::size_t i = 0; i < adapters.size(); ++i) {
    const AdapterDescription& a = adapters[i];
    const bool software = a.type == AdapterType::cpu;
    hardware = hardware || !software;
    if (software && !policy.allow_software) continue;
    any_allowed = true;
    if (!a.runs_kernels) continue;
    // The size test must come first: while best is still adapters.size(), adapters[best] would
    // read past the end.
    if (best == adapters.size() || rank(a.type) < rank(adapters[best].type)) best = i;
  }
  // any_allowed is set before the kernel test, so a hardware GPU lacking the features gets the
  // error below, not the software-only one.
  if (!any_allowed && !hardware) return error(SOFTWARE_ONLY_TEXT);
  if (best == adapters.size())
    return error("no GPU adapter offers a compute queue with scalar block layout and the "
                 "Vulkan memory model");
  return best;
}

// The values are given by position, so they must follow the field order of GpuLimits.
GpuLimits capped_limits(const GpuLimits& adapter, const GpuLimits& cap) {
  return GpuLimits{
      std::min(adapter.max_storage_buffer_binding_size, cap.max_storage_buffer_binding_size),
      std::min(adapter.max_buffer_size, cap.max_buffer_size),
      std::min(adapter.max_compute_workgroup_storage_size, cap.max_compute_workgroup_storage_size)};
}

bool limits_at_least(const GpuLimits& have, const GpuLimits& need) {
  return have.max_storage_buffer_binding_size >= need.max_storage_buffer_binding_size &&
         have.max_buffer_size >= need.max_buffer_size &&
         have.max_compute_workgroup_storage_size >= need.max_compute_workgroup_storage_size;
}

}  // namespace sorvane::gpu
