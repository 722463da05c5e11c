// Wheel notches and their acceleration, the brush and zoom limits, zoom about the pointer
// and panning.
#include "app/camera_input.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace sorvane {
namespace {

// Checks how wheel and drag input becomes a brush size or a camera. A frame's wheel sum is limited
// to a notch count, a factor grows while the wheel keeps turning, and both then scale the change
// of brush or zoom. The factor depends on earlier frames through WheelRun, so its cases are
// sequences of steps, while the other tables hold independent cases. NaN stands in for broken
// input, which has to come out as a usable number.
constexpr float NaN = std::numeric_limits<float>::quiet_NaN();

// The limit keeps the sign, so -120 gives -8. NaN counts as no movement; comparisons with it are
// false, so a plain clamp could pass it on.
TEST(CameraInput, NotchesAreTheFrameSumLimitedToEight) {
  struct Case {
    float sum, notches;
  };
  // The window framework already counts notches: a fast spin of 20 in a slow frame stays
  // 20 (then 8), it is not taken as raw units.
  const Case cases[] = {{1.0f, 1.0f}, {3.0f, 3.0f}, {-2.5f, -2.5f}, {20.0f, 8.0f},
                        {-120.0f, -8.0f}, {0.0f, 0.0f}, {NaN, 0.0f}};
  for (const Case& c : cases) EXPECT_EQ(wheel_notches(c.sum), c.notches) << c.sum;
}

// The factor is 1 + 4 × the run's seconds, at most 6: six steps of 0.2 s give 5.8, and the seventh
// would give 6.6. Quiet frames return 1 but their time still counts, so two of 0.1 s followed by a
// notch give 1.8.
TEST(CameraInput, AccelerationGrowsWithTheRunsDurationUpToSix) {
  struct Step {
    float dt;  // frame time before this frame's wheel
    float w;
    float factor;
  };
  struct Case {
    const char* what;
    std::vector<Step> steps;
  };
  const Case cases[] = {
      {"two notches 0.1 s apart", {{0.0f, 1.0f, 1.0f}, {0.1f, 1.0f, 1.4f}}},
      {"runs on over quiet frames", {{0.0f, 1.0f, 1.0f}, {0.1f, 0.0f, 1.0f}, {0.1f, -0.0f, 1.0f},
                                     {0.0f, 1.0f, 1.8f}}},
      {"other direction starts anew", {{0.0f, 1.0f, 1.0f}, {0.1f, -1.0f, 1.0f}, {0.1f, -1.0f, 1.4f}}},
      {"a gap over 0.22 s starts anew", {{0.0f, 1.0f, 1.0f}, {0.23f, 1.0f, 1.0f}}},
      {"a quiet frame past the gap ends the run", {{0.0f, 1.0f, 1.0f}, {0.3f, 0.0f, 1.0f},
                                                   {0.0f, 1.0f, 1.0f}}},
      {"capped at 6", {{0.0f, 1.0f, 1.0f}, {0.2f, 1.0f, 1.8f}, {0.2f, 1.0f, 2.6f},
                       {0.2f, 1.0f, 3.4f}, {0.2f, 1.0f, 4.2f}, {0.2f, 1.0f, 5.0f},
                       {0.2f, 1.0f, 5.8f}, {0.2f, 1.0f, 6.0f}}},
      {"a negative frame time adds nothing", {{0.0f, 1.0f, 1.0f}, {-5.0f, 1.0f, 1.0f}}},
  };
  for (const Case& c : cases) {
    // One run per case, kept across its steps; sharing it between cases would carry over duration
    // and direction.
    WheelRun run;
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      EXPECT_NEAR(wheel_factor(run, c.steps[i].w, c.steps[i].dt), c.steps[i].factor, 1e-5f)
          << c.what << ", step " << i;
    }
  }
}

