// The index ranges reach one line beyond the visible rectangle on each side, and a line
// is not cut along its own direction, so a finite box shows a line or two just outside
// its edge, spanning the visible part of the box.
#include "ui/world_grid.h"

#include <cmath>

#include "base/numbers.h"

namespace sorvane {
namespace {

constexpr float BASE_SPACING = 1.76f;
constexpr float MIN_CELL_PIXELS = 8.0f;
constexpr Color GRID_COLOR = {0.62f, 0.68f, 0.78f, 0.14f};
constexpr Color AXIS_COLOR = {0.78f, 0.88f, 1.0f, 0.24f};
constexpr float GRID_THICKNESS = 1.0f;
constexpr float AXIS_THICKNESS = 1.5f;
// The spacing keeps a cell at 8 pixels or more, so a sane window has a few hundred lines;
// this only guards against absurd inputs (a window of millions of pixels).
constexpr int64_t MAX_LINES_PER_AXIS = 1 << 16;

// A line across [lo, hi] at `at` on the other axis, cut to the disc's chord when asked.
std::optional<GridLine> grid_line(const GridLayout& g, int64_t index, float lo, float hi,
                                  bool vertical) {
  const float at = static_cast<float>(index) * g.spacing;
  float from = lo, to = hi;
  if (g.chords) {
    if (std::fabs(at) > g.disc_radius) return std::nullopt;
    float half = std::sqrt(g.disc_radius * g.disc_radius - at * at);
    from = fmax_ignore_nan(-half, lo);
    to = fmin_ignore_nan(half, hi);
  }
  if (!(from < to)) return std::nullopt;
  GridLine line;
  line.a = vertical ? glm::vec2(at, from) : glm::vec2(from, at);
  line.b = vertical ? glm::vec2(at, to) : glm::vec2(to, at);
  line.axis = index == 0;
  return line;
}

}  // namespace

float grid_spacing(float zoom) {
  float k = fmax_ignore_nan(0.0f, std::ceil(std::log2(MIN_CELL_PIXELS / (zoom * BASE_SPACING))));
  return BASE_SPACING * std::exp2(k);
}

GridLayout grid_layout(const Camera& camera, LogicalScreen screen, const WorldBounds& bounds) {
  GridLayout g;
  const float hx = screen.width / (2.0f * camera.zoom);
  const float hy = screen.height / (2.0f * camera.zoom);
  g.min = {camera.center_x - hx, camera.center_y - hy};
  g.max = {camera.center_x + hx, camera.center_y + hy};
  if (!bounds.infinite) {
    g.min = {fmax_ignore_nan(g.min.x, -bounds.half_width), fmax_ignore_nan(g.min.y, -bounds.half_height)};
    g.max = {fmin_ignore_nan(g.max.x, bounds.half_width), fmin_ignore_nan(g.max.y, bounds.half_height)};
    if (bounds.circular) {
      g.chords = true;
      g.disc_radius = fmax_ignore_nan(fmin_ignore_nan(bounds.half_width, bounds.half_height), 0.0f);
    }
  }
  // Written as "not greater" so that a NaN rectangle draws nothing as well.
  if (!(g.max.x > g.min.x) || !(g.max.y > g.min.y)) return g;
  g.spacing = grid_spacing(camera.zoom);
  g.first_column = to_i64(std::floor(g.min.x / g.spacing)) - 1;
  g.last_column = to_i64(std::ceil(g.max.x / g.spacing)) + 1;
  g.first_row = to_i64(std::floor(g.min.y / g.spacing)) - 1;
  g.last_row = to_i64(std::ceil(g.max.y / g.spacing)) + 1;
  if (g.last_column - g.first_column > MAX_LINES_PER_AXIS ||
      g.last_row - g.first_row > MAX_LINES_PER_AXIS) {
    return g;
  }
  g.empty = false;
  return g;
}

std::optional<GridLine> vertical_grid_line(const GridLayout& grid, int64_t column) {
  return grid_line(grid, column, grid.min.y, grid.max.y, true);
}

std::optional<GridLine> horizontal_grid_line(const GridLayout& grid, int64_t row) {
  return grid_line(grid, row, grid.min.x, grid.max.x, false);
}

void append_grid(MeshBatch& batch, const Camera& camera, LogicalScreen screen,
                 const WorldBounds& bounds) {
  const GridLayout grid = grid_layout(camera, screen, bounds);
  if (grid.empty) return;
  auto draw = [&](const std::optional<GridLine>& line) {
    if (!line) return;
    append_line(batch, world_to_screen(camera, screen, line->a), world_to_screen(camera, screen, line->b),
                line->axis ? AXIS_THICKNESS : GRID_THICKNESS, line->axis ? AXIS_COLOR : GRID_COLOR);
  };
  for (int64_t i = grid.first_column; i <= grid.last_column; ++i) draw(vertical_grid_line(grid, i));
  for (int64_t j = grid.first_row; j <= grid.last_row; ++j) draw(horizontal_grid_line(grid, j));
}

}  // namespace sorvane
