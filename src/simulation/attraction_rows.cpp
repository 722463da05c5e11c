// Laying a kind's attraction grid out by rows: each cell's count goes to its place in the
// box, a prefix sum gives every cell its start, and each cell's list (already in particle
// order) is copied there. The arrays keep their storage from step to step.
#include "simulation/attraction_rows.h"

#include "simulation/scratch_growth.h"

namespace sorvane {

void build_attraction_rows(const SpatialGrid& grid, AttractionRows& rows) {
  const std::size_t n = grid.entries.size();
  rows.on = grid.dense_on && n > 0 && grid.entry_points.size() == n;
  if (!rows.on) return;
  rows.x0 = grid.dense_x;
  rows.y0 = grid.dense_y;
  rows.width = grid.dense_width;
  rows.height = grid.dense_height;
  const std::size_t size = static_cast<std::size_t>(rows.width) * rows.height;
  assign_with_headroom(rows.starts, size + 1, 0u);
  const std::size_t cells = grid_cell_count(grid);
  uint32_t* const starts = rows.starts.data();
  // Every cell lies in the box; the differences from its corner are below its sides.
  auto place = [&](std::size_t c) {
    const CellKey k = grid.cell_keys[c];
    return static_cast<std::size_t>(static_cast<uint32_t>(k.y) - static_cast<uint32_t>(rows.y0)) *
               rows.width +
           (static_cast<uint32_t>(k.x) - static_cast<uint32_t>(rows.x0));
  };
  for (std::size_t c = 0; c < cells; ++c) {
    starts[place(c) + 1] = grid.cell_start[c + 1] - grid.cell_start[c];
  }
  for (std::size_t i = 1; i <= size; ++i) starts[i] += starts[i - 1];
  resize_with_headroom(rows.x, n + 4);
  resize_with_headroom(rows.y, n + 4);
  resize_with_headroom(rows.ids, n + 4);
  for (std::size_t e = n; e < n + 4; ++e) {
    rows.x[e] = 0.0f;
    rows.y[e] = 0.0f;
    rows.ids[e] = 0;
  }
  for (std::size_t c = 0; c < cells; ++c) {
    uint32_t to = starts[place(c)];
    for (uint32_t e = grid.cell_start[c], end = grid.cell_start[c + 1]; e < end; ++e, ++to) {
      rows.x[to] = grid.entry_points[e].x;
      rows.y[to] = grid.entry_points[e].y;
      rows.ids[to] = grid.entries[e];
    }
  }
}

}  // namespace sorvane
