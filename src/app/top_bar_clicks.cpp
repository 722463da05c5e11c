// Top bar click routing, scenario loading and CLEAR on the main thread.
#include "app/top_bar_clicks.h"

#include <fmt/format.h>

#include <cstdio>

#include "app/app_state.h"
#include "app/input_phase.h"
#include "app/rigid_body_edits.h"
#include "app/save_dialog.h"
#include "app/scenario_snapshot.h"
#include "app/settings_panel_input.h"
#include "rigid_bodies/body_updates.h"
#include "scenario/scenario_json.h"
#include "scenario/scenario_listing.h"

namespace sorvane {

namespace {

// Finds what a left press hit on the top bar or in the scenario list and carries it out at once.
// handle_top_bar_click is the entry point and looks at the open list first, then the open settings
// panel, then the plain buttons. The flags for both live in AppState, and the branch taken decides
// whether the click is marked consumed.
constexpr float LIST_LEFT = 198.0f;
constexpr float LIST_RIGHT = 284.0f;
constexpr float LIST_TOP = 60.0f;
constexpr float LIST_ROW_HEIGHT = 28.0f;

void open_settings_panel(AppState& app) {
  // Closing first shuts the four option lists; then the panel opens at the top.
  close_settings_panel(app);
  app.settings_open = true;
  app.settings_scroll = 0.0f;
  // The scroll is also kept outside AppState, where pointer_inside_settings_panel reads it back to
  // lay out the panel.
  set_current_settings_scroll(settings_scroll_state(app.settings_tab, app.settings_scroll));
  app.last_tool_point.reset();
}

void close_settings_panel_from_top_bar(AppState& app) {
  close_settings_panel(app);
  app.last_tool_point.reset();
}

bool pointer_inside_settings_panel(const AppState& app) {
  const LogicalScreen screen{app.input.window_width, app.input.window_height};
  const PanelLayout layout = panel_layout(screen, current_settings_scroll());
  return contains(settings_panel_rect(layout), app.pointer_ui.x, app.pointer_ui.y);
}

}  // namespace

std::optional<TopBarButton> top_bar_button_at(float x, float y) {
  for (TopBarButton b : {TopBarButton::Settings, TopBarButton::Save, TopBarButton::Load,
                         TopBarButton::Clear}) {
    if (contains(top_bar_button_rect(b), x, y)) return b;
  }
  return std::nullopt;
}

PanelRect scenario_list_row_rect(std::size_t row) {
  const float top = LIST_TOP + LIST_ROW_HEIGHT * static_cast<float>(row);
  return PanelRect{LIST_LEFT, top, LIST_RIGHT, top + LIST_ROW_HEIGHT};
}

// Rows beyond the limit cannot be hit: with 15 scenarios only indices 0 to 11 are tested.
std::optional<std::size_t> scenario_list_row_at(float x, float y, std::size_t count) {
  const std::size_t rows = std::min(count, SCENARIO_LIST_ROWS);
  for (std::size_t i = 0; i < rows; ++i) {
    if (contains(scenario_list_row_rect(i), x, y)) return i;
  }
  return std::nullopt;
}

// The entry is taken by value because the click handler passes an element of app.scenarios, and
// that list is replaced before this function returns.
void load_scenario_entry(AppState& app, ScenarioEntry entry) {
  // The lambda joins reading, parsing and applying into one Status, so the first failure skips the
  // later steps and is reported in one place.
  Status applied = [&]() -> Status {
    Result<std::string> text = read_scenario_text(entry.path);
    if (!text.ok()) return std::move(text).take_error();
    Result<ScenarioFile> file = read_scenario_file(*text);
    if (!file.ok()) return std::move(file).take_error();
    return apply_scenario(std::move(*file), scenario_apply_targets(app));
  }();
  if (!applied.ok()) {
    std::fputs(fmt::format("Could not load scenario: {}\n", applied.error()).c_str(), stderr);
    app.scenario_list_open = false;
    return;
  }
  must(finalize_rbd_changes(app.backend, app.rigid_bodies), "Tarvik scenario load finalize");
  // Must follow the apply step, since the fit uses the bounds belonging to the loaded scenario.
  fit_zoom_to_world(app.camera, LogicalScreen{app.input.window_width, app.input.window_height},
                    app.bounds);
  app.scenarios = list_scenarios();
  app.scenario_list_open = false;
}

void clear_world_from_top_bar(AppState& app) {
  clear(app.world);
  // The world is emptied first so that the rigid bodies are rebuilt from no particles.
  rebuild_rigid_bodies(app, "Tarvik clear finalize");
  close_settings_panel_from_top_bar(app);
}

void handle_top_bar_click(AppState& app) {
  if (!app.input.left_pressed || app.input_locked || app.edit_active) return;
  const float x = app.mouse.x;
  const float y = app.mouse.y;
  const std::optional<TopBarButton> button = top_bar_button_at(x, y);

  if (app.scenario_list_open && !app.settings_open) {
    // Whatever the click hits, it only closes the list (after loading a row it is on).
    app.ui_click_consumed = true;
    // A press on LOAD while the list is open only closes it; without this test, a row under the
    // button could be loaded as well.
    if (button != TopBarButton::Load) {
      if (std::optional<std::size_t> row = scenario_list_row_at(x, y, app.scenarios.size())) {
        load_scenario_entry(app, app.scenarios[*row]);
      }
    }
    app.scenario_list_open = false;
    return;
  }
  if (app.settings_open) {
    // Where the panel covers the button (small windows) the click is the panel's.
    if (button == TopBarButton::Settings && !pointer_inside_settings_panel(app)) {
      close_settings_panel_from_top_bar(app);
      app.ui_click_consumed = true;
    }
    // Other clicks return unconsumed, which leaves them for the settings panel to handle, and no
    // other top bar button acts while the panel is open.
    return;
  }
  if (!button) return;
  app.ui_click_consumed = true;
  switch (*button) {
    case TopBarButton::Save:
      open_save_dialog(app);
      break;
    case TopBarButton::Settings:
      open_settings_panel(app);
      break;
    case TopBarButton::Load:
      // The folder is listed again at each opening, so files added or removed since the last one
      // show correctly.
      app.scenarios = list_scenarios();
      app.scenario_list_open = true;
      break;
    case TopBarButton::Clear:
      clear_world_from_top_bar(app);
      break;
  }
}

}  // namespace sorvane
