// Camera and wheel arithmetic, all in f32 as the view is drawn.
#include "app/camera_input.h"

#include <cmath>

#include "base/numbers.h"

namespace sorvane {

namespace {

// Turns wheel notches and pointer drags into changes of the brush radius, the zoom and the camera
// centre. The time between notches, remembered in the caller's WheelRun, gives a factor that
// scales the brush step or the zoom exponent.
constexpr float NO_NOTCH = 1.1920929e-7f;
constexpr float FACTOR_PER_SECOND = 4.0f;
constexpr float MAX_FACTOR = 6.0f;
constexpr float BRUSH_PER_NOTCH = 0.25f;
constexpr float ZOOM_PER_NOTCH = 1.03f;

// Screen y grows downwards and world y upwards, hence the minus.
glm::vec2 world_under(const Camera& c, LogicalScreen screen, glm::vec2 mouse, float zoom) {
  return {c.center_x + (mouse.x - screen.width / 2.0f) / zoom,
          c.center_y - (mouse.y - screen.height / 2.0f) / zoom};
}

}  // namespace

float wheel_notches(float notch_sum) {
  if (std::isnan(notch_sum)) return 0.0f;
  return clamp_keep_nan(notch_sum, -WHEEL_NOTCH_LIMIT, WHEEL_NOTCH_LIMIT);
}

float wheel_factor(WheelRun& run, float w, float frame_dt) {
  run.idle_time += fmax_ignore_nan(frame_dt, 0.0f);
  // Written as a negation so that a NaN also counts as no notch.
  if (!(std::fabs(w) > NO_NOTCH)) {
    if (run.idle_time > WHEEL_RUN_GAP) {
      run.streak_time = 0.0f;
      run.direction = 0;
    }
    return 1.0f;
  }
  const int8_t d = w > 0.0f ? 1 : -1;
  float f = 1.0f;
  // Notches 0.1 s apart act with 1, 1.4, 1.8 and so on, reaching the cap after 1.25 s. A pause or
  // a reversal starts again at 1.
  if (run.idle_time <= WHEEL_RUN_GAP && d == run.direction) {
    run.streak_time += run.idle_time;
    f = 1.0f + FACTOR_PER_SECOND * run.streak_time;
  } else {
    run.streak_time = 0.0f;
  }
  run.direction = d;
  run.idle_time = 0.0f;
  return std::fmin(f, MAX_FACTOR);
}

float brush_after_wheel(float brush_radius, float w, float f) {
  return std::fmin(std::fmax(brush_radius + w * BRUSH_PER_NOTCH * f, MIN_BRUSH_RADIUS),
                   MAX_BRUSH_RADIUS);
}

float clamp_zoom(float zoom) { return std::fmin(std::fmax(zoom, MIN_ZOOM), MAX_ZOOM); }

void pan_camera(Camera& camera, glm::vec2 delta) {
  camera.center_x -= delta.x / camera.zoom;
  camera.center_y += delta.y / camera.zoom;
}

void zoom_about_pointer(Camera& camera, LogicalScreen screen, glm::vec2 mouse, float w, float f) {
  const float z = camera.zoom;
  const glm::vec2 before = world_under(camera, screen, mouse, z);
  const float z2 = clamp_zoom(z * std::pow(ZOOM_PER_NOTCH, w * f));
  camera.zoom = z2;
  const glm::vec2 after = world_under(camera, screen, mouse, z2);
  // Moving the centre by the difference puts the old world point back under the pointer; at a
  // limit both points are equal.
  camera.center_x += before.x - after.x;
  camera.center_y += before.y - after.y;
  camera.zoom = clamp_zoom(camera.zoom);
}

}  // namespace sorvane
