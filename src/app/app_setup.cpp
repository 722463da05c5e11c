// Windowless start-up steps.
#include "app/app_setup.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>

#include "app/gpu_startup.h"
#include "app/rigid_body_edits.h"
#include "rigid_bodies/body_updates.h"
#include "rigid_bodies/particle_bodies.h"
#include "ui/lightning.h"

namespace sorvane {

namespace {

void print_error_line(const std::string& line) { std::fputs((line + "\n").c_str(), stderr); }

}  // namespace

void choose_initial_tool(AppState& app) {
  for (const ToolCategory& category : palette_categories()) {
    std::vector<Tool> tools = tools_in_category(category);
    if (tools.empty()) continue;
    app.selected_category = category;
    app.selected_tool = tools.front();
    return;
  }
  app.selected_category = ToolCategory{};
  app.selected_tool = Tool{};
}

void copy_settings_into_world(AppState& app) {
  World& w = app.world;
  w.pressure_heating_strength = app.pressure_heating_strength;
  w.material_repulsion_strength = app.material_repulsion_strength;
  w.collision_heat_strength = app.collision_heat_strength;
  w.advanced = clamp_advanced_performance(app.performance.advanced);
  const LossyPhysicsSettings& lossy = app.performance.lossy;
  // A new contact solver mode reaches the rigid bodies with their next synchronisation.
  if (lossy.fast_contacts != w.lossy.fast_contacts && !app.rigid_bodies.env_sim_params.empty()) {
    set_rbd_contact_parameters(app.rigid_bodies, current_step_length(app), lossy.fast_contacts);
  }
  // Local forces held under the coarse mode are stale under the other one.
  if (lossy.coarse_thermal != w.lossy.coarse_thermal) w.thermal_cache.clear();
  w.lossy = lossy;
  w.gpu_fluid_forces = app.performance.gpu_fluid_forces;
  w.liquid_fidelity = std::min<uint8_t>(app.performance.liquid_fidelity, 5);
}

void build_start_world(AppState& app) {
  app.world = make_world();
  // Bolts grow their side branches with the drawing side's generator.
  app.world.bolt_brancher = &push_lightning_bolt;
  copy_settings_into_world(app);
}

void start_rigid_bodies(AppState& app) {
  app.rigid_bodies = build_rbd_state(app.world, app.bounds, current_step_length(app));
  // On the GPU the first sync and step prove the device: a failure, or a validation error
  // the device reports meanwhile, moves the rigid bodies to the CPU for the run.
  const RigidBodyErrorScope scope = open_rigid_body_error_scope(app);
  Status first = finalize_rbd_changes(app.backend, app.rigid_bodies);
  if (first.ok()) first = step_particle_bodies(app.rbd_kernels, app.backend, app.rigid_bodies);
  const std::optional<std::string> captured = close_rigid_body_error_scope(scope);
  if (first.ok() && !captured) return;
  print_error_line(fmt::format("Tarvik GPU initialization failed: {}, {}; using CPU",
                               first.ok() ? std::string("Ok(())") : fmt::format("Err({})", first.error()),
                               captured ? fmt::format("Some({})", *captured) : std::string("None")));
  set_rigid_body_gpu(app, nullptr);
  app.performance.gpu_physics = false;
  app.performance.gpu_physics_available = false;
  app.performance.status = "Tarvik GPU unavailable; CPU fallback";
  app.rigid_bodies = build_rbd_state(app.world, app.bounds, current_step_length(app));
  app.rbd_kernels = tarvik::BatchedPipeline{};
  must(finalize_rbd_changes(app.backend, app.rigid_bodies), "CPU fallback initialization");
}

void reset_clock_values(AppState& app) {
  app.brush_radius = 3.5f;
  app.physics_accumulator = 0.0f;
  app.phase_accumulator = 1.0f / 30.0f;
  app.last_substep_cost = 0.0f;
  app.readback_cache = ReadbackStaging{};
}

}  // namespace sorvane
