// The CHARGE tool as a user meets it: two heaps of stone on the floor, the TOOLS tab, the
// CHARGE button, the button held over the left heap. The button and the brush outline take
// the tool's yellow; the world, saved right after the release (the open dialog pauses it),
// holds charge on the stone of the left heap, about the brush, and none on the right heap.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>

// The scenario headers come before the harness: Xlib's macros (Status, True) clash.
#include "scenario/scenario_json.h"
#include "e2e/program_session.h"

namespace sorvane::e2e {
namespace {

namespace fs = std::filesystem;

// The start view maps world units to 7.5 pixels, the world's centre to (400, 300).
constexpr double PIXELS_PER_UNIT = 7.5;
constexpr double BRUSH_RADIUS = 3.5;
// Where the button is held: on the floor, inside the left heap.
constexpr int CHARGE_X = 235;
constexpr int CHARGE_Y = 425;

// The CHARGE button's fill when chosen.
bool tool_yellow(Rgb c) { return c.r > 200 && c.g > 170 && c.b < 110; }
// The brush outline: the tool's yellow at 0.72 over the black, the world's grey or stone.
bool outline_yellow(Rgb c) { return c.r > 170 && c.g > 145 && c.b < 100 && c.r > c.g; }

// Pixels of the brush outline around the pointer.
int outline_pixels(const Screenshot& shot, int cx, int cy) {
  int n = 0;
  for (int y = cy - 34; y <= cy + 34; ++y) {
    for (int x = cx - 34; x <= cx + 34; ++x) n += outline_yellow(shot.at(x, y)) ? 1 : 0;
  }
  return n;
}

// Whether the heaps landed: stone in the floor's band and none above it.
bool landed(const Screenshot& shot) {
  return stone_pixels(shot, TOP_Y, 360) == 0 && stone_pixels(shot, 360, FLOOR_Y) > 300;
}

TEST(ProgramTools, ChargeToolChargesTheStoneUnderTheBrush) {
  if (!have_xvfb()) GTEST_SKIP() << "no Xvfb";
  TestDisplay xvfb;
  ASSERT_TRUE(start_test_display(xvfb, "1024x768x24")) << "Xvfb did not start or took no connection";
  Session s;
  ASSERT_TRUE(start_fresh_session(s, xvfb, "sorvane-charge")) << read_file(s.err);

  // Stone (the SOLID tab selects it) in two heaps, far apart.
  ASSERT_TRUE(s.choose_tab(399)) << "SOLID not chosen; stderr:\n" << read_file(s.err);
  for (const char* x : {"250", "540"}) {
    ASSERT_TRUE(xdotool(s.display, {"mousemove", "--window", s.id, x, "300", "mousedown", "1"}));
    std::this_thread::sleep_for(std::chrono::milliseconds(1200));
    ASSERT_TRUE(xdotool(s.display, {"mouseup", "1"}));
  }
  ASSERT_TRUE(xdotool(s.display, {"mousemove", "--window", s.id, "400", "590"}));
  ASSERT_TRUE(wait_until([&] { return landed(s.shot()); }, std::chrono::seconds(60)))
      << "the stone did not land; stderr:\n" << read_file(s.err);

  // TOOLS, then CHARGE: the button lights up in the tool's yellow.
  ASSERT_TRUE(s.choose_tab(671)) << "TOOLS not chosen; stderr:\n" << read_file(s.err);
  ASSERT_TRUE(s.click(745, 568));
  EXPECT_TRUE(wait_until([&] { return tool_yellow(s.shot().at(700, 556)); },
                         std::chrono::seconds(30)))
      << "the CHARGE button is not lit";

  // Hold the button over the left heap; the brush outline shows in yellow around the
  // pointer once a frame has seen it there.
  ASSERT_TRUE(xdotool(s.display, {"mousemove", "--window", s.id, std::to_string(CHARGE_X),
                                  std::to_string(CHARGE_Y), "mousedown", "1"}));
  EXPECT_TRUE(wait_until([&] { return outline_pixels(s.shot(), CHARGE_X, CHARGE_Y) > 40; },
                         std::chrono::seconds(30)))
      << "no yellow brush outline";
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  ASSERT_TRUE(xdotool(s.display, {"mouseup", "1", "mousemove", "--window", s.id, "151", "29",
                                  "click", "1"}));
  ASSERT_TRUE(wait_until([&] { return s.dialog_shown(); }, std::chrono::seconds(30)))
      << "no save dialog; stderr:\n" << read_file(s.err);
  ASSERT_TRUE(xdotool(s.display, {"type", "--window", s.id, "charged"}));
  ASSERT_TRUE(xdotool(s.display, {"key", "--window", s.id, "Return"}));
  const fs::path saved = s.dir / "scenarios" / "charged.json";
  ASSERT_TRUE(wait_until([&] { return fs::exists(saved); }, std::chrono::seconds(60)))
      << "no file; stderr:\n" << read_file(s.err);
  ASSERT_TRUE(wait_until([&] { return !s.dialog_shown(); }, std::chrono::seconds(30)));
  Result<ScenarioFile> world = read_scenario_file(slurp(saved));
  ASSERT_TRUE(world.ok()) << world.error();

  // The pointer in world units. Charged stone repels charged stone, so the charged
  // particles spread somewhat past the brush, within the left heap, and the more frames run
  // before the save the farther (a busy machine's frames are few and slow, so the test
  // cannot hold that time); the right heap lies some 40 units away and takes none.
  const double px = (CHARGE_X - 400) / PIXELS_PER_UNIT;
  const double py = (300 - CHARGE_Y) / PIXELS_PER_UNIT;
  int charged = 0, right_heap = 0;
  for (const ScenarioParticle& p : world->particles) {
    const double d = std::hypot(p.position[0] - px, p.position[1] - py);
    if (p.position[0] > 0.0) {
      ++right_heap;
      EXPECT_EQ(p.charge, 0.0f) << "charge on the right heap at (" << p.position[0] << ", "
                                << p.position[1] << ")";
    }
    if (p.charge != 0.0f) {
      ++charged;
      EXPECT_GT(p.charge, 0.0f);
      EXPECT_LT(d, 4.0 * BRUSH_RADIUS) << "charge far from the brush at (" << p.position[0]
                                       << ", " << p.position[1] << ")";
    }
  }
  EXPECT_GE(charged, 5) << "the tool charged no stone";
  EXPECT_GT(right_heap, 20) << "the right heap is missing";
  EXPECT_FALSE(s.program.wait_for(std::chrono::milliseconds(1)).has_value())
      << "the program ended; stderr:\n" << read_file(s.err);

  remove_session_files(s);
}

}  // namespace
}  // namespace sorvane::e2e
