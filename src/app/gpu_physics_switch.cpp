// The GPU/CPU switch of the rigid bodies; see gpu_physics_switch.h.
#include "app/gpu_physics_switch.h"

#include "app/gpu_startup.h"
#include "app/rigid_body_edits.h"
#include "rigid_bodies/body_readback.h"
#include "rigid_bodies/body_updates.h"
#include "rigid_bodies/particle_bodies.h"

namespace sorvane {

bool rigid_bodies_want_gpu(const AppState& app) {
  // A scenario may carry gpu_physics on to a machine whose GPU the rigid bodies cannot use;
  // asking for the impossible must not rebuild the world in every frame.
  return app.performance.gpu_physics && app.performance.gpu_physics_available && app.gpu;
}

bool apply_gpu_physics_switch(AppState& app) {
  const bool want_gpu = rigid_bodies_want_gpu(app);
  if (want_gpu == (app.rbd_gpu != nullptr)) return false;
  must(sync_particles_from_rbd(app.backend, app.rigid_bodies, app.world, app.bounds),
       "GPU/CPU switch synchronization");
  set_rigid_body_gpu(app, want_gpu ? app.gpu : nullptr);
  app.rigid_bodies = build_rbd_state(app.world, app.bounds, current_step_length(app));
  app.rbd_kernels = tarvik::BatchedPipeline{};
  must(finalize_rbd_changes(app.backend, app.rigid_bodies), "GPU/CPU switch finalize");
  app.physics_accumulator = 0.0f;
  app.last_substep_cost = 0.0f;
  return true;
}

}  // namespace sorvane
