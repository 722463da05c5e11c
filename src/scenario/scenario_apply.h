// Loading a scenario into the live state: every check first, then every change.
//
// The frame loop builds `ScenarioApplyTargets` (references into its own state) for each
// load and hands it with the read `ScenarioFile` to `apply_scenario`. The checking phase
// builds the new particle and bond tables aside and touches nothing else; only when every
// check has passed does the applying phase move them into the World, set the settings
// (clamped to their ranges), rebuild the bounds, apply the border and build a new
// rigid-body world, whose device state the caller then finalizes.
#pragma once

#include <cstdint>
#include <string>

#include "base/result.h"
#include "batched_world.h"
#include "particle_data/tool_palette.h"
#include "scenario/scenario_records.h"
#include "simulation/performance_settings.h"
#include "simulation/world.h"
#include "simulation/world_bounds.h"

namespace sorvane {

// Most particles a world holds; a scenario with more is refused.
inline constexpr std::size_t MAX_PARTICLES = 100000;

struct ScenarioApplyTargets {
  World& world;
  GravityMode& gravity_mode;
  bool& infinite_canvas;
  uint8_t& border_mode;
  uint8_t& canvas_resolution;
  uint8_t& canvas_aspect_ratio;
  WorldBounds& bounds;
  bool& particle_gravity_enabled;
  float& ambient_temperature;
  float& pressure_heating_strength;
  float& material_repulsion_strength;
  float& collision_heat_strength;
  bool& bottom_heat_enabled;
  bool& gases_faded;
  bool& water_faded;
  bool& light_rays_enabled;
  bool& grid_mode;
  float& brush_radius;
  uint8_t& physics_resolution;
  uint8_t& pending_physics_resolution;
  bool& physics_resolution_changed;
  ToolCategory& selected_category;
  Tool& selected_tool;
  LossyPhysicsSettings& lossy;
  AdvancedPerformanceSettings& advanced;
  float& physics_budget_ms;
  uint8_t& render_detail;
  uint8_t& liquid_fidelity;
  bool& particle_outlines;
  bool& lightning_detail;
  bool& gpu_rendering;
  bool& gpu_physics;
  bool& gpu_fluid_forces;
  const bool& gpu_physics_available;
  float& sfx_volume;
  tarvik::BatchedWorld& rigid_bodies;
  // The physics step of a resolution index, for the new rigid-body world.
  float (*step_length)(uint8_t physics_resolution);
};

// Validates the whole scenario, then applies it. On failure nothing the targets refer to
// has changed and the error carries the first failed check's message.
Status apply_scenario(ScenarioFile scenario, const ScenarioApplyTargets& targets);

}  // namespace sorvane
