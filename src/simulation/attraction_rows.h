// One kind's attraction entries laid out by rows of cells: rows from below, each row from
// the left, each cell's entries in particle order, with the place where each cell of the
// occupied box starts. The search for a particle's partners visits the cells of each row
// it can reach from the left; here those cells' entries lie side by side, so the search
// reads one run per row instead of looking up and copying one short list per cell, and
// meets the entries in the same order as a walk over the kind's grid cells. Built from
// the inputs of the kind's grid when their cells fill a compact box; otherwise `on` is
// false and the grid is built and walked instead.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "base/cpu_features.h"
#include "simulation/spatial_grid.h"
#include "simulation/vec2.h"

namespace sorvane {

// The cells from (x0, y0) to (x1, y1), both corners included; empty when x0 > x1.
struct CellBox {
  int32_t x0 = 1;
  int32_t x1 = 0;
  int32_t y0 = 1;
  int32_t y1 = 0;
};

// The smallest box holding `box` and `other`.
inline CellBox joined(const CellBox& box, const CellBox& other) {
  if (other.x0 > other.x1) return box;
  if (box.x0 > box.x1) return other;
  return {std::min(box.x0, other.x0), std::max(box.x1, other.x1), std::min(box.y0, other.y0),
          std::max(box.y1, other.y1)};
}

// The box of the cells `keys` name (empty for none).
CellBox box_of(const CellKey* keys, std::size_t count);

inline constexpr std::size_t ROWS_READ_PAST = 8;

struct AttractionRows {
  bool on = false;
  float cell = 1.0f;  // the cells' size
  int32_t x0 = 0;  // the box's lowest cell coordinates
  int32_t y0 = 0;
  uint32_t width = 0;
  uint32_t height = 0;
  // Cell (x0 + i, y0 + r) holds entries [starts[r * width + i], starts[r * width + i + 1]).
  std::vector<uint32_t> starts;
  // The entries' positions and particle numbers, with room for ROWS_READ_PAST more past
  // the last entry, so an eight-wide read from any entry stays inside.
  std::vector<float> x;
  std::vector<float> y;
  std::vector<uint32_t> ids;
};

// Lays out the pending inputs of a grid (one kind, with points, members in ascending
// order) by rows; false, with the rows off, when their cells do not fill a compact box.
// The inputs stay as they are. `box`, when given, is the box of the inputs' cells, found
// where they were made.
bool build_attraction_rows(const SpatialGrid& inputs, AttractionRows& rows,
                           const CellBox* box = nullptr);

// The columns [lo, hi] of row cy that a circle of radius d around p can reach, widened by a
// little slack for rounding so no cell holding an entry within reach is left out; false
// when the row lies out of reach. Rows at the ends of the cell range hold every point
// beyond them too, so their band is not known: they are not cut (true, lo and hi as given).
[[gnu::always_inline]] inline bool attraction_row_cut(int64_t cy, Vec2 p, float d, float cell,
                                                     float slack_x, float slack_y, int64_t& lo,
                                                     int64_t& hi) {
  if (cy <= std::numeric_limits<int32_t>::min() || cy >= std::numeric_limits<int32_t>::max()) {
    return true;
  }
  const float y0 = static_cast<float>(cy) * cell;
  const float gap = std::max({y0 - p.y, p.y - (y0 + cell), 0.0f});
  const float dy = std::max(gap - slack_y - 1e-5f * std::fabs(y0), 0.0f);
  if (dy >= d) return false;
  const float half = std::sqrt(std::max(d * d - dy * dy, 0.0f)) + slack_x;
  lo = std::max<int64_t>(lo, cell_coord(p.x - half, cell));
  hi = std::min<int64_t>(hi, cell_coord(p.x + half, cell));
  return true;
}

// attraction_row_cut for the rows cy .. cy + 3 at once (lane k: row cy + k), with the
// same operations in each lane, so the same cuts: cut[k] says whether row k is within
// reach, and lo[k], hi[k] are cut to its band. False, with nothing written, when a lane
// would need more than the four-wide floor can give (a row or a column near the ends of
// the cell range): the caller cuts those rows one by one.
bool attraction_row_cuts(int64_t cy, Vec2 p, float d, float cell, float slack_x, float slack_y,
                         int64_t* lo, int64_t* hi, bool* cut);

// attraction_row_cuts for the rows cy .. cy + 7, on processors with AVX2 (each lane with
// the four-wide form's operations in the same order, so the same cuts): a reach of three
// cells spans seven rows, which one call then cuts with one chain of square root, division
// and floor where two calls of four would each wait on theirs. False, with nothing
// written, where the four-wide form would refuse a lane.
bool attraction_row_cuts_eight(int64_t cy, Vec2 p, float d, float cell, float slack_x, float slack_y,
                               int64_t* lo, int64_t* hi, bool* cut);

// Whether attraction_row_cuts_eight runs here.
inline bool eight_row_cuts() { return cpu_has_avx2(); }

// Calls `visit(begin, end)` for each row's run of entries that may hold a partner within
// reach d of p, rows from below: the entries of the cells the grid's cell search visits,
// in its order. On canvases that do not wrap only. The rows are cut several at a time: one
// at a time, each cut waits on its square root, division and floor.
template <typename Visit>
void for_each_attraction_row(const AttractionRows& rows, Vec2 p, float d, Visit&& visit) {
  const float cell = rows.cell;
  const int64_t x_lo = cell_coord(p.x - d, cell), x_hi = cell_coord(p.x + d, cell);
  const int64_t y_lo = std::max<int64_t>(cell_coord(p.y - d, cell), rows.y0);
  const int64_t y_hi =
      std::min<int64_t>(cell_coord(p.y + d, cell), static_cast<int64_t>(rows.y0) + rows.height - 1);
  const int64_t box_lo = rows.x0, box_hi = static_cast<int64_t>(rows.x0) + rows.width - 1;
  const float slack_y = 1e-3f * cell + 1e-5f * std::fabs(p.y);
  const float slack_x = 1e-3f * cell + 1e-5f * std::fabs(p.x);
  const uint32_t* const starts = rows.starts.data();
  const int64_t from = std::max(x_lo, box_lo), to = std::min(x_hi, box_hi);
  const int64_t step = eight_row_cuts() ? 8 : 4;
  for (int64_t group = y_lo; group <= y_hi; group += step) {
    int64_t lo[8] = {from, from, from, from, from, from, from, from};
    int64_t hi[8] = {to, to, to, to, to, to, to, to};
    bool cut[8];
    const bool eight = step == 8 && attraction_row_cuts_eight(group, p, d, cell, slack_x, slack_y, lo, hi, cut);
    if (!eight) {
      for (int64_t first = 0; first < step; first += 4) {
        if (!attraction_row_cuts(group + first, p, d, cell, slack_x, slack_y, lo + first, hi + first, cut + first)) {
          for (int64_t k = first; k < first + 4; ++k) {
            cut[k] = attraction_row_cut(group + k, p, d, cell, slack_x, slack_y, lo[k], hi[k]);
          }
        }
      }
    }
    const int rows_here = static_cast<int>(std::min<int64_t>(step, y_hi - group + 1));
    for (int k = 0; k < rows_here; ++k) {
      if (!cut[k] || lo[k] > hi[k]) continue;
      const std::size_t row = static_cast<std::size_t>(group + k - rows.y0) * rows.width;
      const uint32_t begin = starts[row + static_cast<std::size_t>(lo[k] - box_lo)];
      const uint32_t end = starts[row + static_cast<std::size_t>(hi[k] - box_lo) + 1];
      if (begin < end) visit(begin, end);
    }
  }
}

}  // namespace sorvane
