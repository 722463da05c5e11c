// Rebuilds that follow the panel's switches and the R key.
#include "app/rigid_body_switches.h"

#include "app/rigid_body_edits.h"
#include "rigid_bodies/body_readback.h"
#include "ui/settings_rows.h"

namespace sorvane {
namespace {

// Flips the GPU settings on a press and carries out the two rebuilds, for a new physics resolution
// and for a reset. Both go through `rebuild_rigid_bodies`, which reads the World and the
// resolution from `app`, so these must be final before it is called.
void empty_clock(AppState& app) {
  // No burst of catch-up substeps after the rebuild.
  app.physics_accumulator = 0.0f;
  app.last_substep_cost = 0.0f;
}

}  // namespace

void handle_gpu_switches(AppState& app) {
  if (!app.input.left_pressed || !app.settings_open || app.settings_tab != SettingsTab::Gpu ||
      app.input_locked || app.edit_active) {
    return;
  }
  // The row rectangles depend on the window size and the scroll position, so the layout is worked
  // out from the current values at each press.
  const PanelLayout p = panel_layout({app.input.window_width, app.input.window_height},
                                     settings_scroll_state(app.settings_tab, app.settings_scroll));
  PerformanceState& perf = app.performance;
  const auto pressed = [&](SettingsRow row) {
    return contains(settings_row_rect(p, row), app.pointer_ui.x, app.pointer_ui.y);
  };
  if (perf.gpu_physics_available && pressed(SettingsRow::GpuPhysicsToggle)) {
    perf.gpu_physics = !perf.gpu_physics;
  }
  if (perf.gpu_fluid_forces_available && pressed(SettingsRow::GpuFluidsToggle)) {
    perf.gpu_fluid_forces = !perf.gpu_fluid_forces;
  }
  if (perf.gpu_rendering_available && pressed(SettingsRow::GpuCirclesToggle)) {
    perf.gpu_rendering = !perf.gpu_rendering;
  }
}

void apply_physics_resolution_change(AppState& app) {
  if (!app.physics_resolution_changed || app.input.left_down) return;
  app.physics_resolution = app.pending_physics_resolution;
  // The bodies' state must reach the particles before the rebuild, which replaces the old
  // rigid-body world and starts from the particles alone.
  must(sync_particles_from_rbd(app.backend, app.rigid_bodies, app.world, app.bounds),
       "Tarvik physics resolution synchronization");
  rebuild_rigid_bodies(app, "Tarvik physics resolution finalize");
  empty_clock(app);
  // Cleared last, so that the next frame does not rebuild again.
  app.physics_resolution_changed = false;
}

void reset_world(AppState& app) {
  clear(app.world);
  rebuild_rigid_bodies(app, "Tarvik reset finalize");
}

void handle_reset_key(AppState& app) {
  if (app.input_locked || app.edit_active || !app.input.key_pressed(Key::R)) return;
  reset_world(app);
}

}  // namespace sorvane
