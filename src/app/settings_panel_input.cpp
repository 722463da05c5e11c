// Panel clicks are tested in a fixed order and the first match takes the click. The long
// resolution and aspect lists cover their own buttons, so while one is open only its
// entries, a tab or a click outside the panel act; the short border and gravity lists
// close on any other click inside the panel.
#include "app/settings_panel_input.h"

#include <algorithm>
#include <string_view>

#include "app/rigid_body_edits.h"
#include "base/numbers.h"
#include "rigid_bodies/body_readback.h"
#include "simulation/light_rays.h"
#include "simulation/world_borders.h"
#include "ui/settings_rows.h"

namespace sorvane {
namespace {

// Turns presses and drags on the settings panel into changes of the application state. A click
// either changes a setting at once or comes back as a world change request, which is carried out
// in two halves around the read-back of the rigid bodies. The four list flags are shared by the
// click tests, the scroll bar update and the world change, which closes the lists it concerns once
// its work is done. A new scroll offset is published after it is set, so that later rectangle
// lookups agree with it.
LogicalScreen screen_of(const AppState& app) {
  return {app.input.window_width, app.input.window_height};
}

bool any_list_open(const SettingsUiState& ui) {
  return ui.gravity_list_open || ui.border_list_open || ui.resolution_list_open ||
         ui.aspect_list_open;
}

// The list entry under the pointer, if any.
template <typename RectFn>
std::optional<uint8_t> entry_at(const PanelLayout& p, glm::vec2 pt, uint8_t count, RectFn rect) {
  // The lowest matching index wins, so a point that two entries both contain goes to the earlier
  // one; a count of 0 gives nullopt.
  for (uint8_t i = 0; i < count; ++i) {
    if (contains(rect(p, i), pt.x, pt.y)) return i;
  }
  return std::nullopt;
}

struct ChangeLabels {
  std::string_view sync;
  std::string_view finalize;
};

// The first label goes to the read-back and the second to the rebuild, so a failure names the step
// it happened in. The empty pair for None is not reached from apply_settings_world_change, which
// returns before asking for labels.
ChangeLabels labels_of(WorldChangeKind kind) {
  switch (kind) {
    case WorldChangeKind::Border:
      return {"Tarvik border synchronization", "Tarvik border finalize"};
    case WorldChangeKind::CanvasMode:
      return {"Tarvik canvas mode synchronization", "Tarvik canvas mode finalize"};
    case WorldChangeKind::Resolution:
      return {"Tarvik resolution synchronization", "Tarvik resolution finalize"};
    case WorldChangeKind::Aspect:
      return {"Tarvik aspect ratio synchronization", "Tarvik aspect ratio finalize"};
    case WorldChangeKind::None:
      break;
  }
  return {"", ""};
}

// Opening a list closes the others first, which keeps at most one open. Canvas mode is handed back
// as a request because the bodies must be read back before it flips; the heat and light ray flags
// need no such step and flip in place.
SettingsWorldChange general_click(AppState& app, const PanelLayout& p, glm::vec2 pt) {
  SettingsUiState& ui = app.settings_ui;
  const auto in = [&](const PanelRect& r) { return contains(r, pt.x, pt.y); };
  if (in(first_row_button_rect(p))) {
    close_settings_lists(app);
    ui.border_list_open = true;
  } else if (in(finite_canvas_toggle_rect(p))) {
    return {WorldChangeKind::CanvasMode, 0};
  } else if (in(bottom_heat_toggle_rect(p))) {
    app.bottom_heat_enabled = !app.bottom_heat_enabled;
  } else if (in(light_rays_toggle_rect(p))) {
    app.light_rays_enabled = !app.light_rays_enabled;
    // Turned on again later, emission starts from fresh clocks and no stale paths show.
    if (!app.light_rays_enabled) clear_light_rays(app.world);
  } else if (in(canvas_resolution_button_rect(p))) {
    close_settings_lists(app);
    ui.resolution_list_open = true;
  } else if (in(aspect_ratio_button_rect(p))) {
    close_settings_lists(app);
    ui.aspect_list_open = true;
  }
  return {};
}

// A click while a list is open goes to the list first.
SettingsWorldChange list_click(AppState& app, const PanelLayout& p, glm::vec2 pt) {
  SettingsUiState& ui = app.settings_ui;
  if (ui.gravity_list_open) {
    if (std::optional<uint8_t> i = entry_at(p, pt, 4, &gravity_mode_option_rect)) {
      // The entry's position in the list is the enum value, so the drawn order of the options and
      // the order of GravityMode must stay the same.
      app.gravity_mode = static_cast<GravityMode>(*i);
    }
    ui.gravity_list_open = false;
    return {};
  }
  if (ui.border_list_open) {
    if (std::optional<uint8_t> i = entry_at(p, pt, 3, &border_option_rect)) {
      // The list is left open here; apply_settings_world_change closes it after the change has
      // gone through.
      return {WorldChangeKind::Border, *i};
    }
    ui.border_list_open = false;
    return {};
  }
  if (ui.resolution_list_open) {
    if (std::optional<uint8_t> i = entry_at(p, pt, 9, &canvas_resolution_option_rect)) {
      return {WorldChangeKind::Resolution, *i};
    }
    return {};
  }
  // Only the aspect list can be open at this point: the caller has checked that some list is, and
  // the branches above have ruled out the other three.
  if (std::optional<uint8_t> i = entry_at(p, pt, 9, &aspect_ratio_option_rect)) {
    return {WorldChangeKind::Aspect, *i};
  }
  return {};
}

}  // namespace

PanelLayout current_panel_layout(const AppState& app) {
  return panel_layout(screen_of(app), settings_scroll_state(app.settings_tab, app.settings_scroll));
}

void publish_settings_scroll(const AppState& app) {
  set_current_settings_scroll(settings_scroll_state(app.settings_tab, app.settings_scroll));
}

void close_settings_lists(AppState& app) {
  SettingsUiState& ui = app.settings_ui;
  ui.gravity_list_open = ui.border_list_open = ui.resolution_list_open = ui.aspect_list_open =
      false;
}

void update_settings_scrollbar(AppState& app) {
  SettingsUiState& ui = app.settings_ui;
  // However the panel was closed, it opens again with every list shut.
  if (!app.settings_open) close_settings_lists(app);
  // Runs before the grip test, so a release or a closed panel ends the drag, while a new press can
  // still start one in the same frame.
  if (!app.settings_open || !app.input.left_down) ui.scrollbar_dragging = false;
  const PanelLayout p = current_panel_layout(app);
  const glm::vec2 pt = app.pointer_ui;
  // The grip zone is 8 units wide, from 460 to 468 right of the panel's left edge, and runs the
  // full height of the panel body.
  const PanelRect grip{p.left + 460.0f, p.top + PANEL_HEADER, p.left + 468.0f,
                       p.top + PANEL_BODY_END};
  if (app.settings_open && app.input.left_pressed && contains(grip, pt.x, pt.y)) {
    ui.scrollbar_dragging = true;
  }
  if (!ui.scrollbar_dragging) return;
  app.settings_scroll = settings_scroll_from_thumb_drag(p, pt.y);
  publish_settings_scroll(app);
}

SettingsWorldChange handle_settings_click(AppState& app) {
  if (!app.input.left_pressed || app.input_locked || app.edit_active || !app.settings_open ||
      app.ui_click_consumed) {
    return {};
  }
  // Set before the hit tests, so a press that only closes the panel or lands on an empty part of
  // it is taken as well.
  app.ui_click_consumed = true;
  const PanelLayout p = current_panel_layout(app);
  const glm::vec2 pt = app.pointer_ui;
  // Tabs are tested before the lists, so they work while a list is open. Pressing the current tab
  // keeps its scroll offset but still closes the lists.
  for (int i = 0; i < SETTINGS_TAB_COUNT; ++i) {
    const SettingsTab tab = static_cast<SettingsTab>(i);
    if (!contains(settings_tab_rect(p, tab), pt.x, pt.y)) continue;
    if (tab != app.settings_tab) app.settings_scroll = 0.0f;
    app.settings_tab = tab;
    close_settings_lists(app);
    publish_settings_scroll(app);
    return {};
  }
  if (!contains(settings_panel_rect(p), pt.x, pt.y)) {
    app.settings_open = false;
    close_settings_lists(app);
    return {};
  }
  if (app.settings_tab != SettingsTab::General && app.settings_tab != SettingsTab::Physics) {
    return {};  // the sliders and switches of the other tabs have handlers of their own
  }
  if (any_list_open(app.settings_ui)) return list_click(app, p, pt);
  if (app.settings_tab == SettingsTab::Physics) {
    if (contains(first_row_button_rect(p), pt.x, pt.y)) {
      close_settings_lists(app);
      app.settings_ui.gravity_list_open = true;
    } else if (contains(particle_gravity_toggle_rect(p), pt.x, pt.y)) {
      app.particle_gravity_enabled = !app.particle_gravity_enabled;
    }
    return {};
  }
  return general_click(app, p, pt);
}

WorldBounds bounds_from_settings(const AppState& app) {
  // The presets are applied first and the two live settings written over them, so changing the
  // resolution keeps the border mode and the infinite flag.
  WorldBounds b = from_presets(app.canvas_resolution, app.canvas_aspect_ratio);
  b.border_mode = static_cast<BorderMode>(app.border_mode);
  b.infinite = app.infinite_canvas;
  return b;
}

// For a border or canvas mode change the bounds returned are still the old ones, and the new value
// waits for finish_world_change. Resolution and aspect replace app.bounds here, ahead of the
// read-back.
WorldBounds begin_world_change(AppState& app, SettingsWorldChange change) {
  switch (change.kind) {
    case WorldChangeKind::Border:
      app.settings_ui.border_choice = change.value;
      break;
    case WorldChangeKind::CanvasMode:
    case WorldChangeKind::None:
      break;
    case WorldChangeKind::Resolution:
      app.canvas_resolution = change.value;
      app.bounds = bounds_from_settings(app);
      break;
    case WorldChangeKind::Aspect:
      app.canvas_aspect_ratio = change.value;
      // A disc has no infinite form.
      if (change.value == 8) app.infinite_canvas = false;
      // The infinite flag has to be settled before this call, which copies it into the new bounds.
      app.bounds = bounds_from_settings(app);
      break;
  }
  return app.bounds;
}

void finish_world_change(AppState& app, SettingsWorldChange change) {
  if (change.kind == WorldChangeKind::Border) {
    // The setting and the bounds each hold the border mode. Updating only the bounds would bring
    // the old mode back at the next bounds_from_settings.
    app.border_mode = change.value;
    app.bounds.border_mode = static_cast<BorderMode>(change.value);
  } else if (change.kind == WorldChangeKind::CanvasMode) {
    app.infinite_canvas = !app.infinite_canvas;
    app.bounds.infinite = app.infinite_canvas;
  }
}

void apply_settings_world_change(AppState& app, SettingsWorldChange change) {
  if (change.kind == WorldChangeKind::None) return;
  const ChangeLabels labels = labels_of(change.kind);
  const WorldBounds readback = begin_world_change(app, change);
  // Must come before finish_world_change and the rebuild: the particles need the bodies' current
  // state while the old border or canvas mode still holds, and the rebuild then starts from those
  // particles.
  must(sync_particles_from_rbd(app.backend, app.rigid_bodies, app.world, readback), labels.sync);
  finish_world_change(app, change);
  apply_border(app.world, app.bounds);
  rebuild_rigid_bodies(app, labels.finalize);
  // A border change leaves the world's size alone, so the zoom has no reason to move.
  if (change.kind != WorldChangeKind::Border) fit_zoom_to_world(app.camera, screen_of(app), app.bounds);
  SettingsUiState& ui = app.settings_ui;
  switch (change.kind) {
    case WorldChangeKind::Border:
      ui.border_list_open = false;
      break;
    case WorldChangeKind::CanvasMode:
      ui.border_list_open = ui.resolution_list_open = ui.aspect_list_open = false;
      break;
    case WorldChangeKind::Resolution:
      ui.resolution_list_open = ui.aspect_list_open = false;
      break;
    case WorldChangeKind::Aspect:
      ui.aspect_list_open = false;
      break;
    case WorldChangeKind::None:
      break;
  }
}

void fit_zoom_to_world(Camera& camera, LogicalScreen screen, const WorldBounds& bounds) {
  if (bounds.infinite) return;
  // The largest zoom that shows the whole world. On a 1280 x 720 screen with half sizes 64 and 45
  // the ratios are 10 and 8, so it is 8.
  const float whole = fmin_ignore_nan(screen.width / (2.0f * bounds.half_width),
                                      screen.height / (2.0f * bounds.half_height));
  // The zoom is only lowered to fit, not raised: with a fit of 8, a zoom of 12 becomes 8 and a
  // zoom of 5 stays. The floor of 1 wins over the fit, so a very large world may still not show
  // whole.
  camera.zoom = std::clamp(std::min(camera.zoom, whole), 1.0f, 40.0f);
}

}  // namespace sorvane
