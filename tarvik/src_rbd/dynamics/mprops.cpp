// Mass-property update; see mprops.h.
#include "dynamics/mprops.h"

#include "pipeline/active_threads.h"

namespace tarvik {

// Launches the world mass properties first, then the collider poses. The second launch can be
// marked beside_previous because it does not bind world_mprops, only body_poses and state_counts
// in common; a failed first launch returns before it.
sorvane::Status update_mprops_stage(const RbdKernels& k, Pass& pass, RbdState& s) {
  sorvane::Status st = launch(pass, k, KernelId::gpu_update_mprops,
                              active_threads(s, pass.backend(), ActiveItems::bodies),
                              {&s.world_mprops, &s.local_mprops, &s.body_poses, &s.state_counts});
  if (!st.ok()) return st;
  return launch(pass, k, KernelId::gpu_sync_collider_poses,
                beside_previous(active_threads(s, pass.backend(), ActiveItems::colliders)),
                {&s.body_poses, &s.collider_local_poses, &s.collider_world_poses,
                 &s.collider_parents, &s.state_counts});
}

}  // namespace tarvik
