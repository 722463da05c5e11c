// The settings panel's input: the scroll bar, tab clicks, closing the panel, the option
// lists and the toggles of the GENERAL and PHYSICS tabs, and the four world changes they
// start (border, finite or infinite canvas, canvas resolution, aspect ratio).
//
// Data flow, each frame on the main thread: `update_settings_scrollbar` before panning;
// `handle_settings_click` with the other panel clicks returns the world change a click
// asked for; `apply_settings_world_change` carries it out by the edit rule (read the
// bodies back under the right bounds, change the world, rebuild the rigid bodies) and fits
// the zoom to a finite world. Hit tests use the rectangles the panel is drawn with.
#pragma once

#include <cstdint>

#include "app/app_state.h"

namespace sorvane {

enum class WorldChangeKind : uint8_t { None, Border, CanvasMode, Resolution, Aspect };

struct SettingsWorldChange {
  WorldChangeKind kind = WorldChangeKind::None;
  uint8_t value = 0;  // the list entry chosen (border, resolution, aspect)
};

// The panel layout for this frame's window and the panel's scroll state.
PanelLayout current_panel_layout(const AppState& app);

// Writes the panel's scroll state where drawing and the rectangle functions read it.
void publish_settings_scroll(const AppState& app);

// Closes the four option lists.
void close_settings_lists(AppState& app);

// Holding the scroll bar's grip zone drags the scroll so the thumb stays centred on the
// pointer; a press on the track jumps there at once. While the panel is closed its lists
// are shut too.
void update_settings_scrollbar(AppState& app);

// A left press on the open panel (not taken by the top bar, input not locked, no copy or
// paste running): tabs, closing, the lists and the GENERAL and PHYSICS toggles. Marks the
// click as taken, so it reaches nothing behind the panel.
SettingsWorldChange handle_settings_click(AppState& app);

// The first half of a world change: the state it sets before the read-back, and the bounds
// the read-back applies to the bodies (the new ones where the world's size or shape
// changes, so the bodies land inside them).
WorldBounds begin_world_change(AppState& app, SettingsWorldChange change);
// The second half, after the read-back: the border or canvas mode takes its new value.
void finish_world_change(AppState& app, SettingsWorldChange change);

// The whole change: begin, read back, finish, apply the border to the particles, rebuild
// the rigid-body world, fit the zoom to a finite world (not for a border change), close
// the lists the change belongs to. Stops with the change's label when a rigid-body step
// of it fails.
void apply_settings_world_change(AppState& app, SettingsWorldChange change);

// zoom = clamp(min(zoom, W / (2 hw), H / (2 hh)), 1, 40) on a finite world; the centre
// stays. Nothing on an infinite canvas.
void fit_zoom_to_world(Camera& camera, LogicalScreen screen, const WorldBounds& bounds);

// The bounds of the canvas presets with the live border mode and infinite flag.
WorldBounds bounds_from_settings(const AppState& app);

}  // namespace sorvane
