// Slider rows and buttons are found in the same row table the panel is drawn from, so a
// control takes the pointer exactly where it shows.
#include "app/settings_sliders.h"

#include <array>
#include <cmath>

#include "app/performance_preset.h"
#include "app/settings_panel_input.h"
#include "base/numbers.h"
#include "ui/settings_rows.h"

namespace sorvane {
namespace {

// Maps the pointer's position along a slider to a setting's value, and flips the switches beside
// the sliders. Two ways of holding a slider exist side by side: one flag per slider for the
// GENERAL and PHYSICS rows, and one shared row index for PERF and ADVANCED. Both end in
// write_slider_setting, which turns a fraction from 0 to 1 into the setting's own range. The press
// decides what is held, and later frames keep writing from the pointer's x until the button is
// released or the tab no longer fits.
struct FlagSliderRow {
  FlagSlider slider;
  SettingsRow row;
  SliderSetting setting;
};

// Ties each held flag to the row that catches it and the setting it writes. PhysicsResolution also
// appears in the indexed table below, so two sliders drive the same pending value.
constexpr std::array<FlagSliderRow, FLAG_SLIDER_COUNT> FLAG_SLIDERS = {{
    {FlagSlider::GravityStrength, SettingsRow::GravityStrengthSlider, SliderSetting::GravityStrength},
    {FlagSlider::GravityFalloff, SettingsRow::GravityFalloffSlider, SliderSetting::GravityFalloff},
    {FlagSlider::PressureHeating, SettingsRow::PressureHeatingSlider, SliderSetting::PressureHeating},
    {FlagSlider::AmbientTemperature, SettingsRow::AmbientAirSlider, SliderSetting::AmbientTemperature},
    {FlagSlider::MaterialRepulsion, SettingsRow::MaterialRepulsionSlider,
     SliderSetting::MaterialRepulsion},
    {FlagSlider::CollisionHeat, SettingsRow::CollisionHeatSlider, SliderSetting::CollisionHeat},
    {FlagSlider::PhysicsResolution, SettingsRow::PhysicsResolutionSlider,
     SliderSetting::PhysicsResolution},
}};

// The position is the row index: rows 0 to 3 belong to PERF and 4 to 9 to ADVANCED. Reordering
// entries changes which setting a row drives, and the tab limits in update_indexed_slider must
// match.
constexpr std::array<SliderSetting, 10> INDEXED_SLIDERS = {
    SliderSetting::PhysicsResolution, SliderSetting::PhysicsBudget,
    SliderSetting::RenderDetail,      SliderSetting::LiquidFidelity,
    SliderSetting::BondIterations,    SliderSetting::GravityOpeningAngle,
    SliderSetting::PhaseChecks,       SliderSetting::MaxSubsteps,
    SliderSetting::GpuMinParticles,   SliderSetting::MinRenderRadius};

// One past the last row index, meaning that no slider is held.
constexpr uint8_t NO_SLIDER = 10;

uint8_t rounded_u8(float v) { return saturating_cast<uint8_t>(std::round(v)); }

bool blocked(const AppState& app) { return app.input_locked || app.edit_active; }

bool pointer_in(const AppState& app, const PanelRect& r) {
  return contains(r, app.pointer_ui.x, app.pointer_ui.y);
}

// A button or toggle under the PHYSICS sliders counts only while it is drawn whole with
// the note below it.
bool lower_physics_row_counts(const AppState& app, const PanelLayout& p, SettingsRow row) {
  const PanelRect r = settings_row_rect(p, row);
  // The 18 units below the row are room for its note; a row whose note would run past the panel
  // body does not react.
  return r.y0 >= p.top + PANEL_HEADER && r.y1 + 18.0f <= p.top + PANEL_BODY_END &&
         pointer_in(app, r);
}

// The changed flag is raised only when the value differs, so holding the slider still does not
// raise it again each frame. Going back to the earlier value counts as another change and does not
// lower it.
void set_pending_resolution(AppState& app, uint8_t r) {
  if (r == app.pending_physics_resolution) return;
  app.pending_physics_resolution = r;
  app.physics_resolution_changed = true;
}

}  // namespace

SliderSetting indexed_slider_setting(uint8_t row) {
  // An index of 10 or more, NO_SLIDER included, reads the last entry, so callers must rule out
  // "none held" themselves.
  return INDEXED_SLIDERS[std::min<uint8_t>(row, NO_SLIDER - 1)];
}

// Needs x0 and x1 to differ. With a track from 100 to 300, px 150 gives 50 / 200 = 0.25, and px
// 350 is held at 1.
float slider_fraction(float px, float x0, float x1) {
  return clamp_keep_nan((px - x0) / (x1 - x0), 0.0f, 1.0f);
}

void write_slider_setting(AppState& app, SliderSetting setting, float t) {
  PerformanceState& perf = app.performance;
  switch (setting) {
    case SliderSetting::GravityStrength:
      app.world.gravity_strength = 5.0f * t;
      break;
    case SliderSetting::GravityFalloff:
      app.world.gravity_falloff = 0.5f + 2.5f * t;
      break;
    case SliderSetting::PressureHeating:
      app.pressure_heating_strength = 10.0f * t;
      break;
    case SliderSetting::AmbientTemperature:
      // Runs from -277 at t = 0 to 200 at t = 1; the middle gives -38.5.
      app.ambient_temperature = 477.0f * t - 277.0f;
      break;
    case SliderSetting::MaterialRepulsion:
      app.material_repulsion_strength = 2.0f * t;
      break;
    case SliderSetting::CollisionHeat:
      app.collision_heat_strength = 10.0f * t;
      break;
    case SliderSetting::PhysicsResolution:
      // Six steps, 0 to 5; t = 0.5 gives 2.5, which rounds to 3.
      set_pending_resolution(app, rounded_u8(5.0f * t));
      break;
    case SliderSetting::PhysicsBudget:
      // Whole milliseconds from 4 to 32, though the field is a float.
      perf.physics_budget_ms = std::round(4.0f + 28.0f * t);
      break;
    case SliderSetting::RenderDetail:
      perf.render_detail = rounded_u8(2.0f * t);
      break;
    case SliderSetting::LiquidFidelity:
      perf.liquid_fidelity = rounded_u8(5.0f * t);
      break;
    case SliderSetting::BondIterations:
      perf.advanced.bond_iterations = rounded_u8(2.0f + 10.0f * t);
      break;
    case SliderSetting::GravityOpeningAngle:
      perf.advanced.gravity_opening_angle = 0.35f + 0.65f * t;
      break;
    case SliderSetting::PhaseChecks:
      perf.advanced.phase_checks_per_second = rounded_u8(5.0f + 55.0f * t);
      break;
    case SliderSetting::MaxSubsteps:
      perf.advanced.max_substeps = rounded_u8(1.0f + 7.0f * t);
      break;
    case SliderSetting::GpuMinParticles:
      // Steps of 512 from 512 to 8192. The multiplier is rounded first, so t = 0.5 gives 8.5, then
      // 9, then 4608.
      perf.advanced.gpu_min_particles =
          512u * saturating_cast<uint64_t>(std::round(1.0f + 15.0f * t));
      break;
    case SliderSetting::MinRenderRadius:
      perf.advanced.min_render_radius = 1.5f * t;
      break;
  }
}

// Has to run before the panel clicks. A press that closes an open list still finds it open here
// and catches nothing; run afterwards, the same press could grab the slider lying under the list.
void capture_flag_sliders(AppState& app) {
  SettingsUiState& ui = app.settings_ui;
  const bool general = app.settings_open && app.settings_tab == SettingsTab::General &&
                       !ui.border_list_open && !ui.resolution_list_open &&
                       !ui.aspect_list_open;
  const bool physics = app.settings_open && app.settings_tab == SettingsTab::Physics &&
                       !ui.gravity_list_open;
  const bool possible = (general || physics) && !blocked(app);
  if (possible && app.input.left_down && app.input.left_pressed) {
    const PanelLayout p = current_panel_layout(app);
    for (const FlagSliderRow& s : FLAG_SLIDERS) {
      const bool on_general_row = s.slider == FlagSlider::PhysicsResolution;
      // A press sets every flag anew, so an earlier catch cannot survive it. The equality lets the
      // resolution row match only on GENERAL and the other six only on PHYSICS, which stops hits
      // on rows of the tab not shown.
      ui.dragging[static_cast<std::size_t>(s.slider)] =
          on_general_row == general && pointer_in(app, settings_row_rect(p, s.row));
    }
    return;
  }
  if (possible && app.input.left_down) return;  // held: the catch stays as it is
  // Reached on release, and also while the button is still down if the panel closes, the tab
  // changes, a list opens or input is locked.
  ui.dragging.fill(false);
}

void drag_flag_sliders(AppState& app) {
  const PanelLayout p = current_panel_layout(app);
  // One fraction serves all the flag sliders, because their tracks share the same left and right
  // insets.
  const float t = slider_fraction(app.pointer_ui.x, p.left + PANEL_INSET, p.right - PANEL_INSET);
  for (const FlagSliderRow& s : FLAG_SLIDERS) {
    if (app.settings_ui.dragging_slider(s.slider)) write_slider_setting(app, s.setting, t);
  }
  World& w = app.world;
  // Copied every frame, even with nothing held, so values set elsewhere in the application state
  // reach the World too. Gravity strength and falloff need no copy, since their sliders write the
  // World directly.
  w.pressure_heating_strength = app.pressure_heating_strength;
  w.material_repulsion_strength = app.material_repulsion_strength;
  w.collision_heat_strength = app.collision_heat_strength;
}

void update_indexed_slider(AppState& app) {
  PerformanceState& perf = app.performance;
  const bool perf_tab = app.settings_tab == SettingsTab::Perf;
  const bool advanced_tab = app.settings_tab == SettingsTab::Advanced;
  if (!app.input.left_down || !app.settings_open || !(perf_tab || advanced_tab)) {
    // Release, closing the panel or leaving both tabs drops the catch, so a later hold without a
    // new press moves nothing.
    perf.active_perf_slider = NO_SLIDER;
    return;
  }
  const PanelLayout p = current_panel_layout(app);
  if (app.input.left_pressed && perf_tab) {
    perf.active_perf_slider = NO_SLIDER;
    for (uint8_t row = 0; row < 4; ++row) {
      if (pointer_in(app, settings_slider_row_rect(p, row))) {
        perf.active_perf_slider = row;
        break;
      }
    }
    if (pointer_in(app, settings_row_rect(p, SettingsRow::ParticleOutlinesToggle))) {
      perf.particle_outlines = !perf.particle_outlines;
    }
    if (pointer_in(app, settings_row_rect(p, SettingsRow::LightningBranchesToggle))) {
      perf.lightning_detail = !perf.lightning_detail;
    }
  } else if (app.input.left_pressed && advanced_tab) {
    perf.active_perf_slider = NO_SLIDER;
    for (uint8_t row = 4; row < 10; ++row) {
      const PanelRect r = settings_slider_row_rect(p, row);
      // Only a row drawn whole, its label and help included, can be caught.
      const bool visible = p.top + PANEL_HEADER <= r.y0 - 20.0f &&
                           r.y1 + 14.0f <= p.top + PANEL_BODY_END;
      if (visible && pointer_in(app, r)) {
        perf.active_perf_slider = row;
        break;
      }
    }
  }
  const uint8_t row = perf.active_perf_slider;
  // A row caught on one tab must not write while the other shows: row 2 held when ADVANCED opens
  // is ignored, as is NO_SLIDER on either tab.
  const bool on_this_tab = perf_tab ? row < 4 : (row >= 4 && row < NO_SLIDER);
  if (!on_this_tab) return;
  const PanelRect r = settings_slider_row_rect(p, row);
  write_slider_setting(app, indexed_slider_setting(row), slider_fraction(app.pointer_ui.x, r.x0, r.x1));
}

void handle_physics_buttons(AppState& app) {
  if (!app.input.left_pressed || !app.settings_open || app.settings_tab != SettingsTab::Physics ||
      app.settings_ui.gravity_list_open || blocked(app)) {
    return;
  }
  const PanelLayout p = current_panel_layout(app);
  if (lower_physics_row_counts(app, p, SettingsRow::FastPresetButton)) {
    apply_fast_performance_preset(app.performance);
    // The preset's resolution goes through the pending value, as a slider's would, so it is marked
    // changed only when it differs.
    set_pending_resolution(app, FAST_PRESET_PHYSICS_RESOLUTION);
    return;
  }
  LossyPhysicsSettings& lossy = app.performance.lossy;
  if (lower_physics_row_counts(app, p, SettingsRow::FastContactToggle)) {
    lossy.fast_contacts = !lossy.fast_contacts;
  }
  if (lower_physics_row_counts(app, p, SettingsRow::CoarseLocalToggle)) {
    lossy.coarse_thermal = !lossy.coarse_thermal;
  }
  if (lower_physics_row_counts(app, p, SettingsRow::CoarseChargingToggle)) {
    lossy.coarse_charge = !lossy.coarse_charge;
  }
}

}  // namespace sorvane
