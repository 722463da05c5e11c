// The GPU tab's switches, and two operations of the frame that end in a new rigid-body
// world: a new physics resolution applied once the slider is released, and the reset of
// the world with the R key. (The rigid bodies' change of back end that follows the TARVIK
// GPU PHYSICS switch is gpu_physics_switch.h.)
//
// Data flow, each frame on the main thread after the sliders: `handle_gpu_switches`, the
// settings' copy into the World, the back-end switch, `apply_physics_resolution_change`,
// then the keyboard (`handle_reset_key`). Each rebuild finishes within its call
// (rigid_body_edits.h).
#pragma once

#include "app/app_state.h"

namespace sorvane {

// A press on the GPU tab flips each switch under the pointer whose feature is available;
// unavailable switches ignore presses.
void handle_gpu_switches(AppState& app);

// Once the left button is up, a pending physics resolution becomes the one in effect: the
// bodies are read back and rebuilt with its step, and the clock starts empty. One release
// gives one rebuild however often the value changed during the drag.
void apply_physics_resolution_change(AppState& app);

// Empties the World (particles, bonds, step tables; no read-back: they are discarded) and
// rebuilds the rigid-body world with only its walls. Settings, camera, tool, clock and
// back end stay.
void reset_world(AppState& app);

// R pressed this frame, input not locked and no copy or paste running: reset_world.
void handle_reset_key(AppState& app);

}  // namespace sorvane
