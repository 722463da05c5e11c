// Mass-property update; see mprops.h.
#include "dynamics/mprops.h"

namespace tarvik {

sorvane::Status update_mprops_stage(const RbdKernels& k, Pass& pass, RbdState& s) {
  const uint32_t n = s.capacity_per_env * s.env_count;
  sorvane::Status st = launch(pass, k, KernelId::gpu_update_mprops, threads(n),
                              {&s.world_mprops, &s.local_mprops, &s.body_poses, &s.state_counts});
  if (!st.ok()) return st;
  return launch(pass, k, KernelId::gpu_sync_collider_poses, threads(n),
                {&s.body_poses, &s.collider_local_poses, &s.collider_world_poses,
                 &s.collider_parents, &s.state_counts});
}

}  // namespace tarvik
