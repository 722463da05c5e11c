// Uniform cell lists: which particles lie in which cell.
//
// A caller fills `keys` and `members` (one entry per listed particle, in ascending
// particle order) and calls `build_grid`; the grid then answers the list of a cell, in
// ascending particle order, through a small open-addressing index. Cells are numbered in
// order of first appearance, which is deterministic, and every array keeps its storage
// from one build to the next, so a steady run rebuilds grids without allocating. The same
// record serves the plain cell maps (kind 0) and the per-kind attraction map.
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>
#include <span>
#include <vector>

#include "base/numbers.h"
#include "simulation/vec2.h"

namespace sorvane {

struct CellKey {
  int32_t x = 0;
  int32_t y = 0;
  uint32_t kind = 0;
  bool operator==(const CellKey&) const = default;
};

// floor(v / cell) as i32, saturating, NaN in cell 0.
inline int32_t cell_coord(float v, float cell) { return to_i32(std::floor(v / cell)); }
inline CellKey cell_of(Vec2 p, float cell, uint32_t kind = 0) {
  return {cell_coord(p.x, cell), cell_coord(p.y, cell), kind};
}
// keys[i] = cell_of(point i, cell) for `count` points `stride` bytes apart from `first`, the
// same keys four points at a time: listing every particle of a large world one division and
// floor at a time costs about as much as building its grid.
void cells_of_points(const Vec2* first, std::size_t stride, std::size_t count, float cell, CellKey* keys);

inline constexpr uint32_t NO_CELL = 0xFFFFFFFFu;

struct SpatialGrid {
  float cell_size = 1.0f;
  // Inputs of the next build; `points` is optional (empty, or one per member).
  std::vector<CellKey> keys;
  std::vector<uint32_t> members;
  std::vector<Vec2> points;
  // The storage of `points` while inputs go without them (see begin_grid_in_place): inputs
  // with points take it back as it stands, rather than an array filled with zeros that they
  // then write over (some 0.1 ms on one thread at 100,000 particles).
  std::vector<Vec2> points_aside;
  // Built lists: cell c holds entries[cell_start[c] .. cell_start[c + 1]).
  std::vector<CellKey> cell_keys;
  std::vector<uint32_t> cell_start;
  std::vector<uint32_t> entries;
  // The members' points in entry order, when the build was given points: neighbour loops
  // read positions from here, side by side, instead of from scattered particle records.
  std::vector<Vec2> entry_points;
  // Its storage while a build goes without points, kept for the next build with them, as
  // `points_aside` is for the inputs.
  std::vector<Vec2> entry_points_aside;
  // Open-addressing index from a key to its cell number (-1 empty).
  std::vector<int32_t> slots;
  std::vector<uint32_t> cell_slot;
  std::vector<uint32_t> member_cell;  // cell number of each member
  std::vector<uint32_t> fill;
  // For each cell, the cell numbers of its 3 x 3 neighbourhood (NO_CELL where empty),
  // rows from below, each row from the left: neighbour searches index instead of hashing.
  std::vector<uint32_t> around;
  // When the occupied cells of one kind fill a compact box, a dense table over the box
  // (row-major from dense_x, dense_y; NO_CELL where empty) answers lookups instead of
  // the hash index, which then stays empty. Outside a build the table is all NO_CELL
  // apart from the current cells, so a rebuild resets only those.
  std::vector<uint32_t> dense;
  int32_t dense_x = 0;
  int32_t dense_y = 0;
  uint32_t dense_width = 0;
  uint32_t dense_height = 0;
  uint32_t dense_kind = 0;
  bool dense_on = false;
  // Each member's place in its cell's list, kept when a large build fills the lists on
  // the pool.
  std::vector<uint32_t> member_rank;
  // The boxes of the members' blocks in such a build (x0, x1, y0, y1, one kind; 5 each).
  std::vector<int64_t> block_boxes;
  // Scratch of grid_move_members: the cells' last starts and changes, the lists it writes.
  std::vector<uint32_t> moved_start;
  std::vector<int32_t> moved_change;
  std::vector<uint32_t> moved_in_start;  // where each cell's incoming members start in moved_in
  std::vector<uint32_t> moved_in;        // the moved members by their new cells, ascending in each
  std::vector<uint32_t> moved_entries;
  std::vector<Vec2> moved_points;
  // Whether member_rank holds every member's place in its cell's list (a build that
  // placed its members in parts, or grid_begin_placing_moved).
  bool ranks_held = false;
  // Scratch of grid_begin_placing_moved: each cell's new number by its old one (new cells
  // after the old), the cells whose lists change, the movers by their new cells, and the
  // changed cells by their first members.
  std::vector<uint32_t> renumber;
  std::vector<uint32_t> moved_cells;
  std::vector<uint64_t> moved_by_cell;
  std::vector<uint64_t> moved_firsts;
  std::vector<CellKey> moved_keys;
};


// Forgets every cell (and the pending inputs), keeping storage.
void clear_grid(SpatialGrid& g);
// Starts a new set of inputs for cell size `cell`.
void begin_grid(SpatialGrid& g, float cell);
// Starts a new set of `members` inputs (with points or without) that the caller then
// writes in place, every one of them. The input arrays are only sized: they keep what the
// last build left in them, since filling them first would be work thrown away.
void begin_grid_in_place(SpatialGrid& g, float cell, std::size_t members, bool points);
// Sizes the points for `members` inputs that the caller then writes, every one of them.
void size_grid_points(SpatialGrid& g, std::size_t members);
// Sizes the entries' points for `entries` entries that the caller then writes, every one of
// them; or leaves the grid without them, their storage set aside.
void size_entry_points(SpatialGrid& g, std::size_t entries);
void drop_entry_points(SpatialGrid& g);
inline void grid_add(SpatialGrid& g, uint32_t member, CellKey key) {
  g.members.push_back(member);
  g.keys.push_back(key);
}
inline void grid_add_point(SpatialGrid& g, uint32_t member, CellKey key, Vec2 point) {
  grid_add(g, member, key);
  g.points.push_back(point);
}
// Turns the inputs into cell lists.
void build_grid(SpatialGrid& g);
// Brings a grid built through the dense table, with points, whose member m is m, up to date
// with its inputs where only the members in `moved` (ascending) changed their keys and any
// member its point: the lists become those a build would make (ascending members; cells
// left empty stay as empty cells, new cells are numbered after the others), for far less
// than a build when few members moved. Returns false, with nothing changed, where a new key
// lies outside the table's box (the caller then builds).
bool grid_move_members(SpatialGrid& g, std::span<const uint32_t> moved);
// grid_move_members in three parts, for a caller that writes the new lists in a pass of its
// own, cell by cell, beside its own work on each cell. grid_begin_moving numbers and links
// the cells and sets their starts (cell_start, member_cell and around are then the new
// ones), or returns false with nothing changed; grid_move_cell then writes cell c's new
// list and points into moved_entries / moved_points (any thread, each cell once, reading
// only the old lists); once every cell is written, grid_end_moving swaps them in.
bool grid_begin_moving(SpatialGrid& g, std::span<const uint32_t> moved);
void grid_move_cell(SpatialGrid& g, std::size_t c);
void grid_end_moving(SpatialGrid& g);
// build_grid in parts, for a caller that places the members in a pass of its own, beside
// its own work on each member: grid_begin_placing numbers the cells and sets their starts,
// each member's cell and its place in its cell's list (one thread); then grid_place_member
// writes member m's entry and returns it (grid_place_member_with_point also its point, for
// a grid begun `with_points`, whose inputs hold one per member), and grid_link_cell cell
// c's neighbourhood (any thread, each member and each cell once). The lists and tables are
// those of build_grid.
void grid_begin_placing(SpatialGrid& g, bool with_points = false);
inline uint32_t grid_place_member(SpatialGrid& g, std::size_t m) {
  const uint32_t slot = g.cell_start[g.member_cell[m]] + g.member_rank[m];
  g.entries[slot] = g.members[m];
  return slot;
}
inline void grid_place_member_with_point(SpatialGrid& g, std::size_t m) {
  g.entry_points[grid_place_member(g, m)] = g.points[m];
}
void grid_link_cell(SpatialGrid& g, std::size_t c);

// grid_begin_placing for a grid built through the dense table with its members' ranks
// held, whose inputs have changed since only in the keys of the members in `moved`
// (ascending, each now in another cell) and in the points: the cells are numbered, their
// starts set and each member's place in its cell's list noted as grid_begin_placing would
// do, from the lists as they stand, with work for the changed cells and a walk over the
// cells rather than a walk over every member on one thread. With `renumber_members`, the
// cells' numbers changed, and each member's cell takes its new number through
// grid_renumber_member (any thread, each member once) before it is placed; then the
// members are placed and the cells linked as after grid_begin_placing. `build` leaves the
// grid unchanged: a key lies outside the table's box, or the grid was not built so.
enum class MovedPlacing : uint8_t { build, placed, renumber_members };
MovedPlacing grid_begin_placing_moved(SpatialGrid& g, std::span<const uint32_t> moved);
inline void grid_renumber_member(SpatialGrid& g, std::size_t m) {
  g.member_cell[m] = g.renumber[g.member_cell[m]];
}

// grid_begin_placing's numbering, itself in parts, for a caller whose threads would wait on
// one thread numbering every member: consecutive runs of members each number the cells of
// their own run (grid_number_part: any thread, each run once, reading only the grid's keys,
// so the runs may be numbered as their keys are written); then grid_join_parts numbers the
// grid's cells from the runs' cells, run after run (one thread, one look-up per cell of a
// run rather than one per member), which is the order of first appearance again. After it,
// grid_place_part_member writes member m's entry, its cell and its place in its cell's list
// (any thread, each member once), and grid_link_cell links the cells. The lists and tables
// are those of build_grid.
struct GridPart {
  std::size_t first = 0;              // the run's members are first, first + 1, ...
  std::vector<CellKey> cell_keys;     // the run's cells in order of first appearance in it
  std::vector<uint32_t> counts;       // the run's members in each of its cells
  std::vector<uint32_t> member_cell;  // each member's cell among the run's
  std::vector<uint32_t> member_rank;  // its place among the run's members of that cell
  // After the join: each of the run's cells by its number in the grid, and how many members
  // of the runs before this one the grid's list of that cell starts with.
  std::vector<uint32_t> to_grid;
  std::vector<uint32_t> before;
  std::vector<uint32_t> table;  // the run's own table or hash index, NO_CELL between numberings
  int32_t box[4] = {0, 0, 0, 0};  // x0, x1, y0, y1 of the run's keys
  bool one_kind = true;           // every key of the run is of its first key's kind
  // In a join on the pool: how many of the run's cells appear in no run before it, and
  // the others (by their place among the run's cells, ascending).
  uint32_t claimed = 0;
  std::vector<uint32_t> shared;
};
// Numbers the cells of the grid's members [first, last), whose keys are written.
void grid_number_part(const SpatialGrid& g, GridPart& part, std::size_t first, std::size_t last);
// `parts` cover the grid's members in order, each numbered.
void grid_join_parts(SpatialGrid& g, std::span<GridPart> parts);
// grid_join_parts with its look-ups on the pool, for a caller whose other threads would
// wait on one thread joining many runs: the same cells, numbers, starts and tables. Where
// grid_join_open opens the dense table over the runs (false: the caller joins them with
// grid_join_parts), each run's first appearances are found in steps, each done for every
// run before the next begins: grid_join_claim (any thread, any split of each run's cells)
// marks in the table, for each cell, the first run that holds it; grid_join_count (any
// thread, each run once) counts the cells each run so claimed, beside grid_join_size_lists
// (once, on any thread), which sizes the grid's lists for them; grid_join_number (any
// thread, each run once) numbers them, run after run. grid_join_close (one thread) then
// counts the cells that later runs share with earlier ones, run after run, sets the cells'
// starts and returns the longest cell list.
bool grid_join_open(SpatialGrid& g, std::span<GridPart> parts);
void grid_join_claim(SpatialGrid& g, const GridPart& part, uint32_t run, std::size_t first, std::size_t last);
void grid_join_size_lists(SpatialGrid& g, std::span<const GridPart> parts);
void grid_join_count(const SpatialGrid& g, GridPart& part, uint32_t run);
void grid_join_number(SpatialGrid& g, std::span<GridPart> parts, std::size_t run);
uint32_t grid_join_close(SpatialGrid& g, std::span<GridPart> parts);
inline uint32_t grid_place_part_member(SpatialGrid& g, const GridPart& part, std::size_t m) {
  const std::size_t at = m - part.first;
  const uint32_t own = part.member_cell[at];
  const uint32_t cell = part.to_grid[own];
  const uint32_t rank = part.before[own] + part.member_rank[at];
  g.member_cell[m] = cell;
  g.member_rank[m] = rank;
  const uint32_t slot = g.cell_start[cell] + rank;
  g.entries[slot] = g.members[m];
  return slot;
}

// Whether a build of this many members runs parts of itself on the pool; below it the
// build stays on its own thread, so it may run as one task beside other work.
bool grid_build_uses_pool(std::size_t members);

// The cell numbers of a built grid in row order: by kind, then rows from below, each row
// from the left. Walked in this order, every cell comes after the four cells behind it
// (the first four of its `around`) and before the four ahead of it, which come in their
// `around` order: a pair walk that meets each pair once, from the cell of its later
// member, thus reaches every particle's partners in its neighbourhood's order.
void grid_cells_in_row_order(const SpatialGrid& g, std::vector<uint32_t>& order);

std::span<const uint32_t> grid_cell(const SpatialGrid& g, CellKey key);
// The cell number of a key, or NO_CELL when the cell is empty.
uint32_t grid_cell_index(const SpatialGrid& g, CellKey key);
inline std::size_t grid_cell_count(const SpatialGrid& g) { return g.cell_keys.size(); }
inline std::span<const uint32_t> grid_cell_at(const SpatialGrid& g, std::size_t c) {
  return {g.entries.data() + g.cell_start[c], g.cell_start[c + 1] - g.cell_start[c]};
}
// The points of cell c's entries (a grid built with points only).
inline std::span<const Vec2> grid_points_at(const SpatialGrid& g, std::size_t c) {
  return {g.entry_points.data() + g.cell_start[c], g.cell_start[c + 1] - g.cell_start[c]};
}
// The list of neighbour k (0..8, see `around`) of cell c; empty where no cell is.
inline std::span<const uint32_t> grid_around(const SpatialGrid& g, std::size_t c, int k) {
  uint32_t n = g.around[c * 9 + static_cast<std::size_t>(k)];
  if (n == NO_CELL) return {};
  return grid_cell_at(g, n);
}

// The cell (dx, dy) away from `k`, or false when it lies beyond the i32 cell range. A
// saturated coordinate thus has no neighbour past the limit, instead of wrapping around
// (overflow) or naming its own cell twice (saturation).
inline bool shift_cell(CellKey k, int32_t dx, int32_t dy, CellKey& out) {
  int64_t x = static_cast<int64_t>(k.x) + dx;
  int64_t y = static_cast<int64_t>(k.y) + dy;
  constexpr int64_t lo = std::numeric_limits<int32_t>::min();
  constexpr int64_t hi = std::numeric_limits<int32_t>::max();
  if (x < lo || x > hi || y < lo || y > hi) return false;
  out = {static_cast<int32_t>(x), static_cast<int32_t>(y), k.kind};
  return true;
}

// The list of the cell (dx, dy) away from `k` (empty beyond the cell range).
std::span<const uint32_t> grid_cell(const SpatialGrid& g, CellKey key);
inline std::span<const uint32_t> grid_neighbour(const SpatialGrid& g, CellKey k, int32_t dx,
                                                int32_t dy) {
  CellKey n;
  if (!shift_cell(k, dx, dy, n)) return {};
  return grid_cell(g, n);
}

// Cell ranges [lo, hi] along one axis that cover [v - r, v + r] and its images at
// v -/+ 2e, clipped to the cells of [-e, e] and merged; at most three.
struct CellRanges {
  int32_t lo[3];
  int32_t hi[3];
  int count = 0;
};
CellRanges periodic_image_cells(float v, float r, float s, float e);

}  // namespace sorvane
