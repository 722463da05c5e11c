// Launch sizes over the active items; see active_threads.h.
#include "pipeline/active_threads.h"

#include <algorithm>

namespace tarvik {

DispatchSize active_threads(const RbdState& s, const Backend& backend, ActiveItems items) {
  const uint32_t all = s.env_count * s.capacity_per_env;
  if (backend.kind != BackendKind::cpu || s.launch_as_gpu) return threads(all);
  const tarvik_rbd_shaders2d::GpuStateCounts c =
      host_span<const tarvik_rbd_shaders2d::GpuStateCounts>(s.state_counts)[0];
  // The product the kernels compare with, wrapping as theirs does.
  const uint32_t active =
      c.env_count * (items == ActiveItems::bodies ? c.active_bodies : c.active_colliders);
  return threads(std::min(active, all));
}

}  // namespace tarvik
