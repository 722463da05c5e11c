// Field-by-field copies between the application state and the scenario records.
#include "app/scenario_snapshot.h"

#include <algorithm>

#include "app/app_state.h"
#include "app/physics_clock.h"

namespace sorvane {

namespace {

// Translates between the running program and a scenario in both directions. For saving, it copies
// particles, bonds and settings into a ScenarioFile, turning modes and kinds into text, so later
// changes to the World do not reach the record. For loading, it gathers the fields of the
// application state that a scenario is applied to. A setting added to one direction has to be
// added to the other as well, or it will not survive a save and a load. `mode_text` clamps its
// index: with three texts, a value of 7 gives the last one.
template <std::size_t N>
std::string mode_text(const std::array<std::string_view, N>& texts, uint8_t value) {
  return std::string(texts[std::min<std::size_t>(value, N - 1)]);
}

ScenarioParticle scenario_particle(const Particle& p) {
  ScenarioParticle s;
  s.position = {p.position.x, p.position.y};
  s.velocity = {p.velocity.x, p.velocity.y};
  // The kind is written as text, not as the interned id used in memory.
  s.particle = std::string(p.kind);
  s.temperature = p.temperature;
  s.zaltrium_target_temperature = p.zaltrium_target_temperature;
  s.zaltrium_decay_elapsed = p.zaltrium_decay_elapsed;
  s.pressure = p.pressure;
  s.charge = p.charge;
  s.theta = p.theta;
  s.life_genomic_integrity = p.life_genomic_integrity;
  s.life_membrane_integrity = p.life_membrane_integrity;
  s.life_peptide_integrity = p.life_peptide_integrity;
  s.life_energy = p.life_energy;
  s.life_storage = p.life_storage;
  return s;
}

}  // namespace

// Expects particles that are already synchronized with the rigid bodies, as it reads only the
// application state; `start_save_from_frame` does the read-back first.
ScenarioFile scenario_snapshot(const AppState& app, std::string name) {
  ScenarioFile f;
  f.format_version = SCENARIO_FORMAT_VERSION;
  f.name = std::move(name);
  const World& w = app.world;
  f.particles.reserve(w.particles.size());
  // Copied in World order with none skipped, so each particle has the same index in the record as
  // in the World.
  for (const Particle& p : w.particles) f.particles.push_back(scenario_particle(p));
  f.bonds.reserve(w.bonds.size());
  for (const Bond& b : w.bonds) f.bonds.push_back(ScenarioBond{b.first, b.second, b.settle_steps});

  ScenarioSettings& s = f.settings;
  // The mode is an enum here, hence the cast; the border, resolution and aspect modes below are
  // passed as they are.
  s.gravity_mode = mode_text(GRAVITY_MODE_TEXTS, static_cast<uint8_t>(app.gravity_mode));
  // Gravity strength and falloff, the pressure, repulsion and collision strengths and the time
  // scale are read from the World, the other settings from the application state. The World's
  // pause is not recorded, so the pause set by the save dialog stays out of the file.
  s.gravity_strength = w.gravity_strength;
  s.gravity_falloff = w.gravity_falloff;
  s.particle_gravity_enabled = app.particle_gravity_enabled;
  s.ambient_temperature = app.ambient_temperature;
  s.pressure_heating_strength = w.pressure_heating_strength;
  s.material_repulsion_strength = w.material_repulsion_strength;
  s.collision_heat_strength = w.collision_heat_strength;
  s.time_scale = w.time_scale;
  s.canvas_mode = std::string(canvas_mode_text(app.infinite_canvas));
  s.border_mode = mode_text(BORDER_MODE_TEXTS, app.border_mode);
  s.canvas_resolution = mode_text(CANVAS_RESOLUTION_TEXTS, app.canvas_resolution);
  s.canvas_aspect_ratio = mode_text(ASPECT_RATIO_TEXTS, app.canvas_aspect_ratio);
  // The resolution in effect; a pending value from the slider is not saved.
  s.physics_resolution = app.physics_resolution;
  s.bottom_heat_enabled = app.bottom_heat_enabled;
  s.gases_faded = app.gases_faded;
  s.water_faded = app.water_faded;
  s.light_rays_enabled = app.light_rays_enabled;
  s.grid_mode = app.grid_mode;
  s.brush_radius = app.brush_radius;
  // The tool is stored by its display name, the category by its id, so a changed display name
  // changes what is written for the tool.
  s.selected_tool = std::string(app.selected_tool.display_name());
  s.selected_category = std::string(app.selected_category.category_id());
  const PerformanceState& p = app.performance;
  s.performance.lossy = p.lossy;
  s.performance.advanced = p.advanced;
  s.performance.physics_budget_ms = p.physics_budget_ms;
  s.performance.render_detail = p.render_detail;
  s.performance.liquid_fidelity = p.liquid_fidelity;
  s.performance.particle_outlines = p.particle_outlines;
  s.performance.lightning_detail = p.lightning_detail;
  // The three GPU switches are saved as they are set; whether this machine offers each feature is
  // not recorded.
  s.performance.gpu_rendering = p.gpu_rendering;
  s.performance.gpu_physics = p.gpu_physics;
  s.performance.gpu_fluid_forces = p.gpu_fluid_forces;
  s.sfx_volume = app.sfx_volume;
  return f;
}

// The initializers are matched by position, so their order must follow the members of
// ScenarioApplyTargets; two neighbours of the same type could be swapped and still compile. The
// pending resolution and its changed flag go along with the resolution in effect, and
// `physics_step_length` is passed as a function so that the step can be worked out for a
// resolution known only on loading.
ScenarioApplyTargets scenario_apply_targets(AppState& app) {
  // A reference, not a copy, so that the fields named below are those of the live state.
  PerformanceState& p = app.performance;
  return ScenarioApplyTargets{app.world,
                              app.gravity_mode,
                              app.infinite_canvas,
                              app.border_mode,
                              app.canvas_resolution,
                              app.canvas_aspect_ratio,
                              app.bounds,
                              app.particle_gravity_enabled,
                              app.ambient_temperature,
                              app.pressure_heating_strength,
                              app.material_repulsion_strength,
                              app.collision_heat_strength,
                              app.bottom_heat_enabled,
                              app.gases_faded,
                              app.water_faded,
                              app.light_rays_enabled,
                              app.grid_mode,
                              app.brush_radius,
                              app.physics_resolution,
                              app.pending_physics_resolution,
                              app.physics_resolution_changed,
                              app.selected_category,
                              app.selected_tool,
                              p.lossy,
                              p.advanced,
                              p.physics_budget_ms,
                              p.render_detail,
                              p.liquid_fidelity,
                              p.particle_outlines,
                              p.lightning_detail,
                              p.gpu_rendering,
                              p.gpu_physics,
                              p.gpu_fluid_forces,
                              p.gpu_physics_available,
                              app.sfx_volume,
                              app.rigid_bodies,
                              &physics_step_length};
}

}  // namespace sorvane
