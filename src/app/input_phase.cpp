// Input steps of one frame. The wheel's run state advances every frame, also when the wheel
// is locked out, so a run never continues across a pause in the user's hands.
#include "app/input_phase.h"

#include "ui/palette_layout.h"

namespace sorvane {

namespace {

LogicalScreen screen_of(const AppState& app) {
  return {app.input.window_width, app.input.window_height};
}

// Lays the panel out afresh from the current tab and scroll, so the test follows the panel as it
// stands now. It takes pointer_ui, while the palette is tested against app.mouse.
bool pointer_in_settings_panel(const AppState& app) {
  const PanelLayout p =
      panel_layout(screen_of(app), settings_scroll_state(app.settings_tab, app.settings_scroll));
  return contains(settings_panel_rect(p), app.pointer_ui.x, app.pointer_ui.y);
}

}  // namespace

// These are held states, not edges: they stay true on every frame the keys are down.
void read_copy_paste_keys(AppState& app) {
  const FrameInput& in = app.input;
  app.ctrl_held = in.ctrl_down;
  app.ctrl_c_held = app.ctrl_held && in.key_down(Key::C);
  app.ctrl_v_held = app.ctrl_held && in.key_down(Key::V);
}

void camera_and_wheel(AppState& app) {
  if (!app.input_locked && !app.edit_active && !app.settings_open && app.input.middle_down) {
    pan_camera(app.camera, app.mouse_delta);
  }
  // Runs even when panning is blocked, and before the wheel, so that zoom_about_pointer starts
  // from a clamped zoom.
  app.camera.zoom = clamp_zoom(app.camera.zoom);

  float w = wheel_notches(app.input.wheel);
  if (!app.settings_open) {
    if (app.input_locked || app.edit_active) w = 0.0f;
  } else {
    // With the panel open the world never zooms: the wheel scrolls the panel or nothing.
    if (!app.input_locked && w != 0.0f && pointer_in_settings_panel(app)) {
      // fmax lifts a negative stored scroll to 0 before the wheel moves it, and turns a NaN into 0
      // as well.
      app.settings_scroll = settings_scroll_from_wheel(
          std::fmax(app.settings_scroll, 0.0f), w, settings_content_height(app.settings_tab));
      set_current_settings_scroll(settings_scroll_state(app.settings_tab, app.settings_scroll));
    }
    w = 0.0f;
  }
  // Must stay above the return below: moved under it, the run state in app.wheel would miss the
  // frames without wheel movement.
  const float f = wheel_factor(app.wheel, w, app.frame_dt);
  if (w == 0.0f) return;
  if (app.input.shift_down) {
    app.brush_radius = brush_after_wheel(app.brush_radius, w, f);
  } else {
    zoom_about_pointer(app.camera, screen_of(app), app.mouse, w, f);
  }
}

// Tabs are tested before tools, and a hit on a tab ends the search, so one press never selects
// both a tab and a tool button under it.
void palette_click(AppState& app) {
  if (!app.input.left_pressed || app.input_locked || app.edit_active || app.settings_open ||
      app.scenario_list_open || app.ui_click_consumed) {
    return;
  }
  const LogicalScreen screen = screen_of(app);
  const float x = app.mouse.x, y = app.mouse.y;
  for (const ToolCategory& tab : palette_categories()) {
    if (contains(category_tab_rect(screen, tab), x, y)) {
      app.selected_category = tab;
      app.selected_tool = Tool::first_in_category(tab);
      // Drops the point left by the former tool, so it cannot carry over to the newly selected
      // one.
      app.last_tool_point.reset();
      return;
    }
  }
  if (std::optional<Tool> tool = tool_at_point(screen, x, y, app.selected_category)) {
    app.selected_tool = *tool;
    app.last_tool_point.reset();
  }
}

// Leaves the chosen tab and its scroll as they are; only the open flags are cleared.
void close_settings_panel(AppState& app) {
  app.settings_open = false;
  SettingsUiState& ui = app.settings_ui;
  ui.gravity_list_open = ui.border_list_open = ui.resolution_list_open = ui.aspect_list_open =
      false;
}

// Each key is tested on its own, so several pressed in one frame all act. Since these are press
// edges, a key kept down toggles its setting once. An open settings panel does not block them.
void keyboard_shortcuts(AppState& app) {
  if (app.input_locked || app.edit_active) return;
  const FrameInput& in = app.input;
  if (in.key_pressed(Key::Escape)) close_settings_panel(app);
  if (in.key_pressed(Key::F5)) app.gases_faded = !app.gases_faded;
  if (in.key_pressed(Key::F6)) app.water_faded = !app.water_faded;
  if (in.key_pressed(Key::F7)) app.ray_paths_visible = !app.ray_paths_visible;
  if (in.key_pressed(Key::G)) app.grid_mode = !app.grid_mode;
  if (in.key_pressed(Key::Space)) app.world.paused = !app.world.paused;
}

}  // namespace sorvane
