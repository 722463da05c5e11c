// The plain rectangle test runs first; images are only looked for on a finite
// wraparound world, where a point near one edge is also seen near the opposite one.
#include "ui/world_selection.h"

namespace sorvane {
namespace {

constexpr float SELECTION_MARGIN = 0.44f;

bool inside_widened(const WorldSelection& s, glm::vec2 p) {
  return s.min_x - SELECTION_MARGIN <= p.x && p.x <= s.max_x + SELECTION_MARGIN &&
         s.min_y - SELECTION_MARGIN <= p.y && p.y <= s.max_y + SELECTION_MARGIN;
}

}  // namespace

bool selection_contains_point(const WorldSelection& selection, glm::vec2 point) {
  if (inside_widened(selection, point)) return true;
  if (!wraps(selection.bounds)) return false;
  const ImageOffsets images = wrap_image_offsets(point.x, point.y, selection.bounds, SELECTION_MARGIN);
  for (int i = 1; i < images.count; ++i) {
    if (inside_widened(selection, point + images.offsets[i])) return true;
  }
  return false;
}

}  // namespace sorvane
