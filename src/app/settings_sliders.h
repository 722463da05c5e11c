// The settings panel's sliders, the fast preset and the five switches next to them (the
// three lossy-physics switches of PHYSICS and the two drawing switches of PERF), and the
// settings' way into the World every frame.
//
// Data flow, each frame on the main thread, in this order: `capture_flag_sliders` before
// the panel clicks; after them `drag_flag_sliders`, `update_indexed_slider`,
// `handle_physics_buttons`; then copy_settings_into_world (app_setup.h) carries the values
// into the World. A slider is caught only by the press on its row and then follows the
// pointer's x alone until the button is released.
#pragma once

#include <cstdint>

#include "app/app_state.h"

namespace sorvane {

// Every setting a slider drives.
enum class SliderSetting : uint8_t {
  GravityStrength,
  GravityFalloff,
  PressureHeating,
  AmbientTemperature,
  MaterialRepulsion,
  CollisionHeat,
  PhysicsResolution,  // the pending value, applied on release
  PhysicsBudget,
  RenderDetail,
  LiquidFidelity,
  BondIterations,
  GravityOpeningAngle,
  PhaseChecks,
  MaxSubsteps,
  GpuMinParticles,
  MinRenderRadius,
};

// The PERF and ADVANCED slider of row index 0..9.
SliderSetting indexed_slider_setting(uint8_t row);

// clamp((px - x0) / (x1 - x0), 0, 1).
float slider_fraction(float px, float x0, float x1);

// Writes the setting at drag fraction t. Integer settings round half away from zero and
// saturate into their field; a new physics resolution is only made pending and marked
// changed when it differs from the pending one.
void write_slider_setting(AppState& app, SliderSetting setting, float t);

void capture_flag_sliders(AppState& app);
void drag_flag_sliders(AppState& app);
void update_indexed_slider(AppState& app);
void handle_physics_buttons(AppState& app);

}  // namespace sorvane