// The brush changes by 0.25 × notches × factor, so 3.5 with -2 notches at 1.5 becomes 2.75, and
// the result stays within 0.66 to 240. Zoom stays within 1 to 40, with NaN falling to the lower
// limit.
TEST(CameraInput, BrushAndZoomLimits) {
  struct Case {
    float brush, w, f, expected;
  };
  const Case cases[] = {
      {3.5f, 1.0f, 1.0f, 3.75f}, {3.5f, -2.0f, 1.5f, 2.75f}, {0.66f, -8.0f, 6.0f, 0.66f},
      {240.0f, 8.0f, 6.0f, 240.0f}, {239.9f, 1.0f, 1.0f, 240.0f},
  };
  for (const Case& c : cases) {
    EXPECT_FLOAT_EQ(brush_after_wheel(c.brush, c.w, c.f), c.expected) << c.brush << " " << c.w;
  }
  EXPECT_EQ(clamp_zoom(0.5f), 1.0f);
  EXPECT_EQ(clamp_zoom(41.0f), 40.0f);
  EXPECT_EQ(clamp_zoom(NaN), 1.0f);
  EXPECT_EQ(clamp_zoom(7.5f), 7.5f);
}

TEST(CameraInput, ZoomKeepsTheWorldPointUnderThePointer) {
  const LogicalScreen screen{800.0f, 600.0f};
  struct Case {
    const char* what;
    Camera start;
    glm::vec2 mouse;
    float w;
    float zoom;
    bool camera_moves;
  };
  const Case cases[] = {
      {"at the centre", {2.0f, 3.0f, 7.5f}, {400.0f, 300.0f}, 3.0f, 7.5f * std::pow(1.03f, 3.0f), false},
      {"at a corner", {2.0f, 3.0f, 7.5f}, {0.0f, 0.0f}, 5.0f, 7.5f * std::pow(1.03f, 5.0f), true},
      {"out at a corner", {2.0f, 3.0f, 7.5f}, {800.0f, 600.0f}, -4.0f, 7.5f * std::pow(1.03f, -4.0f), true},
      {"already at 40", {2.0f, 3.0f, 40.0f}, {0.0f, 0.0f}, 2.0f, 40.0f, false},
      {"already at 1", {2.0f, 3.0f, 1.0f}, {0.0f, 0.0f}, -2.0f, 1.0f, false},
  };
  for (const Case& c : cases) {
    Camera cam = c.start;
    // Screen y grows downwards and world y upwards, hence the minus. In the corner case world x is
    // 2 - 400 / 7.5 = -51.33; at zoom 8.69 the centre must move to about -5.33 to keep it there.
    const glm::vec2 before{cam.center_x + (c.mouse.x - 400.0f) / cam.zoom,
                           cam.center_y - (c.mouse.y - 300.0f) / cam.zoom};
    zoom_about_pointer(cam, screen, c.mouse, c.w, 1.0f);
    EXPECT_NEAR(cam.zoom, c.zoom, 1e-4f) << c.what;
    const glm::vec2 after{cam.center_x + (c.mouse.x - 400.0f) / cam.zoom,
                          cam.center_y - (c.mouse.y - 300.0f) / cam.zoom};
    EXPECT_NEAR(after.x, before.x, 1e-4f) << c.what;
    EXPECT_NEAR(after.y, before.y, 1e-4f) << c.what;
    // Compared exactly: with the pointer at the centre, or the zoom already at its limit, the
    // centre may not drift even by rounding.
    EXPECT_EQ(cam.center_x != c.start.center_x, c.camera_moves) << c.what;
  }
}

TEST(CameraInput, PanningMovesTheWorldWithThePointer) {
  Camera cam{1.0f, 1.0f, 10.0f};
  // The drag is divided by the zoom: 20 / 10 moves the centre 2 left, and 30 / 10 moves it 3 down.
  pan_camera(cam, {20.0f, -30.0f});  // right and up on the screen
  EXPECT_FLOAT_EQ(cam.center_x, -1.0f);
  EXPECT_FLOAT_EQ(cam.center_y, -2.0f);
}

}  // namespace
}  // namespace sorvane
