// The start view (the world box, no status line over it), then a left-button stroke over
// the world with the initial material (the first tool of the palette) adds particles under
// the pointer; a few seconds later they have fallen and lie on the floor of the walled
// world, as the window's pixels show.
#include <algorithm>

#include "e2e/program_harness.h"

namespace sorvane::e2e {
namespace {

// Particles stay inside the walled box; coloured pixels elsewhere are the panels.
constexpr int MARGIN = 4;
// One frame's stroke covers about 1,700 pixels (some 55 particles in a brush of 26 pixels);
// the brush outline alone, in the tool's colour, is about 250.
constexpr int PAINTED_PIXELS = 800;

struct Coverage {
  int count = 0;
  int min_y = 1 << 30;
  int max_y = -1;
  double mean_y = 0.0;
};

Coverage particles_in(const Screenshot& shot) {
  Coverage c;
  double sum = 0.0;
  for (int y = TOP_Y - MARGIN; y <= FLOOR_Y + MARGIN && y < shot.height; ++y) {
    for (int x = LEFT_X - MARGIN; x <= RIGHT_X + MARGIN && x < shot.width; ++x) {
      if (!particle_pixel(shot.at(x, y))) continue;
      ++c.count;
      sum += y;
      c.min_y = std::min(c.min_y, y);
      c.max_y = std::max(c.max_y, y);
    }
  }
  if (c.count > 0) c.mean_y = sum / c.count;
  return c;
}

int count_below(const Screenshot& shot, int from_y) {
  int n = 0;
  for (int y = from_y; y <= FLOOR_Y + MARGIN && y < shot.height; ++y) {
    for (int x = LEFT_X - MARGIN; x <= RIGHT_X + MARGIN && x < shot.width; ++x) {
      n += particle_pixel(shot.at(x, y)) ? 1 : 0;
    }
  }
  return n;
}

TEST(ProgramPainting, StrokeAddsParticlesThatFallToTheFloor) {
  if (!have_xvfb()) GTEST_SKIP() << "no Xvfb";
  TestDisplay xvfb;
  ASSERT_TRUE(start_test_display(xvfb, "1024x768x24")) << "Xvfb did not start or took no connection";
  Display* dpy = xvfb.dpy;

  const std::string out = temp_path("sorvane-paint-out");
  const std::string err = temp_path("sorvane-paint-err");
  Child program;
  program.pid = start_program(xvfb.name, {}, out, err);
  ASSERT_GT(program.pid, 0);
  // The whole window on the screen, so that its pixels can be read; the pointer parked over
  // the palette strip (no brush outline) until the first frame shows the world box.
  std::optional<Window> window = place_window(xvfb.name, dpy, std::chrono::seconds(20));
  ASSERT_TRUE(window) << "no window; stderr:\n" << read_file(err);
  const std::string id = std::to_string(*window);
  Screenshot empty;
  for (auto end = Clock::now() + std::chrono::seconds(60); Clock::now() < end;) {
    empty = capture(dpy, *window);
    // A frame drawn before the pointer moved away still shows the brush outline.
    if (empty.width == 800 && empty.height == 600 && empty.at(400, 300).r > 20 &&
        particles_in(empty).count == 0) {
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_EQ(empty.width, 800);
  // The world box is drawn: its interior is the grey between the box edges.
  ASSERT_GT(empty.at(400, 300).r, 20) << "no world drawn; stderr:\n" << read_file(err);
  EXPECT_EQ(empty.at(400, 100).r, 0);
  EXPECT_EQ(particles_in(empty).count, 0);
  // The status line has its home on the settings panel's GPU tab, not over the world.
  int status_pixels = 0;
  for (int y = 62; y < 86; ++y) {
    for (int x = 18; x < 442; ++x) {
      const Rgb c = empty.at(x, y);
      status_pixels += (c.g > 180 && c.r > 120 && c.r < 230 && c.b < 120) ? 1 : 0;
    }
  }
  EXPECT_EQ(status_pixels, 0) << "a status line over the world";

  // Hold the button until the particles show: a loaded machine may run few frames a second
  // (or still be starting up), and painting needs a frame that sees the button down.
  ASSERT_TRUE(xdotool(xvfb.name, {"mousemove", "--window", id, "400", "250", "mousedown", "1"}));
  Coverage painted;
  for (auto end = Clock::now() + std::chrono::seconds(60); Clock::now() < end;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    painted = particles_in(capture(dpy, *window));
    if (painted.count > PAINTED_PIXELS) break;
  }
  ASSERT_TRUE(xdotool(xvfb.name, {"mouseup", "1", "mousemove", "--window", id, "400", "590"}));
  ASSERT_GT(painted.count, PAINTED_PIXELS) << "the stroke painted nothing; stderr:\n" << read_file(err);
  // Still around the stroke's centre (y 250, brush 3.5 units = 26 pixels).
  EXPECT_LT(painted.mean_y, 320.0);
  EXPECT_GT(painted.min_y, TOP_Y);

  // Wait for the fall, a few seconds at full frame rate; a loaded machine gets longer.
  Screenshot rested;
  Coverage settled;
  for (auto end = Clock::now() + std::chrono::seconds(90); Clock::now() < end;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    rested = capture(dpy, *window);
    settled = particles_in(rested);
    if (settled.mean_y > 400.0 &&
        count_below(rested, FLOOR_Y - 30) >= settled.count * 9 / 10) {
      break;
    }
  }
  EXPECT_GT(settled.count, painted.count / 2);
  // Everything lies on or above the floor line, nearly all of it in the bottom band.
  EXPECT_LE(settled.max_y, FLOOR_Y + 1);
  EXPECT_GT(settled.mean_y, 400.0);
  EXPECT_GE(count_below(rested, FLOOR_Y - 30), settled.count * 9 / 10);
  EXPECT_FALSE(program.wait_for(std::chrono::milliseconds(1)).has_value())
      << "the program ended; stderr:\n" << read_file(err);
  std::remove(out.c_str());
  std::remove(err.c_str());
}

}  // namespace
}  // namespace sorvane::e2e
