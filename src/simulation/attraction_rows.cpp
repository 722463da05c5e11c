// Laying a kind's attraction entries out by rows, straight from the inputs of its grid:
// the members' cells give the occupied box, each member is counted at its cell's place
// in the box, a prefix sum gives every cell its start, and the members (in particle
// order) are placed at their cells' starts, so each cell's entries keep particle order.
// The arrays keep their storage from step to step.
#include "simulation/attraction_rows.h"

#include "simulation/scratch_growth.h"

namespace sorvane {

bool build_attraction_rows(const SpatialGrid& inputs, AttractionRows& rows) {
  rows.on = false;
  const std::size_t n = inputs.members.size();
  if (n == 0 || inputs.points.size() != n || inputs.keys.size() != n) return false;
  const CellKey* const keys = inputs.keys.data();
  int32_t x0 = keys[0].x, x1 = x0, y0 = keys[0].y, y1 = y0;
  for (std::size_t m = 1; m < n; ++m) {
    x0 = std::min(x0, keys[m].x);
    x1 = std::max(x1, keys[m].x);
    y0 = std::min(y0, keys[m].y);
    y1 = std::max(y1, keys[m].y);
  }
  // A box of at most a few cells per member, as the grid's dense table takes: scattered
  // members would make the box, and the starts, far larger than the entries.
  const int64_t width = static_cast<int64_t>(x1) - x0 + 1;
  const int64_t height = static_cast<int64_t>(y1) - y0 + 1;
  const int64_t limit = static_cast<int64_t>(std::max<std::size_t>(4 * n, 4096));
  if (width > limit || height > limit || width * height > limit) return false;
  rows.on = true;
  rows.cell = inputs.cell_size;
  rows.x0 = x0;
  rows.y0 = y0;
  rows.width = static_cast<uint32_t>(width);
  rows.height = static_cast<uint32_t>(height);
  const std::size_t size = static_cast<std::size_t>(width * height);
  // Counted two places on, summed, then advanced one place on as members are placed:
  // starts[i] ends as the start of cell i (and starts[size] as the end of the last).
  assign_with_headroom(rows.starts, size + 2, 0u);
  uint32_t* const starts = rows.starts.data();
  // Every key lies in the box; the differences from its corner are below its sides.
  auto place = [&](CellKey k) {
    return static_cast<std::size_t>(static_cast<uint32_t>(k.y) - static_cast<uint32_t>(y0)) *
               rows.width +
           (static_cast<uint32_t>(k.x) - static_cast<uint32_t>(x0));
  };
  for (std::size_t m = 0; m < n; ++m) ++starts[place(keys[m]) + 2];
  for (std::size_t i = 2; i < size + 2; ++i) starts[i] += starts[i - 1];
  resize_with_headroom(rows.x, n + 4);
  resize_with_headroom(rows.y, n + 4);
  resize_with_headroom(rows.ids, n + 4);
  for (std::size_t e = n; e < n + 4; ++e) {
    rows.x[e] = 0.0f;
    rows.y[e] = 0.0f;
    rows.ids[e] = 0;
  }
  const Vec2* const points = inputs.points.data();
  const uint32_t* const members = inputs.members.data();
  for (std::size_t m = 0; m < n; ++m) {
    const uint32_t to = starts[place(keys[m]) + 1]++;
    rows.x[to] = points[m].x;
    rows.y[to] = points[m].y;
    rows.ids[to] = members[m];
  }
  return true;
}

}  // namespace sorvane
