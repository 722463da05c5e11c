// The settings panel's contents: the dim overlay, the panel, the rows of the selected tab
// with the live values, the frame, and any open option list, appended to a draw list in
// design units. It shows the settings and changes none of them; the frame loop handles
// the clicks and drags with the rectangles of layout.h and settings_rows.h.
#pragma once

#include <cstdint>
#include <string_view>

#include "simulation/performance_settings.h"
#include "ui/draw_list.h"
#include "ui/layout.h"

namespace sorvane {

// Everything the panel shows, read from the live settings each frame.
struct SettingsPanelView {
  SettingsTab tab = SettingsTab::General;
  // GENERAL
  uint8_t border_mode = 0;
  bool border_list_open = false;
  bool infinite_canvas = false;
  bool bottom_heat_enabled = false;
  uint8_t physics_resolution = 3;  // the pending value, as the sliders show it
  bool light_rays_enabled = false;
  uint8_t canvas_resolution = 1;
  bool resolution_list_open = false;
  uint8_t canvas_aspect_ratio = 0;
  bool aspect_list_open = false;
  // PHYSICS
  GravityMode gravity_mode = GravityMode::negative;
  bool gravity_list_open = false;
  float gravity_strength = 1.0f;
  bool particle_gravity_enabled = false;
  float gravity_falloff = 2.0f;
  float pressure_heating_strength = 1.0f;
  float ambient_temperature = 20.0f;
  float material_repulsion_strength = 1.0f;
  float collision_heat_strength = 1.0f;
  LossyPhysicsSettings lossy;
  // PERF and ADVANCED
  float physics_budget_ms = 12.0f;
  uint8_t render_detail = 1;
  uint8_t liquid_fidelity = 5;
  bool particle_outlines = true;
  bool lightning_detail = true;
  AdvancedPerformanceSettings advanced;
  // GPU
  std::string_view status;
  bool gpu_physics = false;
  bool gpu_fluid_forces = false;
  bool gpu_rendering = false;
  bool gpu_physics_available = false;
};

// Display names by value; an index past the table gives "".
std::string_view gravity_mode_name(uint8_t mode);
std::string_view border_mode_name(uint8_t mode);
std::string_view canvas_resolution_name(uint8_t resolution);
std::string_view aspect_ratio_name(uint8_t aspect);
std::string_view render_detail_name(uint8_t detail);

// Draws the panel for `view.tab` at `scroll` (already max(live, 0)) on a window of
// `screen` logical pixels; publishes the tab's content height as the current scroll
// state's, as the rectangle functions read it.
void draw_settings_panel(DrawList& list, LogicalScreen screen, float scroll,
                         const SettingsPanelView& view, const TextMeasure& measure);

}  // namespace sorvane
