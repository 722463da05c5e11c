// The DRAG tool as a user meets it: a layer of stone on the floor (its stones bond as they
// settle), the TOOLS tab (DRAG is its first tool), the button held on the layer and the
// pointer drawn up. The stone under the brush follows the pointer up the world, tearing
// the bonds it is pulled out of, and once the button is let go everything falls back and
// rests on the floor again, none of it lost.
#include <gtest/gtest.h>

#include "e2e/program_session.h"

namespace sorvane::e2e {
namespace {

constexpr int HEAP_X = 300;
constexpr int GRAB_Y = 420;
constexpr int LIFT_Y = 215;  // where the pointer ends, near the world's top

// Stone low in the world (a layer of two strokes, here and there a stone on another) and
// none above it.
bool landed(const Screenshot& shot) {
  return stone_pixels(shot, TOP_Y, 330) == 0 && stone_pixels(shot, 330, FLOOR_Y) > 300;
}

TEST(ProgramTools, DragToolLiftsBondedStoneThatFallsBackWhenLetGo) {
  if (!have_xvfb()) GTEST_SKIP() << "no Xvfb";
  TestDisplay xvfb;
  ASSERT_TRUE(start_test_display(xvfb, "1024x768x24")) << "Xvfb did not start or took no connection";
  Session s;
  ASSERT_TRUE(start_fresh_session(s, xvfb, "sorvane-drag")) << read_file(s.err);

  // Stone (the SOLID tab selects it), two strokes across the left of the world, left to
  // settle and bond into one layer.
  ASSERT_TRUE(s.choose_tab(399)) << "SOLID not chosen; stderr:\n" << read_file(s.err);
  for (const char* y : {"300", "330"}) {
    ASSERT_TRUE(xdotool(s.display, {"mousemove", "--window", s.id, "200", y, "mousedown", "1"}));
    for (int x = 200; x <= 460; x += 10) {
      ASSERT_TRUE(xdotool(s.display, {"mousemove", "--window", s.id, std::to_string(x), y}));
      std::this_thread::sleep_for(std::chrono::milliseconds(30));
    }
    ASSERT_TRUE(xdotool(s.display, {"mouseup", "1"}));
  }
  ASSERT_TRUE(xdotool(s.display, {"mousemove", "--window", s.id, "400", "590"}));
  ASSERT_TRUE(wait_until([&] { return landed(s.shot()); }, std::chrono::seconds(60)))
      << "the stone did not land; stderr:\n" << read_file(s.err);
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  const int resting = stone_pixels(s.shot(), TOP_Y, FLOOR_Y);

  // TOOLS chooses DRAG; hold the button on the layer and draw the pointer up in short steps,
  // each long enough for a frame to see it.
  ASSERT_TRUE(s.choose_tab(671)) << "TOOLS not chosen; stderr:\n" << read_file(s.err);
  ASSERT_TRUE(xdotool(s.display, {"mousemove", "--window", s.id, std::to_string(HEAP_X),
                                  std::to_string(GRAB_Y), "mousedown", "1"}));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  for (int y = GRAB_Y; y >= LIFT_Y; y -= 10) {
    ASSERT_TRUE(xdotool(s.display, {"mousemove", "--window", s.id, std::to_string(HEAP_X),
                                    std::to_string(y)}));
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
  }
  // The grabbed stone reaches the pointer's height, far above the layer.
  EXPECT_TRUE(wait_until([&] { return stone_pixels(s.shot(), TOP_Y, LIFT_Y + 25) > 100; },
                         std::chrono::seconds(30)))
      << "no stone followed the pointer up; stderr:\n" << read_file(s.err);

  // Let go: all of it falls back and rests low on the floor (on the layer, it may stand a
  // little higher than the layer did).
  ASSERT_TRUE(xdotool(s.display, {"mouseup", "1", "mousemove", "--window", s.id, "400", "590"}));
  ASSERT_TRUE(wait_until([&] { return stone_pixels(s.shot(), TOP_Y, 300) == 0; }, std::chrono::seconds(60)))
      << "the stone did not fall back; stderr:\n" << read_file(s.err);
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  EXPECT_GT(stone_pixels(s.shot(), TOP_Y, FLOOR_Y), resting * 8 / 10) << "stone went missing";
  EXPECT_FALSE(s.program.wait_for(std::chrono::milliseconds(1)).has_value())
      << "the program ended; stderr:\n" << read_file(s.err);

  remove_session_files(s);
}

}  // namespace
}  // namespace sorvane::e2e
