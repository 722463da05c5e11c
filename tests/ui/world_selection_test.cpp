// The copy selection takes points within one particle margin of its rectangle and, on a
// finite wraparound world, points whose periodic image falls inside.
#include "ui/world_selection.h"

#include <gtest/gtest.h>

namespace sorvane {
namespace {

TEST(SelectionContainsPoint, WidensByTheMarginAndFollowsWraparoundImages) {
  WorldBounds wall;
  wall.half_width = 10.0f;
  wall.half_height = 10.0f;
  WorldBounds wrap = wall;
  wrap.border_mode = BorderMode::wraparound;
  WorldBounds infinite_wrap = wrap;
  infinite_wrap.infinite = true;
  struct Case {
    const char* what;
    WorldSelection selection;
    glm::vec2 point;
    bool inside;
  };
  const WorldSelection middle{0.0f, 0.0f, 2.0f, 2.0f, wall};
  const Case cases[] = {
      {"inside", middle, {1.0f, 1.0f}, true},
      {"0.44 left of the edge", middle, {-0.44f, 1.0f}, true},
      {"0.45 left of the edge", middle, {-0.45f, 1.0f}, false},
      {"0.44 above the top", middle, {1.0f, 2.44f}, true},
      // Period 19.12: the image of x = -9.5 is at 9.62, within 9.5 + 0.44.
      {"image across a wraparound edge", {5.0f, -1.0f, 9.5f, 1.0f, wrap}, {-9.5f, 0.0f}, true},
      {"no images behind a wall", {5.0f, -1.0f, 9.5f, 1.0f, wall}, {-9.5f, 0.0f}, false},
      {"no images on an infinite canvas", {5.0f, -1.0f, 9.5f, 1.0f, infinite_wrap}, {-9.5f, 0.0f}, false},
      {"image too far from the edge", {5.0f, -1.0f, 9.0f, 1.0f, wrap}, {-9.5f, 0.0f}, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(selection_contains_point(c.selection, c.point), c.inside) << c.what;
  }
}

}  // namespace
}  // namespace sorvane
