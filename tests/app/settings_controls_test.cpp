// The settings panel driven as the frame loop drives it, over a windowless application state
// on the CPU back end: tabs and lists, the four world changes with the bounds each one reads
// back with, sliders (ends, rounding, capture, the resolution applied once per release), the
// fast preset and lossy switches with their way into the World, the GPU switches and R.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>

#include "app/app_setup.h"
#include "app/gpu_physics_switch.h"
#include "app/pointer_tool.h"
#include "app/rigid_body_switches.h"
#include "app/settings_panel_input.h"
#include "app/settings_sliders.h"
#include "rigid_bodies/body_readback.h"

namespace sorvane {
namespace {

// A 1000 x 800 window: scale 1, the panel at (260, 100) .. (740, 700), tracks from 288 to 712.
constexpr float L = 260.0f;
constexpr float T = 100.0f;
constexpr float X0 = L + 28.0f;
constexpr float TRACK = 424.0f;

// An application with no window that runs the panel's input one frame at a time. Tests set the tab
// and scroll directly, then send presses, drags and releases in window coordinates.
struct PanelApp {
  AppState app;

  PanelApp() {
    choose_initial_tool(app);
    build_start_world(app);
    start_rigid_bodies(app);
    reset_clock_values(app);
    app.input.window_width = 1000.0f;
    app.input.window_height = 800.0f;
    app.settings_open = true;
  }

