// The world camera under the user's hands: panning with the middle button, the zoom
// limits, and the wheel with its acceleration rule (zoom about the pointer, or the brush
// size with Shift). Pure functions over the camera and a small run state; the frame's
// input phase (input_phase.h) decides when each applies.
#pragma once

#include <cstdint>

#include <glm/vec2.hpp>

#include "ui/brush_limits.h"
#include "ui/camera.h"
#include "ui/layout.h"

namespace sorvane {

inline constexpr float MIN_ZOOM = 1.0f;
inline constexpr float MAX_ZOOM = 40.0f;
inline constexpr float WHEEL_NOTCH_LIMIT = 8.0f;
// Notches closer together than this continue a quick run.
inline constexpr float WHEEL_RUN_GAP = 0.22f;

// The run of quick same-direction notches the acceleration grows with.
struct WheelRun {
  float idle_time = 0.0f;    // seconds since the last notch that reached the rule
  float streak_time = 0.0f;  // summed intervals of the current run
  int8_t direction = 0;      // +1 or -1 during a run, 0 without one
};

// The frame's notch sum limited to +-8; a value that is not a number is no notch.
float wheel_notches(float notch_sum);

// Advances the run by this frame's time and the (routed) notches `w`, and returns the
// factor the notches act with: 1 plus 4 per second the run has lasted, at most 6.
float wheel_factor(WheelRun& run, float w, float frame_dt);

// The brush after `w` notches with factor `f`, 0.25 units per notch, within its limits.
float brush_after_wheel(float brush_radius, float w, float f);

// Zoom kept in [1, 40]; a zoom that is not a number becomes 1.
float clamp_zoom(float zoom);

// The world follows the pointer: a pointer movement of `delta` logical pixels moves the
// world point under it along.
void pan_camera(Camera& camera, glm::vec2 delta);

// Zooms by 1.03^(w x f) about the pointer at `mouse` (logical pixels) so that the world
// point under it stays there; at a zoom limit the camera does not move.
void zoom_about_pointer(Camera& camera, LogicalScreen screen, glm::vec2 mouse, float w, float f);

}  // namespace sorvane
