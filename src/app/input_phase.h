// The frame's input phase over the application state, in frame order: the copy and paste
// key state, then (after copy and paste) panning, the zoom limits and the wheel, the
// palette's press, and the keyboard shortcuts. Each step honours the input lock and the
// copy and paste mode; the pointer tools come after (pointer_tool.h).
#pragma once

#include "app/app_state.h"

namespace sorvane {

// Ctrl, Ctrl+C and Ctrl+V held this frame.
void read_copy_paste_keys(AppState& app);

// Middle-button panning, the zoom limits, and the wheel routed to the settings panel's
// scroll, the brush (with Shift) or the zoom about the pointer.
void camera_and_wheel(AppState& app);

// A left-button press on a palette tab or tool button selects it.
void palette_click(AppState& app);

// Escape, F5, F6, F7, G and Space, each on the frame its key went down.
void keyboard_shortcuts(AppState& app);

// Escape's effect: the settings panel closes with its option lists.
void close_settings_panel(AppState& app);

}  // namespace sorvane