  // One frame's settings input, in the frame loop's order.
  void frame(float x, float y, bool down, bool pressed) {
    app.input.mouse_x = x;
    app.input.mouse_y = y;
    app.input.left_down = down;
    app.input.left_pressed = pressed;
    app.mouse = app.pointer_ui = {x, y};
    // Cleared at the start of the frame, so a test that reads it afterwards sees what this frame's
    // click did.
    app.ui_click_consumed = false;
    publish_settings_scroll(app);
    update_settings_scrollbar(app);
    capture_flag_sliders(app);
    // The click handler runs first, as the argument, and returns the world change to make. The
    // change is then carried out in the same frame.
    apply_settings_world_change(app, handle_settings_click(app));
    drag_flag_sliders(app);
    update_indexed_slider(app);
    handle_physics_buttons(app);
    handle_gpu_switches(app);
    copy_settings_into_world(app);
    apply_gpu_physics_switch(app);
    // Comes after the sliders and buttons that can alter the pending resolution, so a release
    // takes effect in its own frame.
    apply_physics_resolution_change(app);
    handle_reset_key(app);
    // Key presses count for one frame only. Without this, an R set by a test would reset the world
    // again on the next frame.
    app.input.keys_pressed.fill(false);
  }
  // A press is down and newly pressed, a drag is only down, and a release is neither. Sliders are
  // caught on the press and then follow the drag.
  void press(float x, float y) { frame(x, y, true, true); }
  void drag(float x, float y) { frame(x, y, true, false); }
  void release(float x, float y) { frame(x, y, false, false); }
  void click(float x, float y) {
    press(x, y);
    release(x, y);
  }
  // The middle of a row given panel-relative, at track fraction t.
  float row_y(float top, float height = 28.0f) const {
    // Rows are measured from the panel's top before scrolling. Row 498 at scroll 0 has its middle
    // at 100 + 498 + 14 = 612.
    return T - app.settings_scroll + top + height / 2.0f;
  }
  // Fraction 0.5 gives 288 + 212 = 500, the middle of the track.
  static float at(float t) { return X0 + t * TRACK; }
};

TEST(SettingsSliders, EndsAndRounding) {
  using Read = std::function<double(const AppState&)>;
  struct Case {
    SliderSetting setting;
    float t;
    Read read;
    double expected;
  };
  // Every reader returns a double, so that settings of different types fit one table and one
  // comparison.
  const Read strength = [](const AppState& a) { return a.world.gravity_strength; };
  const Read falloff = [](const AppState& a) { return a.world.gravity_falloff; };
  const Read ambient = [](const AppState& a) { return a.ambient_temperature; };
  const Read budget = [](const AppState& a) { return a.performance.physics_budget_ms; };
  const Read detail = [](const AppState& a) { return a.performance.render_detail; };
  const Read fidelity = [](const AppState& a) { return a.performance.liquid_fidelity; };
  const Read bonds = [](const AppState& a) { return a.performance.advanced.bond_iterations; };
  const Read angle = [](const AppState& a) { return a.performance.advanced.gravity_opening_angle; };
  const Read phase = [](const AppState& a) {
    return a.performance.advanced.phase_checks_per_second;
  };
  const Read steps = [](const AppState& a) { return a.performance.advanced.max_substeps; };
  const Read gpu_min = [](const AppState& a) {
    return static_cast<double>(a.performance.advanced.gpu_min_particles);
  };
  const Read radius = [](const AppState& a) { return a.performance.advanced.min_render_radius; };
  // The resolution slider writes the pending value, not the active one. The rebuild belongs to a
  // later step.
  const Read pending = [](const AppState& a) { return a.pending_physics_resolution; };
  // Whole-number settings round halves up: bond iterations at 0.25 are 2 + 2.5 = 4.5, giving 5,
  // and phase checks at 0.5 are 5 + 27.5 = 32.5, giving 33.
  const Case cases[] = {
      {SliderSetting::GravityStrength, 0.0f, strength, 0.0},
      {SliderSetting::GravityStrength, 1.0f, strength, 5.0},
      {SliderSetting::GravityFalloff, 0.0f, falloff, 0.5},
      {SliderSetting::GravityFalloff, 1.0f, falloff, 3.0},
      {SliderSetting::AmbientTemperature, 0.0f, ambient, -277.0},
      {SliderSetting::AmbientTemperature, 1.0f, ambient, 200.0},
      {SliderSetting::PhysicsBudget, 0.0f, budget, 4.0},
      {SliderSetting::PhysicsBudget, 1.0f, budget, 32.0},
      {SliderSetting::PhysicsBudget, 0.125f, budget, 8.0},  // 7.5 rounds away from zero
      {SliderSetting::PhysicsBudget, 0.0625f, budget, 6.0},
      {SliderSetting::RenderDetail, 0.25f, detail, 1.0},
      {SliderSetting::RenderDetail, 1.0f, detail, 2.0},
      {SliderSetting::LiquidFidelity, 0.5f, fidelity, 3.0},
      {SliderSetting::BondIterations, 0.0f, bonds, 2.0},
      {SliderSetting::BondIterations, 0.25f, bonds, 5.0},
      {SliderSetting::BondIterations, 1.0f, bonds, 12.0},
      {SliderSetting::GravityOpeningAngle, 1.0f, angle, 1.0},
      {SliderSetting::PhaseChecks, 0.0f, phase, 5.0},
      {SliderSetting::PhaseChecks, 0.5f, phase, 33.0},
      {SliderSetting::PhaseChecks, 1.0f, phase, 60.0},
      {SliderSetting::MaxSubsteps, 0.0f, steps, 1.0},
      {SliderSetting::MaxSubsteps, 0.5f, steps, 5.0},
      {SliderSetting::MaxSubsteps, 1.0f, steps, 8.0},
      {SliderSetting::GpuMinParticles, 0.0f, gpu_min, 512.0},
      {SliderSetting::GpuMinParticles, 0.5f, gpu_min, 4608.0},  // 8.5 -> 9 steps of 512
      {SliderSetting::GpuMinParticles, 1.0f, gpu_min, 8192.0},
      {SliderSetting::MinRenderRadius, 1.0f, radius, 1.5},
      {SliderSetting::PhysicsResolution, 0.5f, pending, 3.0},
      {SliderSetting::PhysicsResolution, 1.0f, pending, 5.0},
  };
  for (const Case& c : cases) {
    // A new state for every case, so no value written by an earlier row can make a later one pass.
    AppState app;
    write_slider_setting(app, c.setting, c.t);
    EXPECT_NEAR(c.read(app), c.expected, 1e-5) << int(c.setting) << " at " << c.t;
  }
  // 100 and 900 lie outside the track from 288 to 712 and are held at its ends.
  EXPECT_EQ(slider_fraction(100.0f, X0, X0 + TRACK), 0.0f);
  EXPECT_EQ(slider_fraction(900.0f, X0, X0 + TRACK), 1.0f);
}

TEST(SettingsSliders, OnlyThePressOnARowCatchesItAndTheCatchFollowsXAnywhere) {
  PanelApp p;
  p.app.settings_tab = SettingsTab::Physics;
  const float ambient_y = p.row_y(498.0f);
  p.press(PanelApp::at(0.5f), ambient_y);
  // The range from -277 to 200 is 477 wide, so the middle is -38.5.
  EXPECT_FLOAT_EQ(p.app.ambient_temperature, 477.0f * 0.5f - 277.0f);
  p.drag(100.0f, 20.0f);  // far left, above the panel
  EXPECT_FLOAT_EQ(p.app.ambient_temperature, -277.0f);
  // Far right and below the panel: the caught slider still follows x and stops at its upper end.
  p.drag(990.0f, 790.0f);
  EXPECT_FLOAT_EQ(p.app.ambient_temperature, 200.0f);
  p.release(990.0f, 790.0f);
  // A setting that no slider touched here must match in the World too, which shows that the frame
  // copies the settings across.
  EXPECT_FLOAT_EQ(p.app.world.pressure_heating_strength, p.app.pressure_heating_strength);

  // A press between rows catches nothing, even when the pointer then moves onto a row.
  p.press(PanelApp::at(0.5f), p.row_y(470.0f, 0.0f));
  p.drag(PanelApp::at(0.1f), ambient_y);
  EXPECT_FLOAT_EQ(p.app.ambient_temperature, 200.0f);
  p.release(PanelApp::at(0.1f), ambient_y);
}

TEST(SettingsSliders, AdvancedRowsAreCaughtOnlyWhileDrawnWhole) {
  PanelApp p;
  p.app.settings_tab = SettingsTab::Advanced;
  p.app.settings_scroll = 33.0f;  // row 4's 20 units above it would reach into the header
  // The space above the row starts at 148 - 20 = 128. Scrolled by 33 it lies at 95, and by 32 at
  // 96, where the header ends, so only the second press catches the slider.
  p.press(PanelApp::at(1.0f), p.row_y(148.0f));
  EXPECT_EQ(p.app.performance.advanced.bond_iterations, 8);
  p.release(0.0f, 0.0f);
  p.app.settings_scroll = 32.0f;
  p.press(PanelApp::at(1.0f), p.row_y(148.0f));
  EXPECT_EQ(p.app.performance.advanced.bond_iterations, 12);
  p.release(0.0f, 0.0f);
  EXPECT_EQ(p.app.performance.active_perf_slider, 10);
}

// The rigid-body world is rebuilt exactly when a marker placed in it is gone.
bool rebuilt_since_marked(const AppState& app) { return app.rigid_bodies.substeps != 99; }

TEST(SettingsSliders, PhysicsResolutionRebuildsOncePerRelease) {
  PanelApp p;
  paint_frame(p.app, "sand", {0.0f, 0.0f});
  const std::size_t painted = p.app.world.particles.size();
  ASSERT_GT(painted, 0u);
  // 99 is only a marker. A rebuild replaces it, so it has to be set again before each check that
  // looks for another rebuild.
  p.app.rigid_bodies.substeps = 99;
  const float y = p.row_y(322.0f);
  p.press(PanelApp::at(0.8f), y);  // 4
  p.drag(PanelApp::at(0.6f), y);   // back to 3 before the release
  EXPECT_EQ(p.app.pending_physics_resolution, 3);
  // The change is flagged although the value is back where it began, so the release below still
  // rebuilds.
  EXPECT_TRUE(p.app.physics_resolution_changed);
  EXPECT_FALSE(rebuilt_since_marked(p.app)) << "nothing is rebuilt while the button is held";
  // Given a value so that the reset to 0 on the rebuild can be seen.
  p.app.physics_accumulator = 0.05f;
  p.release(PanelApp::at(0.6f), y);
  EXPECT_TRUE(rebuilt_since_marked(p.app));
  EXPECT_FALSE(p.app.physics_resolution_changed);
  EXPECT_EQ(p.app.physics_accumulator, 0.0f);
  EXPECT_EQ(live_body_count(p.app.rigid_bodies), painted + 4);

  p.app.rigid_bodies.substeps = 99;
  p.release(PanelApp::at(0.6f), y);
  EXPECT_FALSE(rebuilt_since_marked(p.app)) << "one release, one rebuild";

  // The PERF slider drives the same pending value; its step reaches the rigid bodies.
  p.app.settings_tab = SettingsTab::Perf;
  p.press(PanelApp::at(0.0f), p.row_y(116.0f));
  p.release(PanelApp::at(0.0f), p.row_y(116.0f));
  EXPECT_EQ(p.app.physics_resolution, 0);
  // Resolution 0 has the longest step, 1/30 s, and the rebuilt rigid bodies must be using it.
  EXPECT_FLOAT_EQ(p.app.rigid_bodies.env_sim_params[0].dt, 1.0f / 30.0f);
}

TEST(SettingsButtons, FastPresetTakesClicksWhereItIsDrawn) {
  PanelApp p;
  p.app.settings_tab = SettingsTab::Physics;
  // 502 is the furthest this tab scrolls, which brings its last rows into view.
  p.app.settings_scroll = 502.0f;
  // Where the button would be if its row were 680 .. 724: nothing.
  p.click(PanelApp::at(0.5f), T - 502.0f + 702.0f);
  EXPECT_FALSE(p.app.performance.lossy.fast_contacts);
  // Its drawn row, 756 .. 800.
  p.press(PanelApp::at(0.5f), p.row_y(756.0f, 44.0f));
  const PerformanceState& perf = p.app.performance;
  EXPECT_TRUE(perf.lossy.fast_contacts && perf.lossy.coarse_thermal && perf.lossy.coarse_charge);
  EXPECT_EQ(perf.physics_budget_ms, 32.0f);
  EXPECT_EQ(perf.advanced.bond_iterations, 4);
  EXPECT_EQ(perf.advanced.max_substeps, 2);
  // The press only leaves the resolution pending. Like a slider, it becomes active on the release.
  EXPECT_EQ(p.app.pending_physics_resolution, 2);
  EXPECT_TRUE(p.app.physics_resolution_changed);
  // The World receives the switches and the rigid bodies the two-iteration solver.
  EXPECT_TRUE(p.app.world.lossy.fast_contacts);
  EXPECT_EQ(p.app.rigid_bodies.env_sim_params[0].iterations, 2u);
  p.release(PanelApp::at(0.5f), p.row_y(756.0f, 44.0f));
  EXPECT_EQ(p.app.physics_resolution, 2);

  // Pressed again at resolution 2: nothing pending.
  p.click(PanelApp::at(0.5f), p.row_y(756.0f, 44.0f));
  // The pending and active resolutions are both 2 now, so there is nothing to rebuild.
  EXPECT_FALSE(p.app.physics_resolution_changed);

  // Hidden at the top of the tab, it takes no click.
  PanelApp q;
  q.app.settings_tab = SettingsTab::Physics;
  // At scroll 0 the row's middle is at y 878, below the panel's bottom edge at 700. The budget
  // therefore keeps its starting value of 12.
  q.click(PanelApp::at(0.5f), q.row_y(756.0f, 44.0f));
  EXPECT_EQ(q.app.performance.physics_budget_ms, 12.0f);
}

TEST(SettingsButtons, LossySwitchesToggleAndReachTheWorldOnce) {
  PanelApp p;
  p.app.settings_tab = SettingsTab::Physics;
  p.app.settings_scroll = 502.0f;
  // Filled by hand, so that the switch has something to drop.
  p.app.world.thermal_cache.assign(3, Vec2{1.0f, 1.0f});
  p.click(PanelApp::at(0.5f), p.row_y(912.0f, 44.0f));
  EXPECT_TRUE(p.app.performance.lossy.coarse_thermal);
  EXPECT_TRUE(p.app.world.lossy.coarse_thermal);
  EXPECT_TRUE(p.app.world.thermal_cache.empty()) << "held local forces are dropped";
  // Filled once more: a frame without a change of the switches must leave the cache alone.
  p.app.world.thermal_cache.assign(3, Vec2{1.0f, 1.0f});
  p.release(0.0f, 0.0f);
  EXPECT_EQ(p.app.world.thermal_cache.size(), 3u) << "only on the frame of the change";

  p.click(PanelApp::at(0.5f), p.row_y(834.0f, 44.0f));
  // Fast contacts reaches the solver as two iterations, and the rigid-body world is marked dirty
  // along with it.
  EXPECT_EQ(p.app.rigid_bodies.env_sim_params[0].iterations, 2u);
  EXPECT_TRUE(p.app.rigid_bodies.dirty);
  p.click(PanelApp::at(0.5f), p.row_y(990.0f, 44.0f));
  EXPECT_TRUE(p.app.performance.lossy.coarse_charge);
  // The three switch rows start at 834, 912 and 990. Pressing the last must not turn back the one
  // pressed before it.
  EXPECT_TRUE(p.app.performance.lossy.fast_contacts) << "one press, one switch";
}

TEST(SettingsClicks, TabsListsAndClosing) {
  PanelApp p;
  const float tab_y = T + 75.0f;
  // Tabs are 85.6 wide and start 28 inside the panel. The extra 40 puts the pointer well inside
  // the tab, at x 413.6 for tab 1.
  const auto tab_x = [](int i) { return L + 28.0f + 85.6f * static_cast<float>(i) + 40.0f; };
  // A scroll other than 0 shows the difference between clicking the tab already shown and changing
  // to another, which goes back to the top.
  p.app.settings_scroll = 64.0f;
  p.click(tab_x(0), tab_y);  // the tab already shown keeps the scroll
  EXPECT_EQ(p.app.settings_scroll, 64.0f);
  p.click(tab_x(1), tab_y);
  EXPECT_EQ(p.app.settings_tab, SettingsTab::Physics);
  EXPECT_EQ(p.app.settings_scroll, 0.0f);

  // Gravity list: opens from its button, an entry picks the mode and closes it.
  p.click(500.0f, T + 140.0f);
  EXPECT_TRUE(p.app.settings_ui.gravity_list_open);
  // Entries are 28 high and start 164 below the panel's top, so the middle of entry 2 is at 100 +
  // 164 + 56 + 14 = 334.
  p.click(500.0f, T + 164.0f + 28.0f * 2.0f + 14.0f);  // ZERO
  EXPECT_EQ(p.app.gravity_mode, GravityMode::zero);
  EXPECT_FALSE(p.app.settings_ui.gravity_list_open);

  // GENERAL: with the resolution list open a click on BOTTOM HEAT above it does nothing.
  p.click(tab_x(0), tab_y);
  p.click(300.0f, T + 416.0f);
  EXPECT_TRUE(p.app.settings_ui.resolution_list_open);
  // An open list takes the click even outside its own entries, so the switch under the pointer
  // must stay off.
  p.click(500.0f, T + 258.0f);
  EXPECT_FALSE(p.app.bottom_heat_enabled);
  EXPECT_TRUE(p.app.settings_ui.resolution_list_open);
  // A tab change closes it.
  p.click(tab_x(2), tab_y);
  EXPECT_FALSE(p.app.settings_ui.resolution_list_open);

  // A click outside the panel closes it and reaches nothing behind it.
  p.press(100.0f, 400.0f);
  EXPECT_FALSE(p.app.settings_open);
  EXPECT_TRUE(p.app.ui_click_consumed);

  // However it closes (Escape, the top bar), it opens again with no list open.
  p.app.settings_open = true;
  p.click(tab_x(0), tab_y);
  p.click(500.0f, T + 140.0f);
  ASSERT_TRUE(p.app.settings_ui.border_list_open);
  p.app.settings_open = false;
  // The list is closed by a frame that runs while the panel is shut, so at least one such frame is
  // needed before the panel is opened again.
  p.release(0.0f, 0.0f);
  EXPECT_FALSE(p.app.settings_ui.border_list_open);
}

TEST(SettingsClicks, ScrollBarDragKeepsTheThumbOnThePointer) {
  PanelApp p;
  p.app.settings_tab = SettingsTab::Physics;
  // The pointer takes the thumb by its centre. Above the highest centre position the scroll stays
  // at 0.
  p.press(L + 464.0f, T + 96.0f);  // above where a centred thumb can go
  EXPECT_EQ(p.app.settings_scroll, 0.0f);
  p.drag(L + 300.0f, T + 900.0f);  // held: only y matters
  EXPECT_EQ(p.app.settings_scroll, 502.0f);
  p.release(L + 300.0f, T + 900.0f);
  // The button is down again but without a new press, so the bar is not caught.
  p.drag(L + 300.0f, T + 96.0f);
  EXPECT_EQ(p.app.settings_scroll, 502.0f) << "let go";
}

TEST(SettingsWorldChanges, WhichBoundsEachChangeReadsBackWith) {
  struct Case {
    const char* what;
    // begin_world_change returns the bounds to read particles back with, and finish_world_change
    // leaves the final ones in the app. Both are compared for every row.
    SettingsWorldChange change;
    bool infinite_before;
    WorldBounds readback;  // expected
    WorldBounds after;     // expected after finish_world_change
  };
  const WorldBounds start = from_presets(1, 0);  // 32 x 18, wall, finite
  WorldBounds infinite_start = start;
  infinite_start.infinite = true;
  WorldBounds void_border = start;
  void_border.border_mode = BorderMode::void_border;
  const WorldBounds small = from_presets(0, 0);
  const WorldBounds disc = from_presets(1, 8);
  // Border and canvas mode read back with the old bounds and change them only at the end.
  // Resolution and aspect already read back with the new ones. The circle row also starts infinite
  // and must end finite.
  const Case cases[] = {
      {"border", {WorldChangeKind::Border, 2}, false, start, void_border},
      {"canvas mode", {WorldChangeKind::CanvasMode, 0}, false, start, infinite_start},
      {"resolution", {WorldChangeKind::Resolution, 0}, false, small, small},
      {"aspect circle from infinite", {WorldChangeKind::Aspect, 8}, true, disc, disc},
  };
  for (const Case& c : cases) {
    AppState app;
    app.infinite_canvas = c.infinite_before;
    // Bounds are derived from the settings, so the infinite flag has to be set before this call.
    app.bounds = bounds_from_settings(app);
    const WorldBounds r = begin_world_change(app, c.change);
    finish_world_change(app, c.change);
    for (const auto& [got, want, stage] :
         {std::tuple{r, c.readback, "read-back"}, std::tuple{app.bounds, c.after, "after"}}) {
      EXPECT_EQ(got.half_width, want.half_width) << c.what << " " << stage;
      EXPECT_EQ(got.half_height, want.half_height) << c.what << " " << stage;
      EXPECT_EQ(got.border_mode, want.border_mode) << c.what << " " << stage;
      EXPECT_EQ(got.infinite, want.infinite) << c.what << " " << stage;
      EXPECT_EQ(got.circular, want.circular) << c.what << " " << stage;
    }
  }
}

TEST(SettingsWorldChanges, CircleMakesTheWorldADiscAndFitsTheZoom) {
  PanelApp p;
  p.app.infinite_canvas = true;
  p.app.bounds = bounds_from_settings(p.app);
  // Closer than the disc allows, so the change has to lower it to the fitting zoom.
  p.app.camera.zoom = 35.0f;
  paint_frame(p.app, "sand", {30.0f, 0.0f});  // outside the disc to come
  ASSERT_GT(p.app.world.particles.size(), 0u);
  p.click(600.0f, T + 416.0f);  // ASPECT RATIO
  ASSERT_TRUE(p.app.settings_ui.aspect_list_open);
  // CIRCLE is entry 8 of a list that starts 320 below the panel's top: 100 + 320 + 224 + 14 = 658.
  p.click(600.0f, T + 320.0f + 28.0f * 8.0f + 14.0f);  // CIRCLE
  EXPECT_EQ(p.app.canvas_aspect_ratio, 8);
  EXPECT_FALSE(p.app.infinite_canvas);
  EXPECT_TRUE(p.app.bounds.circular);
  EXPECT_FALSE(p.app.settings_ui.aspect_list_open);
  // The window's height over the disc's diameter of 2 x 18, about 22.2.
  EXPECT_FLOAT_EQ(p.app.camera.zoom, 800.0f / 36.0f);
  for (const Particle& q : p.app.world.particles) {
    // The small allowance covers float rounding for particles that are put right on the edge.
    EXPECT_LE(std::hypot(q.position.x, q.position.y), 18.0f + 1e-3f);
  }
  EXPECT_EQ(live_body_count(p.app.rigid_bodies), p.app.world.particles.size() + 4);
}

TEST(SettingsWorldChanges, SmallerCanvasPullsParticlesToTheWallOrDropsThemInTheVoid) {
  for (const uint8_t border : {uint8_t{0}, uint8_t{2}}) {
    PanelApp p;
    // x 25 lies inside the starting half width of 32 but outside the smaller one of 24.
    paint_frame(p.app, "stone", {25.0f, 0.0f});
    const std::size_t painted = p.app.world.particles.size();
    ASSERT_GT(painted, 0u);
    // The border changes while the canvas is still large, so the loss measured below comes from
    // the smaller canvas.
    if (border == 2) apply_settings_world_change(p.app, {WorldChangeKind::Border, 2});
    apply_settings_world_change(p.app, {WorldChangeKind::Resolution, 0});  // 24 x 13.5
    if (border == 0) {
      EXPECT_EQ(p.app.world.particles.size(), painted);
      for (const Particle& q : p.app.world.particles) EXPECT_LE(q.position.x, 24.0f);
    } else {
      // Only some loss is required, since painted particles may also lie inside x 24 and stay.
      EXPECT_LT(p.app.world.particles.size(), painted);
    }
    EXPECT_EQ(live_body_count(p.app.rigid_bodies), p.app.world.particles.size() + 4);
  }
}

TEST(SettingsSwitches, LightRaysOffEmptiesTheirStateAndGpuSwitchesNeedTheirFeature) {
  PanelApp p;
  p.app.light_rays_enabled = true;
  // The ray state is filled by hand, so that switching the rays off has something to empty.
  p.app.world.ray_paths.push_back(RayPath{});
  p.app.world.ray_cursor = 7;
  p.click(500.0f, T + 512.0f);
  EXPECT_FALSE(p.app.light_rays_enabled);
  EXPECT_TRUE(p.app.world.ray_paths.empty());
  EXPECT_EQ(p.app.world.ray_cursor, 0u);

  p.app.settings_tab = SettingsTab::Gpu;
  // Only this feature is both on and available. Its click must turn it off, while the clicks on
  // the two unavailable ones must leave them off.
  p.app.performance.gpu_rendering = true;
  p.app.performance.gpu_rendering_available = true;
  p.click(500.0f, T + 138.0f);  // TARVIK GPU PHYSICS, unavailable
  p.click(500.0f, T + 218.0f);  // GPU FLUIDS + HEAT, unavailable
  p.click(500.0f, T + 298.0f);  // GPU CIRCLES
  EXPECT_FALSE(p.app.performance.gpu_physics);
  EXPECT_FALSE(p.app.performance.gpu_fluid_forces);
  EXPECT_FALSE(p.app.performance.gpu_rendering);
  EXPECT_FALSE(p.app.rbd_on_gpu);
}

TEST(WorldReset, RKeyEmptiesTheWorldAndKeepsTheSettings) {
  PanelApp p;
  p.app.settings_open = false;
  paint_frame(p.app, "sand", {0.0f, 0.0f});
  ASSERT_GT(p.app.world.particles.size(), 0u);
  // Changed from their starting values, so a reset that also restored settings or camera would be
  // caught.
  p.app.ambient_temperature = 55.0f;
  p.app.camera.zoom = 12.0f;
  p.app.input.keys_pressed[static_cast<std::size_t>(Key::R)] = true;
  p.app.edit_active = true;  // a copy or paste running: R does nothing
  p.frame(0.0f, 0.0f, false, false);
  EXPECT_GT(p.app.world.particles.size(), 0u);
  p.app.edit_active = false;
  // The key is set again because frame() cleared it, so the earlier ignored press is not kept for
  // later.
  p.app.input.keys_pressed[static_cast<std::size_t>(Key::R)] = true;
  p.frame(0.0f, 0.0f, false, false);
  EXPECT_TRUE(p.app.world.particles.empty());
  EXPECT_TRUE(p.app.world.bonds.empty());
  EXPECT_EQ(live_body_count(p.app.rigid_bodies), 4u);
  EXPECT_EQ(p.app.ambient_temperature, 55.0f);
  EXPECT_EQ(p.app.camera.zoom, 12.0f);
  // On an empty world it still rebuilds.
  p.app.rigid_bodies.substeps = 99;
  p.app.input.keys_pressed[static_cast<std::size_t>(Key::R)] = true;
  p.frame(0.0f, 0.0f, false, false);
  EXPECT_TRUE(rebuilt_since_marked(p.app));
}

}  // namespace
}  // namespace sorvane
