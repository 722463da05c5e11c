// A whole application state on the CPU back end without a window, started the way the
// program starts it, for tests that run the frame's passes.
#pragma once

#include "app/app_setup.h"
#include "app/physics_substeps.h"
#include "app/post_step_passes.h"
#include "rigid_bodies/body_readback.h"

namespace sorvane {

struct HeadlessApp {
  AppState app;

  HeadlessApp() {
    choose_initial_tool(app);
    build_start_world(app);
    start_rigid_bodies(app);
    reset_clock_values(app);
  }

  PhysicsReport frame(float dt = 1.0f / 60.0f) {
    app.frame_dt = dt;
    copy_settings_into_world(app);
    PhysicsReport r = step_physics(app);
    post_step_passes(app);
    return r;
  }

  uint32_t particle_bodies() const { return live_body_count(app.rigid_bodies) - 4; }
};

}  // namespace sorvane
