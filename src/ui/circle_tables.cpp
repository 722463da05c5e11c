// Angles are computed and evaluated in single precision, like everything else drawn.
#include "ui/circle_tables.h"

#include <cmath>
#include <numbers>

namespace sorvane {

CircleTables make_circle_tables() {
  CircleTables t;
  // Slot 0 is never written and stays empty; slot n holds n points, 3n fan indices and 6n ring
  // indices.
  for (int n = 1; n <= MAX_CIRCLE_SIDES; ++n) {
    auto& points = t.circle_points[static_cast<std::size_t>(n)];
    auto& fan = t.fan_indices[static_cast<std::size_t>(n)];
    auto& ring = t.ring_indices[static_cast<std::size_t>(n)];
    for (int i = 0; i < n; ++i) {
      float a = 2.0f * std::numbers::pi_v<float> * static_cast<float>(i) / static_cast<float>(n);
      points.push_back({std::cos(a), std::sin(a)});
    }
    for (int k = 1; k <= n; ++k) {
      int next = k < n ? k + 1 : 1;
      for (int i : {0, k, next}) fan.push_back(static_cast<uint16_t>(i));
    }
    for (int k = 0; k < n; ++k) {
      // The last side closes onto the first point pair: for n = 3, k = 2 gives j = 0 and the
      // indices 4, 0, 5, 5, 0, 1.
      int j = k + 1 < n ? k + 1 : 0;
      for (int i : {2 * k, 2 * j, 2 * k + 1, 2 * k + 1, 2 * j, 2 * j + 1})
        ring.push_back(static_cast<uint16_t>(i));
    }
  }
  return t;
}

int polygon_sides(uint8_t render_detail, float radius) {
  // Columns: r < 2, 2 <= r < 3, 3 <= r < 5, r >= 5.
  static constexpr int FAST[4] = {6, 6, 10, 10};
  // The 32 here equals MAX_CIRCLE_SIDES; a larger count would index past the tables.
  static constexpr int HIGH[4] = {8, 16, 16, 32};
  static constexpr int BALANCED[4] = {6, 10, 10, 20};
  // Limits belong to the bigger column, so radius 3 picks column 2. A NaN radius fails each test
  // and lands in column 3.
  int column = radius < 2.0f ? 0 : radius < 3.0f ? 1 : radius < 5.0f ? 2 : 3;
  const int* row = render_detail == 0 ? FAST : render_detail == 2 ? HIGH : BALANCED;
  return row[column];
}

}  // namespace sorvane
