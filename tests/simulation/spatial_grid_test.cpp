// Cell lists against a plain reference: numbering by first appearance, ascending lists,
// the 3 x 3 neighbour table and lookups, for compact boxes (dense table), scattered or
// saturated cells (hash index) and rebuilds that switch between the two; large builds on
// a pool of threads, and builds in parts, against the same builds on one thread.
#include <gtest/gtest.h>
#include <tbb/global_control.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <utility>
#include <vector>

#include "simulation/parallel_pass.h"
#include "simulation/spatial_grid.h"

namespace sorvane {
namespace {

using Keys = std::vector<CellKey>;

// How a build's inputs are given: added one by one, or written in place over what the
// last build left, with points or without.
enum class Inputs { added, in_place_with_points, in_place_without_points };

Vec2 point_of(uint32_t m) { return {static_cast<float>(m) + 0.25f, -static_cast<float>(m)}; }

void give_inputs(SpatialGrid& g, const Keys& keys, Inputs way) {
  if (way == Inputs::added) {
    begin_grid(g, 1.0f);
    for (std::size_t m = 0; m < keys.size(); ++m) grid_add(g, static_cast<uint32_t>(m), keys[m]);
  } else {
    const bool points = way == Inputs::in_place_with_points;
    begin_grid_in_place(g, 1.0f, keys.size(), points);
    for (std::size_t m = 0; m < keys.size(); ++m) {
      g.members[m] = static_cast<uint32_t>(m);
      g.keys[m] = keys[m];
      if (points) g.points[m] = point_of(static_cast<uint32_t>(m));
    }
  }
}

void build(SpatialGrid& g, const Keys& keys, Inputs way = Inputs::added) {
  give_inputs(g, keys, way);
  build_grid(g);
}

// Two builds of the same keys give the same cells, lists and neighbourhoods.
void expect_same_lists(const SpatialGrid& a, const SpatialGrid& b) {
  EXPECT_EQ(a.cell_keys, b.cell_keys);
  EXPECT_EQ(a.cell_start, b.cell_start);
  EXPECT_EQ(a.entries, b.entries);
  EXPECT_EQ(a.around, b.around);
  EXPECT_EQ(a.member_cell, b.member_cell);
}

// Checks every built table against the keys themselves.
void expect_matches(const SpatialGrid& g, const Keys& keys) {
  std::map<std::pair<int64_t, int64_t>, uint32_t> number;  // (x, y) -> first-appearance number
  std::vector<std::vector<uint32_t>> lists;
  for (std::size_t m = 0; m < keys.size(); ++m) {
    auto [it, fresh] =
        number.try_emplace({keys[m].x, keys[m].y}, static_cast<uint32_t>(lists.size()));
    if (fresh) lists.emplace_back();
    lists[it->second].push_back(static_cast<uint32_t>(m));
  }
  ASSERT_EQ(grid_cell_count(g), lists.size());
  for (const auto& [xy, c] : number) {
    const CellKey key{static_cast<int32_t>(xy.first), static_cast<int32_t>(xy.second), keys[0].kind};
    EXPECT_EQ(grid_cell_index(g, key), c);
    const auto list = grid_cell_at(g, c);
    EXPECT_EQ(std::vector<uint32_t>(list.begin(), list.end()), lists[c]);
    int k = 0;
    for (int64_t dy = -1; dy <= 1; ++dy) {
      for (int64_t dx = -1; dx <= 1; ++dx, ++k) {
        auto it = number.find({xy.first + dx, xy.second + dy});
        const uint32_t want = it == number.end() ? NO_CELL : it->second;
        EXPECT_EQ(g.around[c * 9 + static_cast<std::size_t>(k)], want)
            << "cell (" << xy.first << ", " << xy.second << ") offset " << k;
        // Empty neighbours and other kinds are not found either.
        if (want == NO_CELL && dx == 1 && dy == 1 && xy.first < std::numeric_limits<int32_t>::max() &&
            xy.second < std::numeric_limits<int32_t>::max()) {
          EXPECT_EQ(grid_cell_index(g, {key.x + 1, key.y + 1, key.kind}), NO_CELL);
        }
      }
    }
    EXPECT_EQ(grid_cell_index(g, {key.x, key.y, key.kind + 1}), NO_CELL);
  }
}

Keys lattice(int32_t x0, int32_t y0, int32_t w, int32_t h, int32_t skip) {
  Keys keys;
  // Rows in reverse and a few cells left empty, so numbering and gaps both matter.
  for (int32_t y = y0 + h - 1; y >= y0; --y) {
    for (int32_t x = x0; x < x0 + w; ++x) {
      if ((x * 7 + y * 3) % skip == 0) continue;
      keys.push_back({x, y, 0});
      if ((x + y) % 4 == 0) keys.push_back({x, y, 0});  // two members in one cell
    }
  }
  return keys;
}

TEST(SpatialGrid, CompactAndScatteredCellsGiveTheSameTables) {
  constexpr int32_t MAX = std::numeric_limits<int32_t>::max();
  constexpr int32_t MIN = std::numeric_limits<int32_t>::min();
  const std::vector<Keys> cases = {
      lattice(-5, -3, 12, 9, 5),                                   // compact box
      {{3, 3, 0}, {1000000, -7, 0}, {3, 4, 0}, {1000001, -7, 0}},  // two far clusters
      {{MAX, MAX, 0}, {MAX - 1, MAX, 0}, {MIN, MIN, 0}, {MIN, MIN + 1, 0}, {0, 0, 0}},
      {{MAX, 0, 0}, {MAX - 1, 1, 0}, {MAX, 1, 0}},  // compact at the edge of the range
      {{2, 2, 7}, {3, 2, 7}, {2, 3, 7}},            // a kind other than 0
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    SpatialGrid g;
    build(g, cases[i]);
    expect_matches(g, cases[i]);
  }
}

TEST(SpatialGrid, RebuildsForgetTheCellsOfEarlierBoxes) {
  // One grid through boxes that move, grow, shrink and scatter, its inputs given every
  // way in turn: a stale cell, list entry or point from an earlier build would show up as
  // a wrong lookup, neighbour or point.
  const std::vector<Keys> builds = {
      lattice(0, 0, 10, 10, 3), lattice(4, -2, 10, 10, 4),  lattice(-20, -20, 40, 30, 6),
      lattice(1, 1, 3, 2, 7),   {{0, 0, 0}, {90000, 5, 0}}, lattice(0, 0, 10, 10, 5),
      lattice(-20, -20, 40, 30, 6), lattice(0, 0, 10, 10, 3),
  };
  const Inputs ways[] = {Inputs::added, Inputs::in_place_with_points, Inputs::in_place_without_points};
  SpatialGrid g;
  for (std::size_t i = 0; i < builds.size(); ++i) {
    SCOPED_TRACE(i);
    const Inputs way = ways[i % 3];
    build(g, builds[i], way);
    expect_matches(g, builds[i]);
    ASSERT_EQ(g.entries.size(), builds[i].size());
    if (way == Inputs::in_place_with_points) {
      ASSERT_EQ(g.entry_points.size(), builds[i].size());
      for (std::size_t e = 0; e < g.entries.size(); ++e) {
        EXPECT_EQ(g.entry_points[e].x, point_of(g.entries[e]).x);
        EXPECT_EQ(g.entry_points[e].y, point_of(g.entries[e]).y);
      }
    } else {
      EXPECT_TRUE(g.entry_points.empty());  // neighbour loops read this as "no points"
    }
  }
  build(g, {});
  EXPECT_EQ(grid_cell_count(g), 0u);
  EXPECT_EQ(grid_cell_index(g, {0, 0, 0}), NO_CELL);
}

// A grid brought up to date by moving members lists what a build of the new keys lists,
// numbering aside: each cell holds its members in ascending order with their points, and
// each cell's 3 x 3 neighbours are the cells of those keys (a cell left empty may stay as
// an empty one).
void expect_lists_of(const SpatialGrid& g, const Keys& keys, const std::vector<Vec2>& points) {
  std::map<std::pair<int64_t, int64_t>, std::vector<uint32_t>> lists;
  for (std::size_t m = 0; m < keys.size(); ++m) lists[{keys[m].x, keys[m].y}].push_back(static_cast<uint32_t>(m));
  ASSERT_EQ(g.entries.size(), keys.size());
  for (std::size_t m = 0; m < keys.size(); ++m) EXPECT_EQ(g.cell_keys[g.member_cell[m]], keys[m]) << "member " << m;
  auto list_at = [&](uint32_t c) {
    if (c == NO_CELL) return std::vector<uint32_t>{};
    const auto list = grid_cell_at(g, c);
    return std::vector<uint32_t>(list.begin(), list.end());
  };
  auto expected_at = [&](int64_t x, int64_t y) {
    auto it = lists.find({x, y});
    return it == lists.end() ? std::vector<uint32_t>{} : it->second;
  };
  for (const auto& [xy, list] : lists) {
    const uint32_t c = grid_cell_index(g, {static_cast<int32_t>(xy.first), static_cast<int32_t>(xy.second), 0});
    ASSERT_NE(c, NO_CELL);
    EXPECT_EQ(list_at(c), list);
    for (std::size_t i = 0; i < list.size(); ++i) {
      EXPECT_EQ(g.entry_points[g.cell_start[c] + i].x, points[list[i]].x);
      EXPECT_EQ(g.entry_points[g.cell_start[c] + i].y, points[list[i]].y);
    }
    for (int k = 0; k < 9; ++k) {
      EXPECT_EQ(list_at(g.around[std::size_t{c} * 9 + static_cast<std::size_t>(k)]),
                expected_at(xy.first + k % 3 - 1, xy.second + k / 3 - 1))
          << "cell (" << xy.first << ", " << xy.second << ") offset " << k;
    }
  }
}

// The nth member (0 the first) of `start` whose key is cell (x, y).
uint32_t member_at(const Keys& start, int32_t x, int32_t y, std::size_t nth) {
  for (std::size_t m = 0; m < start.size(); ++m) {
    if (start[m].x == x && start[m].y == y && nth-- == 0) return static_cast<uint32_t>(m);
  }
  ADD_FAILURE() << "no member at (" << x << ", " << y << ")";
  return 0u;
}

// A member moved to the cell of a new key.
struct Move {
  uint32_t member;
  CellKey to;
};

// Moves the members in both the expected keys and the grid's; returns the movers, ascending.
std::vector<uint32_t> apply_moves(const std::vector<Move>& moves, Keys& keys, SpatialGrid& g) {
  std::vector<uint32_t> moved;
  for (const Move& move : moves) {
    keys[move.member] = move.to;
    g.keys[move.member] = move.to;
    moved.push_back(move.member);
  }
  std::sort(moved.begin(), moved.end());
  return moved;
}

TEST(SpatialGrid, MovingMembersGivesTheListsOfABuild) {
  // A lattice with empty cells and cells of one or two members; every point moves, and
  // some members change cells.
  const Keys start = lattice(0, 0, 10, 10, 3);
  struct Case {
    const char* name;
    std::vector<Move> moves;
    bool in_box;
  };
  // (3, 0) holds no member, (1, 0) one, (2, 2) two; the lattice's rows run from the top, so
  // members of lower rows have higher numbers.
  const std::vector<Case> cases = {
      {"into a cell no one held", {{member_at(start, 1, 1, 0), {3, 0, 0}}}, true},
      {"out of a cell it held alone", {{member_at(start, 1, 0, 0), {2, 2, 0}}}, true},
      {"a low member among higher ones", {{member_at(start, 2, 9, 0), {2, 2, 0}}}, true},
      {"several at once, two trading cells, two into one new cell",
       {{member_at(start, 2, 2, 0), {1, 0, 0}}, {member_at(start, 1, 0, 0), {2, 2, 0}}, {member_at(start, 4, 4, 0), {3, 0, 0}},
        {member_at(start, 5, 5, 0), {3, 0, 0}}, {member_at(start, 8, 9, 0), {4, 0, 0}}},
       true},
      {"out of the table's box", {{member_at(start, 2, 2, 1), {12, 3, 0}}}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SpatialGrid g;
    build(g, start, Inputs::in_place_with_points);
    Keys keys = start;
    std::vector<Vec2> points(start.size());
    for (uint32_t m = 0; m < start.size(); ++m) {
      points[m] = point_of(m) + Vec2{0.5f, 0.125f};
      g.points[m] = points[m];
    }
    const std::vector<uint32_t> moved = apply_moves(c.moves, keys, g);
    ASSERT_EQ(grid_move_members(g, moved), c.in_box);
    if (c.in_box) {
      expect_lists_of(g, keys, points);
    } else {
      // Left as it was, for a build.
      expect_matches(g, start);
    }
  }
}

// A build with points whose members are placed and cells linked after the numbering, as
// the step's main grid is, keeping each member's rank.
void build_placed(SpatialGrid& g) {
  grid_begin_placing(g, true);
  for (std::size_t m = 0; m < g.members.size(); ++m) grid_place_member_with_point(g, m);
  for (std::size_t c = 0; c < grid_cell_count(g); ++c) grid_link_cell(g, c);
}

TEST(SpatialGrid, PlacingAfterMovesGivesTheTablesOfABuild) {
  // The lattice's rows run from the top, so members of lower rows have higher numbers:
  // (3, 0) holds no member, (1, 0) one, (2, 2) two.
  const Keys start = lattice(0, 0, 10, 10, 3);
  struct Case {
    const char* name;
    std::vector<Move> moves;
    MovedPlacing expected;
  };
  // A cell's place in the numbering follows its first member: a move that changes which
  // member comes first in a cell, or empties or opens one, moves cells in the numbering.
  const std::vector<Case> cases = {
      {"a later member into a cell with an earlier one, its own cell keeping its first",
       {{member_at(start, 2, 2, 1), {2, 3, 0}}}, MovedPlacing::placed},
      {"into a cell no one held", {{member_at(start, 1, 1, 0), {3, 0, 0}}}, MovedPlacing::renumber_members},
      {"out of a cell it held alone", {{member_at(start, 1, 0, 0), {2, 2, 0}}}, MovedPlacing::renumber_members},
      {"a cell's first member leaving it for a cell of earlier members", {{member_at(start, 2, 2, 0), {2, 3, 0}}},
       MovedPlacing::placed},
      {"a cell's first member leaving it for a cell of later members", {{member_at(start, 2, 2, 0), {2, 1, 0}}},
       MovedPlacing::renumber_members},
      {"a low member among higher ones", {{member_at(start, 2, 9, 0), {2, 2, 0}}}, MovedPlacing::renumber_members},
      {"several at once, two trading cells, two into one new cell, one emptying its cell",
       {{member_at(start, 2, 2, 0), {1, 0, 0}}, {member_at(start, 1, 0, 0), {2, 2, 0}}, {member_at(start, 4, 4, 0), {3, 0, 0}},
        {member_at(start, 5, 5, 0), {3, 0, 0}}, {member_at(start, 8, 9, 0), {4, 0, 0}}, {member_at(start, 7, 9, 0), {6, 0, 0}}},
       MovedPlacing::renumber_members},
      {"out of the table's box", {{member_at(start, 2, 2, 1), {12, 3, 0}}}, MovedPlacing::build},
  };
  for (bool ranked : {true, false}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      SCOPED_TRACE(ranked ? "built with ranks" : "built without ranks");
      SpatialGrid g;
      give_inputs(g, start, Inputs::in_place_with_points);
      if (ranked) {
        build_placed(g);
      } else {
        build_grid(g);
      }
      Keys keys = start;
      const std::vector<uint32_t> moved = apply_moves(c.moves, keys, g);
      for (uint32_t m = 0; m < start.size(); ++m) g.points[m] = point_of(m) + Vec2{0.5f, 0.125f};
      const MovedPlacing placing = grid_begin_placing_moved(g, moved);
      const MovedPlacing expected = ranked ? c.expected : MovedPlacing::build;
      ASSERT_EQ(placing, expected);
      SpatialGrid built;
      give_inputs(built, keys, Inputs::in_place_with_points);
      for (uint32_t m = 0; m < start.size(); ++m) built.points[m] = g.points[m];
      build_placed(built);
      if (placing == MovedPlacing::build) {
        // Left as it was, for a build.
        expect_matches(g, start);
        continue;
      }
      for (std::size_t m = 0; m < g.members.size(); ++m) {
        if (placing == MovedPlacing::renumber_members) grid_renumber_member(g, m);
        grid_place_member_with_point(g, m);
      }
      for (std::size_t c = 0; c < grid_cell_count(g); ++c) grid_link_cell(g, c);
      expect_same_lists(g, built);
      EXPECT_EQ(g.member_rank, built.member_rank);
      ASSERT_EQ(g.entry_points.size(), built.entry_points.size());
      for (std::size_t e = 0; e < g.entry_points.size(); ++e) {
        EXPECT_EQ(g.entry_points[e].x, built.entry_points[e].x);
        EXPECT_EQ(g.entry_points[e].y, built.entry_points[e].y);
      }
      expect_matches(g, keys);
    }
  }
}

TEST(SpatialGrid, BuildsWithoutPointsBetweenLeaveEachBuildItsOwnPoints) {
  // A build without points keeps the storage of the points for the next inputs with them:
  // those must still give their own points, and the build between must have none.
  const Keys first = lattice(0, 0, 12, 12, 5), fewer = lattice(2, 1, 6, 7, 4);
  struct Case {
    const char* name;
    bool placed;  // member by member (grid_begin_placing), else build_grid
    const Keys* later;
  };
  const std::vector<Case> cases = {
      {"built, the same members", false, &first},
      {"placed, the same members", true, &first},
      {"built, fewer members", false, &fewer},
      {"placed, fewer members", true, &fewer},
  };
  const Vec2 shift{0.5f, 0.125f};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto build_with_points = [&](SpatialGrid& g, const Keys& keys, Vec2 by) {
      give_inputs(g, keys, Inputs::in_place_with_points);
      for (uint32_t m = 0; m < keys.size(); ++m) g.points[m] = point_of(m) + by;
      if (c.placed) {
        build_placed(g);
      } else {
        build_grid(g);
      }
    };
    SpatialGrid g;
    build_with_points(g, first, {0.0f, 0.0f});
    build(g, first, Inputs::in_place_without_points);
    EXPECT_TRUE(g.points.empty());
    EXPECT_TRUE(g.entry_points.empty());  // "built without points" to the neighbour loops
    build_with_points(g, *c.later, shift);
    expect_matches(g, *c.later);
    ASSERT_EQ(g.points.size(), c.later->size());
    ASSERT_EQ(g.entry_points.size(), c.later->size());
    for (std::size_t e = 0; e < g.entries.size(); ++e) {
      const Vec2 want = point_of(g.entries[e]) + shift;
      EXPECT_EQ(g.entry_points[e].x, want.x) << "entry " << e;
      EXPECT_EQ(g.entry_points[e].y, want.y) << "entry " << e;
    }
  }
}

TEST(SpatialGrid, MixedKindsKeepTheirOwnCells) {
  const Keys keys = {{0, 0, 1}, {0, 0, 2}, {1, 0, 1}, {0, 0, 1}};
  SpatialGrid g;
  build(g, keys);
  ASSERT_EQ(grid_cell_count(g), 3u);
  EXPECT_EQ(grid_cell_index(g, {0, 0, 1}), 0u);
  EXPECT_EQ(grid_cell_index(g, {0, 0, 2}), 1u);
  EXPECT_EQ(grid_cell_index(g, {1, 0, 1}), 2u);
  EXPECT_EQ(grid_cell_index(g, {1, 0, 2}), NO_CELL);
  const auto first = grid_cell_at(g, 0);
  EXPECT_EQ(std::vector<uint32_t>(first.begin(), first.end()), (std::vector<uint32_t>{0, 3}));
}

// Large inputs whose cells' members lie far apart in member order, so that a cell's list
// gathers members from many parts of the input: the lattice visited in a scrambled order,
// a crowd of many members in one cell spread over the whole input, and a sparse box.
Keys scrambled_lattice(int32_t x0, int32_t y0, int32_t w, int32_t h, std::size_t members,
                       uint32_t seed, std::size_t crowd) {
  Keys keys;
  uint32_t st = seed;
  for (std::size_t m = 0; m < members; ++m) {
    st = st * 1664525u + 1013904223u;
    const int32_t x = x0 + static_cast<int32_t>((st >> 8) % static_cast<uint32_t>(w));
    st = st * 1664525u + 1013904223u;
    const int32_t y = y0 + static_cast<int32_t>((st >> 8) % static_cast<uint32_t>(h));
    keys.push_back(crowd > 0 && m % (members / crowd) == 0 ? CellKey{x0 + 1, y0 + 1, 0} : CellKey{x, y, 0});
  }
  return keys;
}

// The keys of points in cells of 1.5: a compact crowd with some members at NaN (cell 0,
// inside the crowd's box) and, with `far`, some at infinities and huge values (saturated
// cells, so no compact box).
Keys keys_of_points(std::size_t members, uint32_t seed, bool far) {
  Keys keys;
  uint32_t st = seed;
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  for (std::size_t m = 0; m < members; ++m) {
    st = st * 1664525u + 1013904223u;
    Vec2 p{static_cast<float>(st >> 8) * (300.0f / 16777216.0f) - 150.0f,
           static_cast<float>(m) * (200.0f / static_cast<float>(members)) - 20.0f};
    if (m % 97 == 0) p.x = nan;
    if (m % 89 == 0) p = {nan, nan};
    if (far && m % 101 == 0) p = {inf, -inf};
    if (far && m % 103 == 0) p = {3e38f, -3e38f};
    keys.push_back(cell_of(p, 1.5f));
  }
  return keys;
}

// Many rounds of moves over a large scrambled world, each placed from the last round's
// lists, against a build of the same keys: a round's grid is the next round's start.
TEST(SpatialGrid, PlacingAfterRoundsOfMovesStaysABuild) {
  Keys keys = scrambled_lattice(-20, -30, 60, 50, 9000, 7u, 0);
  SpatialGrid g;
  give_inputs(g, keys, Inputs::in_place_with_points);
  build_placed(g);
  uint32_t st = 99u;
  auto draw = [&st](uint32_t below) {
    st = st * 1664525u + 1013904223u;
    return (st >> 8) % below;
  };
  for (int round = 0; round < 40; ++round) {
    SCOPED_TRACE(round);
    // A few members a step or two away (emptying and opening cells where the world is
    // sparse), now and then many.
    const uint32_t moves = round % 10 == 9 ? 500 : 1 + draw(60);
    std::vector<uint32_t> moved;
    for (uint32_t k = 0; k < moves; ++k) {
      const uint32_t m = draw(static_cast<uint32_t>(keys.size()));
      const CellKey from = keys[m];
      const CellKey to{std::clamp(from.x + static_cast<int32_t>(draw(5)) - 2, -20, 39),
                       std::clamp(from.y + static_cast<int32_t>(draw(5)) - 2, -30, 19), 0};
      if (to == from) continue;
      keys[m] = to;
      g.keys[m] = to;
      moved.push_back(m);
    }
    // A member moved twice in a round may have come back to its cell.
    std::sort(moved.begin(), moved.end());
    moved.erase(std::unique(moved.begin(), moved.end()), moved.end());
    std::erase_if(moved, [&](uint32_t m) { return g.cell_keys[g.member_cell[m]] == keys[m]; });
    const MovedPlacing placing = grid_begin_placing_moved(g, moved);
    ASSERT_NE(placing, MovedPlacing::build);
    for (std::size_t m = 0; m < g.members.size(); ++m) {
      if (placing == MovedPlacing::renumber_members) grid_renumber_member(g, m);
      grid_place_member_with_point(g, m);
    }
    for (std::size_t c = 0; c < grid_cell_count(g); ++c) grid_link_cell(g, c);
    SpatialGrid built;
    give_inputs(built, keys, Inputs::in_place_with_points);
    build_placed(built);
    expect_same_lists(g, built);
    EXPECT_EQ(g.member_rank, built.member_rank);
    if (::testing::Test::HasFailure()) break;
  }
}

TEST(SpatialGrid, LargeBuildsOnAPoolGiveTheTablesOfOneThread) {
  // A build on several threads must number cells by first appearance and keep every list
  // in member order exactly as one thread does, or every neighbour pass changes its bits.
  // One grid per way is rebuilt through the cases in turn, so stale cells also show.
  constexpr int32_t MAX = std::numeric_limits<int32_t>::max();
  const std::vector<Keys> builds = {
      scrambled_lattice(-40, -30, 300, 200, 40000, 7u, 0),     // about two members per cell
      scrambled_lattice(5, 5, 120, 90, 70000, 11u, 700),       // crowded cells, one crowd of 700
      scrambled_lattice(-1000, 0, 400, 300, 20000, 3u, 0),     // mostly single members, moved box
      scrambled_lattice(0, 0, 30, 20, 50000, 5u, 0),           // ~80 members per cell
      [] {  // two far clusters: no compact box, so the hash index serves
        Keys k = scrambled_lattice(0, 0, 100, 100, 20000, 9u, 0);
        for (std::size_t m = 0; m < k.size(); m += 2) k[m].x += 5000000;
        return k;
      }(),
      [] {  // a second kind sharing cells with the first: the hash index serves
        Keys k = scrambled_lattice(0, 0, 100, 100, 20000, 9u, 0);
        for (std::size_t m = 0; m < k.size(); m += 3) k[m].kind = 1;
        return k;
      }(),
      scrambled_lattice(-40, -30, 300, 200, 40000, 13u, 0),
      Keys(30000, CellKey{-3, 8, 0}),                                  // one cell
      scrambled_lattice(MAX - 250, MAX - 90, 251, 91, 30000, 17u, 0),  // a box at the range's end
      keys_of_points(50000, 21u, false),  // NaN points in a compact box
      keys_of_points(50000, 23u, true),   // and saturated ones: the hash index serves
      [] {  // one far member in a late block: only the whole box is too wide
        Keys k = scrambled_lattice(0, 0, 200, 100, 30000, 29u, 0);
        k[25000] = {5000, 90000, 0};
        return k;
      }(),
      [] {  // rows of the lattice in member order, as a world painted row by row lists them
        Keys k;
        for (int32_t y = 0; y < 120; ++y) {
          for (int32_t x = 0; x < 400; ++x) k.push_back({x / 2 - 50, y, 0});
        }
        return k;
      }(),
  };
  const Inputs ways[] = {Inputs::in_place_with_points, Inputs::added, Inputs::in_place_without_points};
  tbb::task_arena pool(4);
  for (const Inputs way : ways) {
    SpatialGrid pooled, single, parted, joined, pool_joined;
    std::vector<GridPart> joined_parts, pool_parts;
    for (std::size_t i = 0; i < builds.size(); ++i) {
      SCOPED_TRACE(testing::Message() << "way " << static_cast<int>(way) << " build " << i);
      pool.execute([&] { build(pooled, builds[i], way); });
      {
        tbb::global_control one(tbb::global_control::max_allowed_parallelism, 1);
        build(single, builds[i], way);
      }
      const bool one_kind = std::all_of(builds[i].begin(), builds[i].end(),
                                        [](const CellKey& k) { return k.kind == 0; });
      if (one_kind) expect_matches(pooled, builds[i]);
      expect_same_lists(pooled, single);
      ASSERT_EQ(pooled.entry_points.size(), single.entry_points.size());
      EXPECT_TRUE(std::equal(pooled.entry_points.begin(), pooled.entry_points.end(),
                             single.entry_points.begin(), [](Vec2 a, Vec2 b) {
                               return a.x == b.x && a.y == b.y;
                             }));
      if (way != Inputs::in_place_without_points) continue;
      // Built in parts, its members placed and its cells linked in an order of the caller's
      // own (here backwards), a grid without points is the one build's too.
      const std::size_t n = builds[i].size();
      give_inputs(parted, builds[i], way);
      grid_begin_placing(parted);
      for (std::size_t m = n; m-- > 0;) EXPECT_EQ(parted.entries[grid_place_member(parted, m)], m);
      for (std::size_t c = grid_cell_count(parted); c-- > 0;) grid_link_cell(parted, c);
      expect_same_lists(parted, single);
      EXPECT_TRUE(parted.entry_points.empty());
      // Numbered in runs of members too (the runs numbered last first, as threads may take
      // them; a last run shorter than the others; one run of all), then joined: the same
      // lists and tables again, and the table or index that looks keys up finds every cell.
      // The runs' storage carries over from build to build, as the grid's does.
      for (const std::size_t run : {std::size_t{1}, std::size_t{128}, std::size_t{4099}, n}) {
        SCOPED_TRACE(testing::Message() << "runs of " << run);
        const std::size_t runs = (n + run - 1) / run;
        joined_parts.resize(runs);
        give_inputs(joined, builds[i], way);
        for (std::size_t r = runs; r-- > 0;) grid_number_part(joined, joined_parts[r], r * run, std::min(n, (r + 1) * run));
        grid_join_parts(joined, joined_parts);
        for (std::size_t r = runs; r-- > 0;) {
          for (std::size_t m = std::min(n, (r + 1) * run); m-- > r * run;) {
            EXPECT_EQ(joined.entries[grid_place_part_member(joined, joined_parts[r], m)], m);
          }
        }
        for (std::size_t c = grid_cell_count(joined); c-- > 0;) grid_link_cell(joined, c);
        EXPECT_EQ(joined.dense_on, single.dense_on);
        expect_same_lists(joined, single);
        EXPECT_EQ(joined.member_rank, parted.member_rank);
        EXPECT_TRUE(joined.entry_points.empty());
        for (std::size_t m = 0; m < n; m += 7) ASSERT_EQ(grid_cell_index(joined, builds[i][m]), joined.member_cell[m]);
        // Joined on the pool (where the dense table serves): the same cells, and each run's
        // cells the same numbers and places, whatever order the steps take the runs in. The
        // claims go to the pool in pieces of a run; the counts and numbers run backwards.
        give_inputs(pool_joined, builds[i], way);
        pool_parts.resize(runs);
        for (std::size_t r = runs; r-- > 0;) grid_number_part(pool_joined, pool_parts[r], r * run, std::min(n, (r + 1) * run));
        const bool opened = grid_join_open(pool_joined, pool_parts);
        EXPECT_EQ(opened, single.dense_on);
        if (!opened) continue;
        constexpr std::size_t PIECES = 3;
        pool.execute([&] {
          for_each_item(runs * PIECES, true, [&](std::size_t k) {
            const std::size_t r = k / PIECES, piece = k % PIECES, cells = pool_parts[r].cell_keys.size();
            grid_join_claim(pool_joined, pool_parts[r], static_cast<uint32_t>(r), cells * piece / PIECES,
                            cells * (piece + 1) / PIECES);
          }, 1);
        });
        for (std::size_t r = runs; r-- > 0;) grid_join_count(pool_joined, pool_parts[r], static_cast<uint32_t>(r));
        grid_join_size_lists(pool_joined, pool_parts);
        for (std::size_t r = runs; r-- > 0;) grid_join_number(pool_joined, pool_parts, r);
        const uint32_t longest = grid_join_close(pool_joined, pool_parts);
        EXPECT_EQ(pool_joined.fill, joined.fill);
        uint32_t longest_joined = 0;
        for (std::size_t c = 0; c < grid_cell_count(joined); ++c) {
          longest_joined = std::max(longest_joined, joined.cell_start[c + 1] - joined.cell_start[c]);
        }
        EXPECT_EQ(longest, longest_joined);
        for (std::size_t r = 0; r < runs; ++r) {
          EXPECT_EQ(pool_parts[r].to_grid, joined_parts[r].to_grid) << "run " << r;
          EXPECT_EQ(pool_parts[r].before, joined_parts[r].before) << "run " << r;
        }
        for (std::size_t m = 0; m < n; ++m) grid_place_part_member(pool_joined, pool_parts[m / run], m);
        for (std::size_t c = 0; c < grid_cell_count(pool_joined); ++c) grid_link_cell(pool_joined, c);
        expect_same_lists(pool_joined, joined);
        EXPECT_EQ(pool_joined.member_rank, joined.member_rank);
        for (std::size_t m = 0; m < n; m += 7) ASSERT_EQ(grid_cell_index(pool_joined, builds[i][m]), pool_joined.member_cell[m]);
      }
    }
  }
}

// The four-at-a-time keys must be cell_of's to the bit wherever floor and the i32 range
// bite: exact multiples of the cell and their neighbours, the signs of zero, the range's
// ends (where truncation gives no number), the infinities and NaN; a count that is not a
// multiple of four takes the one-at-a-time tail. The points sit inside larger records, as
// the body poses they are read from.
TEST(SpatialGrid, FourPointsAtATimeGiveTheKeysOfCellOf) {
  const float cell = 1.76f;
  const float inf = std::numeric_limits<float>::infinity();
  const float big = 2147483648.0f * cell;
  std::vector<float> values = {0.0f, -0.0f, cell, -cell, 3.0f * cell, -3.0f * cell, 0.5f, -0.5f,
                               1e-30f, -1e-30f, 1e7f, -1e7f, 3e9f, -3e9f, big, -big,
                               std::nextafter(big, 0.0f), std::nextafter(-big, 0.0f),
                               std::nextafter(-big, -inf), inf, -inf,
                               std::numeric_limits<float>::quiet_NaN(), 16777216.0f * cell,
                               -16777217.0f, std::numeric_limits<float>::max(),
                               std::numeric_limits<float>::lowest()};
  for (float m = -40.0f; m <= 40.0f; m += 1.0f) {
    for (float v : {m * cell, std::nextafter(m * cell, -inf), std::nextafter(m * cell, inf)}) values.push_back(v);
  }
  struct Record {
    float before = 7.0f;
    Vec2 point;
    float after = 9.0f;
  };
  std::vector<Record> records;
  for (float x : values) {
    for (float y : {values[records.size() % values.size()], -x}) records.push_back({7.0f, {x, y}, 9.0f});
  }
  records.push_back({7.0f, {1.0f, 2.0f}, 9.0f});  // an odd count
  std::vector<CellKey> keys(records.size(), CellKey{5, 5, 5});
  cells_of_points(&records[0].point, sizeof(Record), records.size(), cell, keys.data());
  for (std::size_t i = 0; i < records.size(); ++i) {
    SCOPED_TRACE(::testing::Message() << records[i].point.x << ", " << records[i].point.y);
    EXPECT_EQ(keys[i], cell_of(records[i].point, cell));
  }
}

}  // namespace
}  // namespace sorvane
