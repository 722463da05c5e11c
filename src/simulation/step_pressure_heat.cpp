// Stages "pressure" and "heat_charge_leak": the load resting on solid and granular
// particles becomes their pressure; pressure heats, the ambient air and the neighbours
// exchange heat (GPU or CPU), positive charge leaks to non-gas neighbours and dissipates
// into heat. Pressure and the heat part run only in a local pass of the coarse mode.
// The pressure pass may also turn the accelerations into velocities for stage 7 and take on
// the heat part's first pass (pressure heats, the air, the conduction's samples).
// CPU conduction works out its pairs on the pool and adds them up in one serial order.
#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <string>
#include <type_traits>

#include <emmintrin.h>
#include <xmmintrin.h>

#include "simulation/bonds.h"
#include "simulation/exp_lanes.h"
#include "simulation/grid_inputs.h"
#include "simulation/heat_lanes.h"
#include "simulation/neighbour_passes.h"
#include "simulation/parallel_pass.h"
#include "simulation/scratch_growth.h"
#include "simulation/step_stages.h"
#include "simulation/temperature_rules.h"

namespace sorvane {

namespace {

constexpr float LEAK_REACH_SQ = 1.115136f;  // 1.056 squared
constexpr float LEAK_CELL = 1.1f;            // holds the leak reach in 3 x 3 cells
static_assert(MAIN_CELL >= LEAK_CELL);
constexpr float CHARGE_FLOOR = 1e-6f;

// Heat conduction pairs every particle with the others of its cell and of the four
// forward neighbour cells, (+1, 0), (-1, +1), (0, +1), (+1, +1), so each neighbouring pair
// is met once, cell by cell in cell-number order. Every particle sums its exposure and
// its change over its pairs in exactly that walk order, which fixes the bits of the
// result. The costly part, each pair's weight, gradient and flux, depends on that pair
// alone: with several threads it runs on the pool over runs of cells, each run listing
// the pairs that exchange heat in walk order; the additions into the particles' sums then
// walk those lists in walk order for each particle (see below). On one thread the walk
// adds as it goes. Either way the bits are those of the plain serial walk.
constexpr int FORWARD[4] = {5, 6, 7, 8};  // in the grid's 3 x 3 numbering
constexpr std::size_t HEAT_RUN_CELLS = 32;  // at least, per run
// Which way of cutting the cells into bands pays changes slowly: it is chosen anew every
// this many pooled walks, and in between only the one chosen is worked out.
constexpr uint32_t HEAT_CUT_REVIEW = 16;
// Runs of cell numbers stay the cut while they share at most this fraction of the particles.
constexpr double SHARED_BY_NUMBER_AT_MOST = 0.15;
// Marks, in a pooled pair list, a particle whose sums several bands of cells add into.
constexpr uint32_t SHARED = 0x80000000u;
// At most this many shards (ranges of the sums) split the shared particles' logs.
constexpr std::size_t MAX_LOG_SHARDS = 16;

// Turns the samples of the `count` particles ids[0 .. count) (at most HeatLanes::ENTRIES)
// into lanes. Past them: the rest of their last group of four, then two groups, with no
// conductance, so a read of eight from any of them stays within what was written and no
// lane past them exchanges heat. Inlined where it is called: it runs once per cell.
__attribute__((always_inline)) inline void fill_heat_lanes(const HeatSample* samples, const uint32_t* ids,
                                                           std::size_t count, HeatLanes& l) {
  const __m128 zero = _mm_setzero_ps();
  auto sample = [&](std::size_t e) { return _mm_loadu_ps(&samples[ids[e]].position.x); };
  auto store = [&](std::size_t y, __m128 xs, __m128 ys, __m128 ts, __m128 cs) {
    _MM_TRANSPOSE4_PS(xs, ys, ts, cs);
    _mm_store_ps(&l.x[y], xs);
    _mm_store_ps(&l.y[y], ys);
    _mm_store_ps(&l.temperature[y], ts);
    _mm_store_ps(&l.conductance[y], cs);
  };
  std::size_t y = 0;
  for (; y + 4 <= count; y += 4) store(y, sample(y), sample(y + 1), sample(y + 2), sample(y + 3));
  if (y < count) {
    const std::size_t left = count - y;
    store(y, sample(y), left > 1 ? sample(y + 1) : zero, left > 2 ? sample(y + 2) : zero, zero);
    y += 4;
  }
  for (std::size_t z = y; z < y + 8; z += 4) {
    _mm_store_ps(&l.x[z], zero);
    _mm_store_ps(&l.y[z], zero);
    _mm_store_ps(&l.temperature[z], zero);
    _mm_store_ps(&l.conductance[z], zero);
  }
}

// Calls emit(word, mark_of(c), c, terms, met, words, marks) for each particle of the cells
// c = cell_at(first) .. cell_at(last - 1) that meets partners exchanging heat (weight not
// 0): its `met` terms, in walk order, whose partner t is words[terms.partner[t]], of the cell
// marked marks[terms.partner[t]]. A particle's word is its number, or with `places` its
// place in the sums, places[c] plus its rank in its cell c. `samples` holds the particles'
// samples in particle order, read through the grid's entries. A copy in entry order, side
// by side, would take a pass of its own before the walk (on the pool, a hand-over to every
// thread) to spare the walk only the entry's load in front of each sample's. A cell's mark
// is read once per cell and partner cell, not once per pair.
//
// A cell's partners are its own particles, then those of the four cells ahead in FORWARD
// order, turned into lanes once (see heat_lanes.h); each particle of the cell then meets
// all of them after itself in one run. The pairs come out particle by particle instead of
// partner cell by partner cell, but every particle's terms keep the order of the walk by
// partner cells: a particle of the cell meets the cell's earlier particles (as their
// partner, in their order) before its own partners, those in the same order as before,
// and a particle of a cell ahead meets the cell's particles in their order either way.
// The four cells ahead are other cells than the cell and than each other, so no particle
// is met twice. A cell and its cells ahead with more particles than the lanes hold are
// taken in pieces of the lanes' size, piece after piece, each particle of the cell meeting
// its partners in the piece: that keeps the same order of every particle's terms.
template <typename CellAt, typename MarkOf, typename Emit>
void walk_heat_pairs(const SpatialGrid& grid, const HeatSample* samples, std::size_t first,
                     std::size_t last, CellAt&& cell_at, float k, MarkOf&& mark_of, const uint32_t* places,
                     Emit&& emit) {
  const bool eight = exp_four_usable();
  HeatLanes lanes;
  HeatTerms terms;
  uint32_t ids[HeatLanes::ENTRIES], marks[HeatLanes::ENTRIES], placed[HeatLanes::ENTRIES];
  const uint32_t* const words = places != nullptr ? placed : ids;
  for (std::size_t at = first; at < last; ++at) {
    const std::size_t c = cell_at(at);
    const std::span<const uint32_t> own = grid_cell_at(grid, c);
    const uint32_t mc = mark_of(static_cast<uint32_t>(c));
    std::array<std::span<const uint32_t>, 5> parts;
    std::array<uint32_t, 5> part_marks, part_places{};
    std::size_t part_count = 0, total = 0;
    auto add_part = [&](uint32_t cell, uint32_t mark) {
      parts[part_count] = grid_cell_at(grid, cell);
      if (places != nullptr) part_places[part_count] = places[cell];
      part_marks[part_count++] = mark;
      total += parts[part_count - 1].size();
    };
    add_part(static_cast<uint32_t>(c), mc);
    for (int f : FORWARD) {
      const uint32_t o = grid.around[c * 9 + static_cast<std::size_t>(f)];
      if (o != NO_CELL) add_part(o, mark_of(o));
    }
    for (std::size_t piece = 0; piece < total; piece += HeatLanes::ENTRIES) {
      const std::size_t end = std::min(total, piece + HeatLanes::ENTRIES), size = end - piece;
      for (std::size_t p = 0, part_first = 0; p < part_count; part_first += parts[p++].size()) {
        const std::size_t from = std::max(part_first, piece), to = std::min(part_first + parts[p].size(), end);
        for (std::size_t e = from; e < to; ++e) {
          ids[e - piece] = parts[p][e - part_first];
          marks[e - piece] = part_marks[p];
        }
        if (places != nullptr) {
          // Lane y holds the part's entry y + piece - part_first: its place, y + lift.
          const auto lift = static_cast<uint32_t>(part_places[p] + piece - part_first);
          for (std::size_t e = from; e < to; ++e) placed[e - piece] = static_cast<uint32_t>(e - piece) + lift;
        }
      }
      fill_heat_lanes(samples, ids, size, lanes);
      // The cell's particles past the piece have no partner in it.
      const std::size_t seekers = std::min(own.size(), end);
      for (std::size_t x = 0; x < seekers; ++x) {
        const std::size_t from = std::max(x + 1, piece) - piece;
        if (from >= size) continue;
        const uint32_t i = own[x];
        const HeatSample& si = samples[i];
        const HeatSeeker a{si.position.x, si.position.y, si.temperature, si.conductance};
        const std::size_t met = eight ? heat_terms_eight(a, lanes, from, size, k, terms)
                                      : heat_terms_four(a, lanes, from, size, k, terms);
        const uint32_t word = places != nullptr ? part_places[0] + static_cast<uint32_t>(x) : i;
        if (met != 0) emit(word, mc, static_cast<uint32_t>(c), terms, met, words, marks);
      }
    }
  }
}

// The lists of pairs hold, for each particle the walk met partners for, a group of words:
// a head (how many partners, the particle, the cell whose walk met them), then the
// partners, those pairs' exposures (weight times gradient), and their fluxes before the
// scale by their particles' exposures (0 when they exchange nothing), each row as long as
// the partners, the floats as bits. A particle's terms then come side by side, and a sum
// of its own terms may run in a register over them (the partners are other particles). A
// head that counts no partners ends a block early. The lists are written once and read
// twice a step, by other threads than wrote them, so the rows are not padded to whole
// groups of four: padded, the lists ran about a fifth longer, in memory and in traffic.
using HeatList = RunBlocks<uint32_t, 1024>;
constexpr uint32_t HEAT_HEAD = 3;
static_assert(HEAT_HEAD + 3 * HeatLanes::ENTRIES <= HeatList::BLOCK, "a group fits a block");

// Writes particle i's group, its word `head_word` (its number, with a mark in the pooled
// walk), from the walk's terms, and calls on_partner(word, t) for each term t with its
// partner's word (its number, with its mark). Returns false when the store ran out.
template <typename OnPartner>
inline bool write_heat_group(HeatList::Writer& list, uint32_t head_word, uint32_t cell,
                             const HeatTerms& terms, std::size_t met, const uint32_t* ids,
                             const uint32_t* marks, OnPartner&& on_partner) {
  const auto row = static_cast<uint32_t>(met);
  uint32_t* const g = list.place_run(HEAT_HEAD + 3 * row, 0u);
  if (g == nullptr) return false;
  g[0] = row;
  g[1] = head_word;
  g[2] = cell;
  uint32_t* const partners = g + HEAT_HEAD;
  for (std::size_t t = 0; t < met; ++t) {
    const uint32_t y = terms.partner[t];
    const uint32_t word = ids[y] | marks[y];
    partners[t] = word;
    on_partner(word, t);
  }
  // The exposures and fluxes go four at a time, then the last few one by one: a store of
  // four past a row's end would reach past the group, into a block another run may be
  // writing.
  uint32_t t = 0;
  for (; t + 4 <= row; t += 4) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(partners + row + t),
                     _mm_castps_si128(_mm_loadu_ps(terms.exposure + t)));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(partners + 2 * row + t),
                     _mm_castps_si128(_mm_loadu_ps(terms.flux + t)));
  }
  for (; t < row; ++t) {
    partners[row + t] = std::bit_cast<uint32_t>(terms.exposure[t]);
    partners[2 * row + t] = std::bit_cast<uint32_t>(terms.flux[t]);
  }
  return true;
}

// Cuts `lines` lines (rows or columns) of the given weights into `bands` bands of
// consecutive lines, balanced by weight, into line_bands; a line that outweighs a band's
// share leaves the bands after it empty. Returns the particles of the lines whose cells
// have a cell behind them in another band: a band's first row, or its first and last
// column (the cells behind a cell include (+1, -1)).
double cut_lines(const double* weight, const double* particles, std::size_t lines, std::size_t bands,
                 bool columns, uint32_t* line_bands) {
  double total = 0.0;
  for (std::size_t l = 0; l < lines; ++l) total += weight[l];
  std::size_t g = 0;
  double sum = 0.0, shared = 0.0;
  for (std::size_t l = 0; l < lines; ++l) {
    line_bands[l] = static_cast<uint32_t>(g);
    if (l > 0 && line_bands[l - 1] != g) shared += particles[l] + (columns ? particles[l - 1] : 0.0);
    sum += weight[l];
    while (g + 1 < bands && sum >= total * static_cast<double>(g + 1) / static_cast<double>(bands)) ++g;
  }
  return shared;
}

// Each cell's mark: SHARED when a cell behind it lies in another band. The walk meets each
// cell's pairs in several blocks, so the marks are worked out once, with the cut. Whether a
// cell is shared follows no pattern a branch predictor could learn, and this runs on the
// one thread that makes the cut beside the samples, so it tests the four cells behind
// without branching.
void mark_shared_cells(const SpatialGrid& grid, std::size_t cells, const HeatBands& cut,
                       std::span<const uint32_t> cell_bands, std::vector<uint32_t>& marks) {
  resize_with_headroom(marks, cells);
  const uint32_t* const around = grid.around.data();
  uint32_t* const out = marks.data();
  if (!cut.by_number) {
    for (std::size_t c = 0; c < cells; ++c) {
      const uint32_t own = cell_bands[c];
      uint32_t other = 0;
      for (std::size_t k = 0; k < 4; ++k) {
        const uint32_t q = around[c * 9 + k];
        other |= cell_bands[q == NO_CELL ? c : q] ^ own;
      }
      out[c] = other != 0 ? SHARED : 0u;
    }
    return;
  }
  // Band by band: a band's cells are one range of numbers [lo, hi), and a cell q lies
  // outside it when q - lo, unsigned, is not below hi - lo (compared as signed numbers
  // with their top bits flipped). The four cells behind a cell lead its row of `around`.
  const __m128i flip = _mm_set1_epi32(INT32_MIN), none = _mm_set1_epi32(-1);
  for (std::size_t b = 0; b < cut.bands; ++b) {
    const uint32_t lo = cut.run_first[cut.band_first[b]], hi = cut.run_first[cut.band_first[b + 1]];
    const __m128i first = _mm_set1_epi32(static_cast<int32_t>(lo));
    const __m128i span = _mm_xor_si128(_mm_set1_epi32(static_cast<int32_t>(hi - lo)), flip);
    for (std::size_t c = lo; c < hi; ++c) {
      const __m128i q = _mm_loadu_si128(reinterpret_cast<const __m128i*>(around + c * 9));
      const __m128i inside = _mm_cmplt_epi32(_mm_xor_si128(_mm_sub_epi32(q, first), flip), span);
      const __m128i elsewhere = _mm_andnot_si128(_mm_or_si128(inside, _mm_cmpeq_epi32(q, none)), none);
      out[c] = _mm_movemask_epi8(elsewhere) != 0 ? SHARED : 0u;
    }
  }
}

// Cuts the cells into `bands` bands, balanced by their pairs, and each band into runs of
// about `run_cells` cells, its cells in number order. A cell's pairs go roughly with the
// square of its particles, known from the cell starts alone. The bands are consecutive
// rows or columns, or runs of consecutive cell numbers. Runs of numbers are kept unless
// they share more than SHARED_BY_NUMBER_AT_MOST of the particles between bands and rows or
// columns share under half as many: a band of lines meets particles all over the particle
// numbers, which the threads then write side by side, and its shared terms must be merged.
// Rows and columns that span far more lines than there are cells (a particle flung far
// away) are not tried.
void split_cells_into_bands(const SpatialGrid& grid, std::size_t cells, std::size_t run_cells,
                            std::size_t bands, World& w, HeatBands& out) {
  const bool review = w.heat_cut_age == 0;
  w.heat_cut_age = (w.heat_cut_age + 1) % HEAT_CUT_REVIEW;
  // 0 columns, 1 rows, 2 runs of cell numbers (always worked out: it costs little).
  const bool tried[3] = {review || w.heat_cut_axis == 0, review || w.heat_cut_axis == 1, true};
  int64_t low[2] = {0, 0}, high[2] = {0, 0};  // x, then y
  if (grid.dense_on) {
    // The dense table's box is the cells' own.
    low[0] = grid.dense_x;
    low[1] = grid.dense_y;
    high[0] = low[0] + static_cast<int64_t>(grid.dense_width) - 1;
    high[1] = low[1] + static_cast<int64_t>(grid.dense_height) - 1;
  } else if (tried[0] || tried[1]) {
    for (std::size_t c = 0; c < cells; ++c) {
      const int64_t at[2] = {grid.cell_keys[c].x, grid.cell_keys[c].y};
      for (int a = 0; a < 2; ++a) {
        low[a] = c == 0 ? at[a] : std::min(low[a], at[a]);
        high[a] = c == 0 ? at[a] : std::max(high[a], at[a]);
      }
    }
  }
  const uint64_t most = 4 * static_cast<uint64_t>(cells) + 64;
  // Lines of the three cuts: columns, rows, runs of cell numbers.
  std::size_t spans[3];
  for (int a = 0; a < 2; ++a) {
    const auto span = static_cast<uint64_t>(high[a] - low[a]) + 1;
    spans[a] = tried[a] && span <= most ? static_cast<std::size_t>(span) : 0;
  }
  spans[2] = (cells + run_cells - 1) / run_cells;
  const std::size_t lines = spans[0] + spans[1] + spans[2];
  // Each line's weight, then each line's particles, in the order of the cuts.
  std::vector<double>& sums = w.heat_line_sums;
  assign_with_headroom(sums, 2 * lines, 0.0);
  std::vector<uint32_t>& line_bands = w.heat_line_bands;
  resize_with_headroom(line_bands, lines);
  double* weight[3];
  double* particles[3];
  uint32_t* bands_of[3];
  for (std::size_t a = 0, first = 0; a < 3; first += spans[a], ++a) {
    weight[a] = sums.data() + first;
    particles[a] = sums.data() + lines + first;
    bands_of[a] = line_bands.data() + first;
  }
  auto line_of = [&](int a, std::size_t c) -> std::size_t {
    if (a == 2) return c / run_cells;
    return static_cast<std::size_t>((a == 0 ? grid.cell_keys[c].x : grid.cell_keys[c].y) - low[a]);
  };
  if (spans[0] != 0 || spans[1] != 0) {
    for (std::size_t c = 0; c < cells; ++c) {
      const double e = static_cast<double>(grid.cell_start[c + 1] - grid.cell_start[c]);
      for (int a = 0; a < 2; ++a) {
        if (spans[a] == 0) continue;
        weight[a][line_of(a, c)] += e * e;
        particles[a][line_of(a, c)] += e;
      }
    }
  }
  // A run of cell numbers lies all over the world, its cells far from each other: its pairs
  // go rather with its particles times their density, E * E / C for E particles in C cells.
  for (std::size_t r = 0; r < spans[2]; ++r) {
    const std::size_t first = r * run_cells, last = std::min(cells, first + run_cells);
    const double e = static_cast<double>(grid.cell_start[last] - grid.cell_start[first]);
    particles[2][r] = e;
    weight[2][r] = e * e / static_cast<double>(last - first);
  }
  double shared[3] = {0.0, 0.0, 0.0};
  for (int a = 0; a < 2; ++a) {
    if (spans[a] != 0) shared[a] = cut_lines(weight[a], particles[a], spans[a], bands, a == 0, bands_of[a]);
  }
  // Cell numbers follow no line: which particles runs of them share is counted cell by cell.
  cut_lines(weight[2], particles[2], spans[2], bands, false, bands_of[2]);
  // The cut by numbers first: the review counts its shared particles with the walk's own
  // test, and it stays the cut unless the review picks lines.
  out.bands = bands;
  out.by_number = true;
  out.run_bands = bands_of[2];
  // The cells stay in number order, in the runs of the cut.
  for (std::size_t r = 0; r < spans[2]; ++r) out.run_first[r] = static_cast<uint32_t>(r * run_cells);
  out.runs = spans[2];
  for (std::size_t b = 0, r = 0; b <= bands; ++b) {
    while (r < spans[2] && bands_of[2][r] < b) ++r;
    out.band_first[b] = static_cast<uint32_t>(r);
  }
  out.run_first[out.runs] = static_cast<uint32_t>(cells);
  for (std::size_t c = 0; review && c < cells; ++c) {
    if (out.spans_bands(grid, c, run_cells, {})) {
      shared[2] += static_cast<double>(grid.cell_start[c + 1] - grid.cell_start[c]);
    }
  }
  int axis = 2;
  if (review) {
    // Runs of numbers that share few particles (few bands, or a world painted row by row)
    // cost less than the bands of lines, which carry each shared term's cell and merge.
    const bool numbers_share_many =
        shared[2] > SHARED_BY_NUMBER_AT_MOST * static_cast<double>(grid.cell_start[cells]);
    for (int a = 0; a < 2; ++a) {
      if (numbers_share_many && spans[a] != 0 && 2.0 * shared[a] < shared[2] &&
          (axis == 2 || shared[a] < shared[axis])) {
        axis = a;
      }
    }
    w.heat_cut_axis = static_cast<uint32_t>(axis);
  } else if (w.heat_cut_axis < 2 && spans[w.heat_cut_axis] != 0) {
    axis = static_cast<int>(w.heat_cut_axis);
  }
  if (axis == 2) {
    out.places = nullptr;
    mark_shared_cells(grid, cells, out, {}, w.heat_cell_marks);
    return;
  }
  out.by_number = false;
  out.runs = 0;
  auto band_of = [&](std::size_t c) { return bands_of[axis][line_of(axis, c)]; };
  // The cells by band, in number order within each.
  std::array<uint32_t, MAX_HEAT_BANDS + 1> starts{};
  std::vector<uint32_t>& cell_bands = w.heat_cell_bands;
  resize_with_headroom(cell_bands, cells);
  for (std::size_t c = 0; c < cells; ++c) {
    cell_bands[c] = band_of(c);
    ++starts[cell_bands[c] + 1];
  }
  for (std::size_t b = 0; b < bands; ++b) starts[b + 1] += starts[b];
  std::vector<uint32_t>& order = w.heat_cell_order;
  resize_with_headroom(order, cells);
  std::array<uint32_t, MAX_HEAT_BANDS + 1> next = starts;
  for (std::size_t c = 0; c < cells; ++c) order[next[cell_bands[c]]++] = static_cast<uint32_t>(c);
  for (std::size_t b = 0; b < bands; ++b) {
    out.band_first[b] = static_cast<uint32_t>(out.runs);
    for (std::size_t at = starts[b]; at < starts[b + 1]; at += run_cells) {
      out.run_first[out.runs++] = static_cast<uint32_t>(at);
    }
  }
  out.band_first[bands] = static_cast<uint32_t>(out.runs);
  out.run_first[out.runs] = static_cast<uint32_t>(cells);
  std::vector<uint32_t>& places = w.heat_cell_places;
  std::vector<uint32_t>& order_places = w.heat_order_places;
  resize_with_headroom(places, cells);
  resize_with_headroom(order_places, cells + 1);
  uint32_t place = 0;
  for (std::size_t at = 0; at < cells; ++at) {
    const uint32_t c = order[at];
    places[c] = place;
    order_places[at] = place;
    place += grid.cell_start[c + 1] - grid.cell_start[c];
  }
  order_places[cells] = place;
  out.places = places.data();
  out.order_places = order_places.data();
  out.order = order.data();
  mark_shared_cells(grid, cells, out, cell_bands, w.heat_cell_marks);
}

// Adds the shared terms of one shard to their particles' sums in the walk's order: band b
// set its terms aside in [from[b], to[b]), in walk order, and the bands' terms are merged
// by the cell whose walk met each. A cell belongs to one band, so no two bands hold terms
// of the same cell.
void add_merged_shares(const HeatShare* const* from, const HeatShare* const* to, std::size_t bands,
                       std::span<float> sums) {
  struct Head {
    const HeatShare* at;
    const HeatShare* end;
  };
  std::array<Head, MAX_HEAT_BANDS> heads;
  std::size_t live = 0;
  for (std::size_t b = 0; b < bands; ++b) {
    if (from[b] != to[b]) heads[live++] = {from[b], to[b]};
  }
  while (live > 0) {
    std::size_t best = 0;
    for (std::size_t h = 1; h < live; ++h) {
      if (heads[h].at->cell < heads[best].at->cell) best = h;
    }
    uint32_t limit = 0xFFFFFFFFu;
    for (std::size_t h = 0; h < live; ++h) {
      if (h != best) limit = std::min(limit, heads[h].at->cell);
    }
    Head& take = heads[best];
    while (take.at != take.end && take.at->cell < limit) {
      sums[take.at->particle] += take.at->value;
      ++take.at;
    }
    if (take.at == take.end) heads[best] = heads[--live];
  }
}

// A pair's flux is its unscaled flux (see heat_lanes.cpp) times 0.5 / m, m the larger
// exposure of its two particles, when m is above 0.5 (else times 1), as pair_heat_flux
// has it. Once a particle's exposure is complete it is replaced by its own scale, the one
// division per particle instead of one per pair: 0.5 / e above 0.5, else 1, and +inf for
// a NaN exposure. A rounded division is monotonic, so 0.5 / max(ei, ej) is the smaller of
// the two scales, bit for bit. NaN takes the scalar max's side: a group particle's NaN
// exposure is the max, scaling nothing, and a partner's NaN one leaves the group
// particle's scale.
inline float heat_scale(float exposure) {
  if (exposure > 0.5f) return 0.5f / exposure;
  return exposure == exposure ? 1.0f : std::numeric_limits<float>::infinity();
}
void turn_exposures_into_scales(float* exposures, std::size_t first, std::size_t last) {
  for (std::size_t i = first; i < last; ++i) exposures[i] = heat_scale(exposures[i]);
}

// Adds the groups of one block of a list (n words) into the sums `out`: their exposures,
// or with CHANGES their fluxes, scaled by the particles' scales `scales` (taken from the
// partner: its negation, the same bits as subtracting it). A shared particle's terms go
// to its shard's log instead (to next[shard], which moves on), each with the cell that
// met it. A pair that exchanges nothing adds a 0, which leaves every sum's bits as they
// are (the sums start at +0 and, as only exact cancellation gives 0 again, never reach
// -0): a test to leave it out would follow no pattern a branch predictor could learn.
// A group's own particle takes its terms in a register: while the group runs, nothing
// else adds to it. Plain arguments, not captures: each log entry stores a pointer, which
// the compiler takes for a possible store to any pointer held in memory.
template <bool CHANGES>
void add_heat_groups(const uint32_t* g, uint32_t n, float* out, HeatShare** next, unsigned shift,
                     const float* scales) {
  for (uint32_t at = 0; at < n;) {
    const uint32_t met = g[at];
    if (met == 0) break;
    const uint32_t i = g[at + 1] & ~SHARED, cell = g[at + 2];
    const bool shared = (g[at + 1] & SHARED) != 0;
    // The group particle's scale, capped at 1, and the least scale of its pairs: 1 where
    // its exposure is NaN (see heat_scale).
    const float si = CHANGES ? scales[i] : 0.0f;
    const float own_scale = std::min(si, 1.0f), least = si > 1.0f ? 1.0f : 0.0f;
    float own = shared ? 0.0f : out[i];
    const uint32_t row = met;
    const uint32_t* const partners = g + at + HEAT_HEAD;
    const uint32_t* const values = partners + (CHANGES ? 2 : 1) * row;
    for (uint32_t t = 0; t < met; ++t) {
      const uint32_t word = partners[t], j = word & ~SHARED;
      float v = std::bit_cast<float>(values[t]);
      if constexpr (CHANGES) v *= std::max(std::min(own_scale, scales[j]), least);
      if (shared) {
        *next[i >> shift]++ = {i, cell, v};
      } else {
        own += v;
      }
      const float vj = CHANGES ? -v : v;
      if ((word & SHARED) != 0) {
        *next[j >> shift]++ = {j, cell, vj};
      } else {
        out[j] += vj;
      }
    }
    if (!shared) out[i] = own;
    at += HEAT_HEAD + 3 * row;
  }
}

HeatSample heat_sample(const StepState& s, std::size_t i) {
  const Particle& p = s.w.particles[i];
  return {p.position, p.temperature, kind_of(s, i).temperature_conductance};
}

// Whether particle i leaks charge to its neighbours: a positive charge on a non-gas particle.
bool leaks_charge(const StepState& s, std::size_t i);
void dissipate_charge(Particle& p, float dt);
bool dissipation_runs(float dt) { return std::isfinite(dt) && dt > 0.0f; }

// A particle's change of temperature from conduction, then, with `dissipate`, its charge's
// dissipation.
void take_heat_change(Particle& p, float change, bool dissipate, float dt) {
  apply_temperature_change(p.temperature, change);
  if (dissipate) dissipate_charge(p, dt);
}

// The charge leak's pieces (see charge_leak), which a pooled conduction may also run.
constexpr std::size_t LEAK_RUN = 128;
float leak_share(float dt) { return 1.0f - std::exp(-0.0035f * dt); }
void list_leak_givers(const StepState& s, std::size_t r, float leak, std::vector<uint32_t>& list);
void add_leak_shares(const std::vector<std::vector<uint32_t>>& lists, std::size_t runs, float* changes);
void take_charge_change(Particle& p, float change, bool dissipate, float dt);

// The charge leak taken into a pooled conduction, whose passes leave threads idle: its
// receivers were found with the conduction's samples, its shares are added up beside the
// shared exposures, and each particle takes its change of charge (and its dissipation)
// right after its change of temperature, which is where the leak's own last pass would
// find it: the conduction changes no charge, and the leak no temperature before it.
struct FoldedLeak {
  std::size_t runs;
  bool dissipate;
};

// The pooled walk's runs of cells and its bands (see cpu_heat_conduction): large worlds get
// longer runs, so the runs stay few and alike in length, and each thread gets a band.
struct HeatCutSizes {
  std::size_t run_cells;
  std::size_t bands;
};
HeatCutSizes heat_cut_sizes(std::size_t cells) {
  const std::size_t run_cells = std::max(HEAT_RUN_CELLS, (cells + HEAT_RUNS - 1) / HEAT_RUNS);
  const std::size_t bands = std::clamp<std::size_t>(
      std::min((cells + run_cells - 1) / run_cells, static_cast<std::size_t>(pool_concurrency())), 1,
      MAX_HEAT_BANDS);
  return {run_cells, bands};
}

// Whether the conduction of n particles runs on the pool, its pairs in bands of cells.
bool heat_walk_pooled(std::size_t n) { return n >= PARALLEL_MIN_ITEMS && pool_concurrency() > 1; }

// `sampled`: the samples are taken already. `dissipate`: each particle's charge also
// dissipates right after its change of temperature (when no charge leaks, nothing comes
// between the two). `planned`: the cut into bands, when the sampling pass made it already.
// `leak`: the charge leak taken in (pooled only), or null.
void cpu_heat_conduction(StepState& s, float k, bool sampled, bool dissipate, const HeatBands* planned,
                         const FoldedLeak* leak = nullptr) {
  World& w = s.w;
  const std::size_t n = w.particles.size();
  const bool on_pool = n >= PARALLEL_MIN_ITEMS;
  // Every particle listed in the grid gets its sums below; the zeros start them (the
  // sampling pass writes them with the samples).
  if (!sampled) {
    w.heat_changes.assign(n, 0.0f);
    w.heat_exposures.assign(n, 0.0f);
    w.heat_samples.resize(n);
    for_each_item(n, on_pool, [&](std::size_t i) { w.heat_samples[i] = heat_sample(s, i); });
  }
  const float dt = s.in.dt;
  const SpatialGrid& grid = w.grid;
  std::span<const HeatSample> samples = w.heat_samples;
  std::span<float> exposures = w.heat_exposures;
  std::span<float> changes = w.heat_changes;
  const std::size_t cells = grid_cell_count(grid);
  // Pooled, every particle has its place in the sums through the grid's cells (see HeatBands).
  const bool pooled = heat_walk_pooled(n) && grid.entries.size() == n;
  // Pooled, the walk runs over runs of cells and the sums over bands of cells (see
  // HeatBands), each band's cells walked in number order. A particle's terms come from the
  // walks of its own cell and of the cells (-1, -1), (0, -1), (1, -1), (-1, 0) around it, in
  // the order of their numbers; when those all lie in one band, that band alone adds into
  // the particle, in walk order. A particle whose cells span bands is shared: the bands log
  // its terms instead, each with the cell that met it, and the logs are merged by that cell
  // afterwards, again in walk order. Either way each particle's sum meets its terms in the
  // serial walk's order. The cells are numbered by first appearance, which in a stirred
  // world follows no row, so there ranges of numbers would leave most particles with cells
  // in several bands, and bands of rows or columns share far fewer.
  const HeatCutSizes sizes = heat_cut_sizes(cells);
  const std::size_t run_cells = sizes.run_cells, bands = sizes.bands;
  // Each band is a task of its own in the add-ups, so the bands are balanced by their pairs:
  // a dense pile's cells carry many times the pairs of a gas's.
  HeatBands own_cut;
  if (pooled && planned == nullptr) split_cells_into_bands(grid, cells, run_cells, bands, w, own_cut);
  const HeatBands& cut = planned != nullptr ? *planned : own_cut;
  std::span<const uint32_t> order = w.heat_cell_order;
  std::span<const uint32_t> marks = w.heat_cell_marks;
  // Runs keep their lists' storage from step to step.
  HeatList& lists = w.heat_pair_runs;
  if (!pooled) {
    // One thread: the walk adds up the exposures as it goes, the fluxes follow its list
    // once the exposures are scales. Should the list's storage run out, the walk starts
    // again with the sums cleared.
    float* const ex = exposures.data();
    for (;;) {
      lists.begin_pass(1);
      {
        HeatList::Writer pairs(lists, 0);
        walk_heat_pairs(grid, samples.data(), 0, cells, [](std::size_t c) { return c; }, k,
                        [](uint32_t) { return 0u; }, nullptr,
                        [&](uint32_t i, uint32_t, uint32_t c, const HeatTerms& terms, std::size_t met,
                            const uint32_t* ids, const uint32_t* none) {
                          float own = ex[i];
                          write_heat_group(pairs, i, c, terms, met, ids, none,
                                           [&](uint32_t j, std::size_t t) {
                                             own += terms.exposure[t];
                                             ex[j] += terms.exposure[t];
                                           });
                          ex[i] = own;
                        });
      }
      if (!lists.end_pass()) break;
      std::fill(exposures.begin(), exposures.end(), 0.0f);
    }
    turn_exposures_into_scales(ex, 0, n);
    lists.for_each_block(0, [&](const uint32_t* q, uint32_t count) {
      add_heat_groups<true>(q, count, changes.data(), nullptr, 0, ex);
    });
  } else {
    // Each band sets its shared terms aside by shard, a range of particle numbers or of
    // places in the sums (see HeatBands), so they are merged on the pool, shard by shard.
    // The shards are a power of two wide: a shift finds a term's shard. Each shard is a task
    // of the passes that merge them, which also take its particles' changes, so there are
    // up to twice as many shards as bands: as many, the rounding to a power of two left five
    // tasks for eight threads at 10,000 particles (seven at 100,000), each pass waiting for
    // the slowest core's; with more, the faster threads take more of them.
    unsigned shard_shift = 0;
    while (((n - 1) >> shard_shift) >= std::min(2 * bands, MAX_LOG_SHARDS)) ++shard_shift;
    const std::size_t shards = ((n - 1) >> shard_shift) + 1;
    // How many shared particles each run's pairs name, per shard: the most terms its band
    // may set aside there.
    std::vector<uint32_t>& run_shares = w.heat_run_shares;
    resize_with_headroom(run_shares, cut.runs * MAX_LOG_SHARDS);
    auto walk_run = [&](std::size_t r, auto lines) {
      HeatList::Writer pairs(lists, r);
      std::array<uint32_t, MAX_LOG_SHARDS> shares{};
      walk_heat_pairs(grid, samples.data(), cut.run_first[r], cut.run_first[r + 1],
                      [&](std::size_t at) -> std::size_t {
                        if constexpr (decltype(lines)::value) return order[at];
                        return at;
                      }, k, [&](uint32_t c) { return marks[c]; }, cut.places,
                      [&](uint32_t i, uint32_t mi, uint32_t c, const HeatTerms& terms, std::size_t met,
                          const uint32_t* ids, const uint32_t* part_marks) {
                        write_heat_group(pairs, i | mi, c, terms, met, ids, part_marks,
                                         [&](uint32_t j, std::size_t) {
                                           if ((j & SHARED) != 0) ++shares[(j & ~SHARED) >> shard_shift];
                                         });
                        if (mi != 0) shares[i >> shard_shift] += static_cast<uint32_t>(met);
                      });
      std::copy_n(shares.data(), MAX_LOG_SHARDS, run_shares.data() + r * MAX_LOG_SHARDS);
    };
    // Band b sets shard s's terms aside in its own list from room[b * ROOMS + s] on, and
    // they end at set_aside[b * MAX_LOG_SHARDS + s]; a band that walks no run sets none.
    constexpr std::size_t ROOMS = MAX_LOG_SHARDS + 1;
    std::vector<std::vector<HeatShare>>& logs = w.heat_band_shares;
    prepare_run_lists(logs, bands, w.heat_band_share_room);
    std::array<uint32_t, MAX_HEAT_BANDS * ROOMS> room;
    std::array<uint32_t, MAX_HEAT_BANDS * MAX_LOG_SHARDS> set_aside;
    std::fill_n(room.data(), bands * ROOMS, 0u);
    std::fill_n(set_aside.data(), bands * MAX_LOG_SHARDS, 0u);
    // Adds band b's lists into the sums (with `of_changes` the changes, else the exposures).
    auto add_band = [&](std::size_t b, std::span<float> sums, auto of_changes) {
      HeatShare* const log = logs[b].data();
      std::array<HeatShare*, MAX_LOG_SHARDS> next;
      for (std::size_t s = 0; s < shards; ++s) next[s] = log + room[b * ROOMS + s];
      for (std::size_t r = cut.band_first[b]; r < cut.band_first[b + 1]; ++r) {
        lists.for_each_block(r, [&](const uint32_t* q, uint32_t count) {
          add_heat_groups<decltype(of_changes)::value>(q, count, sums.data(), next.data(), shard_shift,
                                                       exposures.data());
        });
      }
      for (std::size_t s = 0; s < shards; ++s) set_aside[b * MAX_LOG_SHARDS + s] = static_cast<uint32_t>(next[s] - log);
    };
    // A band's exposures need its own runs' lists alone (its particles that other bands
    // also meet are set aside), so the thread that walks a band's last run adds the band's
    // exposures up at once, in the walk's pass: a pass of its own would wait for the
    // slowest run of all and then hand the bands out again.
    std::array<uint8_t, HEAT_RUNS + MAX_HEAT_BANDS> run_band;
    static_assert(MAX_HEAT_BANDS <= 256);
    std::array<std::atomic<uint32_t>, MAX_HEAT_BANDS> unwalked;
    for (std::size_t b = 0; b < bands; ++b) {
      for (std::size_t r = cut.band_first[b]; r < cut.band_first[b + 1]; ++r) run_band[r] = static_cast<uint8_t>(b);
    }
    for (;;) {
      lists.begin_pass(cut.runs);
      for (std::size_t b = 0; b < bands; ++b) {
        unwalked[b].store(cut.band_first[b + 1] - cut.band_first[b], std::memory_order_relaxed);
      }
      for_each_item(cut.runs, true, [&](std::size_t r) {
        if (cut.by_number) {
          walk_run(r, std::false_type{});
        } else {
          walk_run(r, std::true_type{});
        }
        const std::size_t b = run_band[r];
        if (unwalked[b].fetch_sub(1, std::memory_order_acq_rel) != 1) return;
        uint32_t total = 0;
        for (std::size_t s = 0; s < shards; ++s) {
          room[b * ROOMS + s] = total;
          for (std::size_t q = cut.band_first[b]; q < cut.band_first[b + 1]; ++q) {
            total += run_shares[q * MAX_LOG_SHARDS + s];
          }
        }
        room[b * ROOMS + shards] = total;
        resize_with_headroom(logs[b], total);
        add_band(b, exposures, std::false_type{});
      }, 1);
      if (!lists.end_pass()) break;
      // The store ran out: the bands added up incomplete lists.
      std::fill(exposures.begin(), exposures.end(), 0.0f);
    }
    // Adds each shard's terms set aside into the sums; `finish(first, last)` then runs on
    // the shard's particles [first, last), whose sums are complete: those no band shared
    // were complete once the bands were added up.
    auto add_shares = [&](std::span<float> sums, auto&& finish, bool leak_beside) {
      for_each_item(shards + (leak_beside ? 1 : 0), true, [&](std::size_t s) {
        if (s == shards) {
          add_leak_shares(w.leak_receiver_runs, leak->runs, w.charge_changes.data());
          return;
        }
        if (cut.by_number) {
          for (std::size_t b = 0; b < bands; ++b) {
            const HeatShare* const log = logs[b].data();
            for (uint32_t e = room[b * ROOMS + s]; e < set_aside[b * MAX_LOG_SHARDS + s]; ++e) {
              sums[log[e].particle] += log[e].value;
            }
          }
        } else {
          std::array<const HeatShare*, MAX_HEAT_BANDS> from, to;
          for (std::size_t b = 0; b < bands; ++b) {
            from[b] = logs[b].data() + room[b * ROOMS + s];
            to[b] = logs[b].data() + set_aside[b * MAX_LOG_SHARDS + s];
          }
          add_merged_shares(from.data(), to.data(), bands, sums);
        }
        finish(s << shard_shift, std::min(n, (s + 1) << shard_shift));
      }, 1);
    };
    // A shard's exposures are complete once its shared terms are in: they become scales.
    // The charge leak's serial add-up runs beside them, as one more task.
    add_shares(exposures, [&](std::size_t first, std::size_t last) {
      turn_exposures_into_scales(exposures.data(), first, last);
    }, leak != nullptr);
    // Where stage 8's pass over every record follows with nothing between that reads a
    // temperature or a charge, the particles take their changes there, in particle order,
    // on records that pass rewrites anyway: taken here, every record's line is written in
    // this pass too. The changes must be kept by particle, not by place, and the heat part
    // must be the last to change a charge (the leak folded in, or the dissipation taken
    // here), else the charge part after it would read charges not yet changed.
    const bool deferred = s.copy_pass_follows && cut.places == nullptr && (dissipate || leak != nullptr);
    if (deferred) {
      s.heat_take_deferred = true;
      s.heat_take_dissipates = dissipate;
      s.heat_take_charges = leak != nullptr;
      s.heat_take_charge_dissipates = leak != nullptr && leak->dissipate;
    }
    // A particle's change of temperature, then its change of charge where the leak is in.
    const float* const charge_changes = leak != nullptr ? w.charge_changes.data() : nullptr;
    const bool charge_dissipates = leak != nullptr && leak->dissipate;
    auto take = [&](uint32_t i, float change) {
      Particle& p = w.particles[i];
      take_heat_change(p, change, dissipate, dt);
      if (charge_changes != nullptr) take_charge_change(p, charge_changes[i], charge_dissipates, dt);
    };
    // The particles of the cells order[first_at .. last_at) marked `mark` whose places lie
    // in [lo, hi) take their changes. The cells' particles lie all over the records: those
    // of the cell two ahead are asked for while a cell's are taken.
    auto take_cells = [&](std::size_t first_at, std::size_t last_at, uint32_t mark, uint32_t lo, uint32_t hi) {
      for (std::size_t at = first_at; at < last_at; ++at) {
        const uint32_t c = cut.order[at];
        if (at + 2 < last_at) {
          const uint32_t ahead = cut.order[at + 2];
          if (marks[ahead] == mark) {
            for (const uint32_t i : grid_cell_at(grid, ahead)) __builtin_prefetch(&w.particles[i].temperature, 1);
          }
        }
        if (marks[c] != mark) continue;
        const std::span<const uint32_t> members = grid_cell_at(grid, c);
        const uint32_t base = cut.order_places[at];
        const uint32_t end = base + static_cast<uint32_t>(members.size());
        for (uint32_t p = std::max(base, lo); p < std::min(end, hi); ++p) {
          take(members[p - base], changes[p]);
        }
      }
    };
    // Each pair's flux is worked out where the changes are added up, in the bands (balanced
    // by their pairs), which spares a pass and a second walk over the lists. Each shard's
    // particles take their changes as soon as the shard's sums are complete, which spares
    // another pass; by place, a band's particles that no other band adds into take theirs
    // at once in the band, and the shards only the shared ones.
    for_each_item(bands, true, [&](std::size_t b) {
      add_band(b, changes, std::true_type{});
      if (cut.places != nullptr) {
        take_cells(cut.run_first[cut.band_first[b]], cut.run_first[cut.band_first[b + 1]], 0u, 0u, 0xFFFFFFFFu);
      }
    }, 1);
    add_shares(changes, [&](std::size_t first, std::size_t last) {
      if (cut.places == nullptr) {
        if (deferred) return;
        for (std::size_t i = first; i < last; ++i) take(static_cast<uint32_t>(i), changes[i]);
        return;
      }
      const uint32_t* const starts = cut.order_places;
      const auto lo = static_cast<uint32_t>(first), hi = static_cast<uint32_t>(last);
      std::size_t at = static_cast<std::size_t>(std::upper_bound(starts, starts + cells + 1, lo) - starts) - 1;
      std::size_t end = at;
      while (end < cells && starts[end] < hi) ++end;
      take_cells(at, end, SHARED, lo, hi);
    }, false);
    return;
  }
  for_each_item(n, on_pool, [&](std::size_t i) { take_heat_change(w.particles[i], changes[i], dissipate, dt); });
}

bool gpu_heat_possible(const World& w) {
  return w.gpu_fluid_forces && gpu_fluids_present(w.gpu_fluids) &&
         w.particles.size() >= w.advanced.gpu_min_particles;
}

// True when the GPU conducted the heat (or had nothing to do).
bool gpu_heat_conduction(StepState& s, float k) {
  World& w = s.w;
  if (!gpu_heat_possible(w)) return false;
  FluidSubmission sub;
  sub.particles = w.particles;
  sub.mode = FluidMode::heat;
  sub.dt = k;
  sub.strength = 1.0f;
  sub.sampling_level = 5;
  if (w.gpu_fluids.submit(w.gpu_fluids.state, sub) == 0) return true;
  std::string error;
  w.gpu_fluid_results.clear();
  if (!w.gpu_fluids.read_results(w.gpu_fluids.state, w.gpu_fluid_results, error)) {
    std::fprintf(stderr, "GPU heat diffusion disabled: %s\n", error.c_str());
    if (w.gpu_fluids.disable != nullptr) w.gpu_fluids.disable(w.gpu_fluids.state);
    w.gpu_fluids = GpuFluidLink{};
    return false;
  }
  for (const FluidResult& r : w.gpu_fluid_results) {
    if (r.particle < w.particles.size()) {
      apply_temperature_change(w.particles[r.particle].temperature, r.value[3]);
    }
  }
  return true;
}

// What the heat part's first pass (pressure heats, the air, and the conduction's samples)
// works with: the same whether stage "pressure"'s pass takes it on or the heat part runs it,
// as nothing between the two changes what it reads. Only for a finite, positive clock.
struct HeatSampling {
  float a = 0.0f, g = 0.0f, ambient_share = 0.0f, strength = 0.0f, dt = 0.0f, leak = 0.0f;
  // Bound for the CPU conduction, the same pass takes its samples, starts its sums and looks
  // for leaking charge.
  bool sample = false;
  // Every particle under load takes an exp (the fluid forces load liquids too): four
  // particles at a time, so the exp lanes take four of them at once where they may.
  bool exp_lanes = false;
  bool heats = false;
  // The pooled conduction's cut into bands and its cells' marks read the main grid alone:
  // they are made as one task beside the samples, instead of alone after them while the
  // other threads wait.
  bool cut_beside = false;
  // Where the conduction is pooled over the main grid, the charge leak's receivers are found
  // in this pass too, each run of particles right after its samples, while the run's records
  // are at hand: the leak's passes after the conduction would read them again, from other
  // cores' caches, and leave its add-up and last pass alone on their threads.
  bool leak_beside = false;
  std::size_t n = 0, groups = 0, leak_runs = 0;
};

bool heat_clock_runs(const World& w) {
  const float a = w.thermal_clock;
  return std::isfinite(a) && a > 0.0f;
}

HeatSampling heat_sampling(const StepState& s) {
  const World& w = s.w;
  HeatSampling h;
  h.a = w.thermal_clock;
  h.g = s.in.particle_gravity_enabled ? std::max(w.gravity_strength * 3.1f / 9.81f, 0.0f) + 1.0f : 1.0f;
  h.ambient_share = 1.0f - std::exp(-0.08f * h.a);
  h.strength = w.pressure_heating_strength;
  h.sample = !gpu_heat_possible(w);
  h.exp_lanes = exp_four_usable();
  h.heats = std::isfinite(h.strength) && std::isfinite(h.g);
  h.n = w.particles.size();
  h.cut_beside = h.sample && heat_walk_pooled(h.n);
  h.dt = s.in.dt;
  h.leak_beside = h.cut_beside && w.grid.entries.size() == h.n && s.main_grid &&
                  w.grid.cell_size >= LEAK_CELL && h.dt > 0.0f;
  h.groups = (h.n + 3) / 4;
  h.leak_runs = (h.n + LEAK_RUN - 1) / LEAK_RUN;
  h.leak = leak_share(h.dt);
  return h;
}

// The scratch the pass writes, sized.
void begin_heat_sampling(World& w, const HeatSampling& h) {
  if (h.sample) {
    w.heat_samples.resize(h.n);
    w.heat_changes.resize(h.n);
    w.heat_exposures.resize(h.n);
  }
  if (h.leak_beside) {
    resize_with_headroom(w.charge_changes, h.n);
    prepare_run_lists(w.leak_receiver_runs, h.leak_runs, w.leak_receiver_room);
  }
}

// Particles 4 q .. 4 q + 3: their heats from pressure and the air, and their samples;
// returns whether one of them leaks charge.
bool heat_group(StepState& s, const HeatSampling& h, std::size_t q) {
  World& w = s.w;
  std::vector<Particle>& ps = w.particles;
  const std::size_t n = h.n;
  bool leaks = false;
  const std::size_t first = 4 * q, last = std::min(n, first + 4);
  const std::size_t count = last - first;
  alignas(16) float grown[4];
  bool loaded[4] = {false, false, false, false};
  for (std::size_t x = 0; x < count; ++x) loaded[x] = h.heats && std::isfinite(ps[first + x].pressure);
  if (h.exp_lanes) {
    // The exponents of the pressure heats, with the operations of the form below in lanes,
    // made from the pressures as read: four exponents stored one by one and read back as
    // one vector would hold the read up until the stores were done, on every group. Lanes
    // that take no heat get 0.
    auto pressure = [&](std::size_t x) { return x < count ? ps[first + x].pressure : 0.0f; };
    const __m128 zero = _mm_setzero_ps();
    const __m128 p4 = _mm_setr_ps(pressure(0), pressure(1), pressure(2), pressure(3));
    const __m128 finite = _mm_cmpeq_ps(_mm_sub_ps(p4, p4), zero);
    const __m128 exponent = _mm_min_ps(
        _mm_set1_ps(6.0f), _mm_div_ps(_mm_mul_ps(_mm_max_ps(zero, p4), _mm_set1_ps(h.g)), _mm_set1_ps(10.0f)));
    _mm_store_ps(grown, exp_four(h.heats ? _mm_and_ps(finite, exponent) : zero));
  } else {
    for (std::size_t x = 0; x < count; ++x) {
      grown[x] = loaded[x] ? std::exp(std::min(std::max(ps[first + x].pressure, 0.0f) * h.g / 10.0f, 6.0f)) : 0.0f;
    }
  }
  for (std::size_t i = first; i < last; ++i) {
    Particle& p = ps[i];
    float heat = 0.0f;
    if (loaded[i - first]) heat = (grown[i - first] - 1.0f) * std::max(h.strength, 0.0f) * 0.375f * h.a;
    apply_temperature_change(p.temperature, heat);
    apply_temperature_change(p.temperature, (s.in.ambient_temperature - p.temperature) * h.ambient_share);
    if (h.sample) {
      w.heat_samples[i] = heat_sample(s, i);
      w.heat_changes[i] = 0.0f;
      w.heat_exposures[i] = 0.0f;
      if (h.leak_beside) w.charge_changes[i] = 0.0f;
      leaks = leaks || leaks_charge(s, i);
    }
  }
  return leaks;
}

// A run of the leak's (LEAK_RUN particles): its heats and samples, then, where the leak's
// receivers are found beside, its givers' receivers; returns whether one of it leaks.
bool heat_leak_run(StepState& s, const HeatSampling& h, std::size_t r) {
  constexpr std::size_t RUN_GROUPS = LEAK_RUN / 4;
  bool leaks = false;
  for (std::size_t q = r * RUN_GROUPS; q < std::min(h.groups, (r + 1) * RUN_GROUPS); ++q) {
    leaks = heat_group(s, h, q) || leaks;
  }
  if (!h.leak_beside) return leaks;
  if (leaks) {
    list_leak_givers(s, r, h.leak, s.w.leak_receiver_runs[r]);
  } else {
    s.w.leak_receiver_runs[r].assign(1, 1u);
  }
  return leaks;
}

// The cut's task of the pass, where it is made beside it.
void cut_heat_bands(World& w, HeatBands& cut) {
  const std::size_t cells = grid_cell_count(w.grid);
  const HeatCutSizes sizes = heat_cut_sizes(cells);
  split_cells_into_bands(w.grid, cells, sizes.run_cells, sizes.bands, w, cut);
}

// Returns true when the charges have leaked and dissipated too: the conduction on the CPU
// finds out on its way whether any charge leaks, and when none does, dissipates each
// particle's charge as it applies the particle's change of temperature.
bool heat_part(StepState& s) {
  World& w = s.w;
  if (!heat_clock_runs(w)) {
    for (Particle& p : w.particles) p.temperature = sanitize_temperature(p.temperature);
    w.thermal_clock = 0.0f;
    return false;
  }
  const HeatSampling h = heat_sampling(s);
  const std::size_t n = h.n;
  HeatBands& cut = s.heat_cut;
  bool leaks = s.heat_leaking;
  if (!s.heat_sampled) {
    begin_heat_sampling(w, h);
    std::atomic<bool> leaking{false};
    const std::size_t cut_items = h.cut_beside ? 1 : 0;
    for_each_item((h.leak_beside ? h.leak_runs : h.groups) + cut_items, n >= PARALLEL_MIN_ITEMS,
                  [&](std::size_t item) {
      if (h.cut_beside && item == 0) {
        cut_heat_bands(w, cut);
        return;
      }
      if (h.leak_beside ? heat_leak_run(s, h, item - cut_items) : heat_group(s, h, item - cut_items))
        raise_flag(leaking);
    }, h.leak_beside ? 1 : PARTICLE_GRAIN / 4);
    leaks = leaking.load(std::memory_order_relaxed);
  }
  w.thermal_clock = 0.0f;
  if (!h.sample && gpu_heat_conduction(s, h.a)) return false;
  if (h.leak_beside && leaks) {
    const FoldedLeak folded{h.leak_runs, dissipation_runs(h.dt)};
    cpu_heat_conduction(s, h.a, h.sample, false, &cut, &folded);
    return true;
  }
  const bool dissipate = h.sample && !leaks && dissipation_runs(h.dt);
  cpu_heat_conduction(s, h.a, h.sample, dissipate, h.cut_beside ? &cut : nullptr);
  return dissipate;
}

// A leaking particle: charged and not gas.
inline bool gives_charge(const Particle& p, const KindPhysics& k) {
  return p.charge > CHARGE_FLOOR && !k.gas;
}

bool leaks_charge(const StepState& s, std::size_t i) {
  return gives_charge(s.w.particles[i], kind_of(s, i));
}

// Each leaking particle (positive charge, not gas) hands a share of its leak to every
// non-gas neighbour within the leak reach, and the shares add up in the order of the
// giving particle's index. The neighbour search, the costly part, runs on the pool over
// runs of particles, each run listing its givers in order, each with what it loses and
// hands to each receiver and its receivers; the additions then walk those lists on one
// thread, in particle order, reading nothing else but the changes they add to. Runs are
// short enough that 10,000 particles make several runs per thread: the givers gather in
// parts of the world, so the runs' costs differ widely (LEAK_RUN particles a run; whole
// groups of four, as heat_part takes its samples by those).
static_assert(LEAK_RUN % 4 == 0);
// A run's list opens with where its giver records end. A giver's record: its index, its
// receiver count, the bits of its loss and of each receiver's share, then its receivers.
// After the records come the run's particles whose charge the leak's last pass may change
// though nothing was added to it (see charge_is_quiet).
constexpr std::size_t GIVER_HEAD = 4;

// A charge that the last pass leaves as it is when nothing is added to it: from +0 up to
// the floor (a -0 becomes +0, a negative charge 0, one that is not finite 0, and one above
// the floor dissipates). Such floats, as bits, are the unsigned numbers up to the floor's.
inline bool charge_is_quiet(float c) { return std::bit_cast<uint32_t>(c) <= std::bit_cast<uint32_t>(CHARGE_FLOOR); }

// The leak's last pass on one particle: its change, then its dissipation.
void take_charge_change(Particle& p, float change, bool dissipate, float dt) {
  const float c = p.charge + change;
  p.charge = c < 0.0f ? 0.0f : c;
  if (dissipate) dissipate_charge(p, dt);
}

// Appends to `list` the receivers of giver i at `at` among the entries of one cell (their
// particles `ids`, their positions `points`, `count` of them), in entry order: the non-gas
// particles other than i within the leak reach; returns how many. Only on a canvas that
// does not wrap. Four entries at a time: about one in eight lies within the reach, so the
// distance is tested first, for four at once, and only those within it are looked up for
// their kind. The same operations as the test across seams below, so the same entries pass.
uint32_t leak_receivers_of_cell(uint32_t i, Vec2 at, const uint32_t* ids, const Vec2* points, std::size_t count,
                                const KindPhysics* kinds, const uint32_t* kind_index,
                                std::vector<uint32_t>& list) {
  const __m128 ax = _mm_set1_ps(at.x), ay = _mm_set1_ps(at.y), reach_sq = _mm_set1_ps(LEAK_REACH_SQ);
  uint32_t receivers = 0;
  alignas(16) Vec2 tail[4];
  for (std::size_t e = 0; e < count; e += 4) {
    const Vec2* four = points + e;
    if (count - e < 4) {
      // The lanes past the cell lie infinitely far (or not at a number): none passes.
      for (std::size_t k = 0; k < 4; ++k) {
        tail[k] = e + k < count ? points[e + k]
                                : Vec2{std::numeric_limits<float>::infinity(), std::numeric_limits<float>::infinity()};
      }
      four = tail;
    }
    const __m128 lo = _mm_loadu_ps(&four[0].x), hi = _mm_loadu_ps(&four[2].x);
    const __m128 dx = _mm_sub_ps(ax, _mm_shuffle_ps(lo, hi, _MM_SHUFFLE(2, 0, 2, 0)));
    const __m128 dy = _mm_sub_ps(ay, _mm_shuffle_ps(lo, hi, _MM_SHUFFLE(3, 1, 3, 1)));
    const __m128 r2 = _mm_add_ps(_mm_mul_ps(dx, dx), _mm_mul_ps(dy, dy));
    for (auto bits = static_cast<uint32_t>(_mm_movemask_ps(_mm_cmple_ps(r2, reach_sq))); bits != 0;
         bits &= bits - 1) {
      const uint32_t j = ids[e + static_cast<uint32_t>(__builtin_ctz(bits))];
      if (j == i || kinds[kind_index[j]].gas) continue;
      list.push_back(j);
      ++receivers;
    }
  }
  return receivers;
}

// Run r's givers, each with its receivers, into `list` (see GIVER_HEAD), which then opens
// with where they end.
void list_leak_givers(const StepState& s, std::size_t r, float leak, std::vector<uint32_t>& list) {
  const World& w = s.w;
  const std::size_t n = w.particles.size();
  const SpatialGrid& grid = w.grid;
  // The run reads the kinds through pointers of its own, which stay in registers across
  // the growth of its list: read through the step's state, every neighbour would load
  // them again.
  const KindPhysics* const kinds = w.kinds->kinds.data();
  const uint32_t* const kind_index = w.particle_kind_indices.data();
  const Particle* const particles = w.particles.data();
  const bool wrap = wraps(s.bounds);
  list.assign(1, 0u);
  const std::size_t last = std::min(n, (r + 1) * LEAK_RUN);
  for (std::size_t i = r * LEAK_RUN; i < last; ++i) {
    // Every record's charge is read, one after the other, and little else: in a large
    // world the pass waits on those loads unless the one a dozen ahead is asked for.
    if (i + 12 < n) __builtin_prefetch(&particles[i + 12].charge);
    if (gives_charge(particles[i], kinds[kind_index[i]])) {
      const std::size_t head = list.size();
      list.resize(head + GIVER_HEAD);
      uint32_t receivers = 0;
      const Vec2 at = particles[i].position;
      const Neighbourhood around = member_neighbourhood(grid, i);
      for (int c = 0; c < 9; ++c) {
        const std::span<const uint32_t> cell = around.cells[c];
        if (!wrap) {
          receivers += leak_receivers_of_cell(static_cast<uint32_t>(i), at, cell.data(), around.points[c].data(),
                                              cell.size(), kinds, kind_index, list);
          continue;
        }
        // Across a wrapping canvas's seams, entry by entry.
        for (std::size_t e = 0; e < cell.size(); ++e) {
          const uint32_t j = cell[e];
          if (j == i || kinds[kind_index[j]].gas) continue;
          const Vec2 d = minimum_image_delta(at, around.points[c][e], s.bounds);
          if (length_squared(d) <= LEAK_REACH_SQ) {
            list.push_back(j);
            ++receivers;
          }
        }
      }
      const float q = particles[i].charge;
      // No receiver, no share: the one division by zero is left out.
      const float share = receivers > 0 ? q * leak * 0.9975f / static_cast<float>(receivers) : 0.0f;
      uint32_t* const record = list.data() + head;
      record[0] = static_cast<uint32_t>(i);
      record[1] = receivers;
      record[2] = std::bit_cast<uint32_t>(q * leak);
      record[3] = std::bit_cast<uint32_t>(share);
    }
  }
  list[0] = static_cast<uint32_t>(list.size());
}

// Adds the runs' shares into `changes`, giver after giver in particle order.
void add_leak_shares(const std::vector<std::vector<uint32_t>>& lists, std::size_t runs, float* changes) {
  for (std::size_t r = 0; r < runs; ++r) {
    const uint32_t* next = lists[r].data() + 1;
    const uint32_t* const end = lists[r].data() + lists[r].front();
    while (next < end) {
      const uint32_t receivers = next[1];
      changes[next[0]] -= std::bit_cast<float>(next[2]);
      const float share = std::bit_cast<float>(next[3]);
      next += GIVER_HEAD;
      for (uint32_t k = 0; k < receivers; ++k) changes[next[k]] += share;
      next += receivers;
    }
  }
}

// Returns true when each particle's charge has dissipated too, right after its leak was
// applied (nothing comes between the two).
bool charge_leak(StepState& s) {
  World& w = s.w;
  const float dt = s.in.dt;
  if (!(dt > 0.0f)) return false;
  bool any = false;
  for (std::size_t i = 0; i < w.particles.size() && !any; ++i) any = leaks_charge(s, i);
  if (!any) return false;
  // Only neighbours within the leak reach take part: any grid over all particles whose
  // cells hold the reach finds them in 3 x 3 cells. The step's main grid does (nothing in
  // the step moves a particle), so only a step without it builds one.
  if (!(s.main_grid && w.grid.cell_size >= LEAK_CELL)) rebuild_grid(w, LEAK_CELL);
  const std::size_t n = w.particles.size();
  const bool on_pool = n >= PARALLEL_MIN_ITEMS;
  resize_with_headroom(w.charge_changes, n);
  const float leak = leak_share(dt);
  const std::size_t runs = (n + LEAK_RUN - 1) / LEAK_RUN;
  // Runs keep their lists (and storage) from step to step.
  std::vector<std::vector<uint32_t>>& lists = w.leak_receiver_runs;
  prepare_run_lists(lists, runs, w.leak_receiver_room);
  // Each run also starts its particles' changes from zero (the additions below come after
  // the whole pass), and lists those whose charge the last pass may change.
  for_each_item(runs, on_pool, [&](std::size_t r) {
    list_leak_givers(s, r, leak, lists[r]);
    uint32_t unquiet[LEAK_RUN];
    uint32_t unquiet_count = 0;
    for (std::size_t i = r * LEAK_RUN; i < std::min(n, (r + 1) * LEAK_RUN); ++i) {
      w.charge_changes[i] = 0.0f;
      unquiet[unquiet_count] = static_cast<uint32_t>(i);
      unquiet_count += charge_is_quiet(w.particles[i].charge) ? 0u : 1u;
    }
    lists[r].insert(lists[r].end(), unquiet, unquiet + unquiet_count);
  }, 1);
  // The shares add up in particle order, so this part stays on one thread.
  float* const changes = w.charge_changes.data();
  add_leak_shares(lists, runs, changes);
  // Only the particles with a change or a charge that is not quiet are changed by the last
  // pass, under a tenth of them in a large mixed world: each run takes those it listed,
  // then those with a change, found in the changes alone, so the other particles' records
  // (the bulk of this pass's memory traffic) are not read.
  const bool dissipate = dissipation_runs(dt);
  for_each_item(runs, on_pool, [&](std::size_t r) {
    const std::vector<uint32_t>& list = lists[r];
    for (std::size_t k = list.front(); k < list.size(); ++k) {
      const uint32_t i = list[k];
      take_charge_change(w.particles[i], changes[i], dissipate, dt);
      changes[i] = 0.0f;  // taken
    }
    // A quiet charge with no change (+0 or -0) stays as it is. The changed ones are listed
    // first without a branch: receivers gather in places, so a branch on each would
    // mostly guess wrong where they do.
    uint32_t changed[LEAK_RUN];
    uint32_t changed_count = 0;
    const std::size_t last = std::min(n, (r + 1) * LEAK_RUN);
    for (std::size_t i = r * LEAK_RUN; i < last; ++i) {
      changed[changed_count] = static_cast<uint32_t>(i);
      changed_count += changes[i] != 0.0f ? 1u : 0u;
    }
    for (uint32_t k = 0; k < changed_count; ++k) {
      take_charge_change(w.particles[changed[k]], changes[changed[k]], dissipate, dt);
    }
  }, 4);
  return dissipate;
}

void dissipate_charge(Particle& p, float dt) {
  if (!std::isfinite(p.charge)) {
    p.charge = 0.0f;
  } else if (p.charge > CHARGE_FLOOR) {
    float d = std::min(0.003f * dt, p.charge);
    p.charge -= d;
    apply_temperature_change(p.temperature, d * 16.666666f);
  }
}

void charge_dissipation(StepState& s) {
  const float dt = s.in.dt;
  if (!dissipation_runs(dt)) return;
  std::vector<Particle>& ps = s.w.particles;
  for_each_particle(ps.size(), [&](std::size_t i) { dissipate_charge(ps[i], dt); });
}


}  // namespace

// A probe reads a dozen cells: the pool takes the probes in small pieces, so a world of
// 10,000 particles still splits into several pieces per thread.
constexpr std::size_t PROBE_GRAIN = 64;

void stage_pressure(StepState& s) {
  if (s.coarse) return;
  World& w = s.w;
  // Only solid and granular particles carry a load, and the step's kind indices are fresh.
  if (!w.kinds_solid_or_granular) return;
  const std::size_t n = w.particles.size();
  const bool on_pool = n >= PARALLEL_MIN_ITEMS;
  if (!s.in.particle_gravity_enabled && s.in.gravity_mode == GravityMode::zero) {
    for_each_item(n, on_pool, [&](std::size_t i) {
      if (kind_of(s, i).solid_or_granular) w.particles[i].pressure = 0.0f;
    });
    return;
  }
  std::span<const Vec2> acc = w.accelerations;
  // The main grid (nothing in the step moves a particle after it is built) gives the
  // pressure cells without a grid of their own when its cells lie in a dense table.
  PressureRows rows;
  if (s.main_grid && w.grid.cell_size == MAIN_CELL &&
      split_for_pressure(w.grid, w.particle_kind_indices, *w.kinds, on_pool,
                         w.pressure_row_starts, w.pressure_entry_quarters, w.pressure_entries,
                         rows)) {
    // A probe reads positions, forces and masses only, so each particle's pressure may be
    // written as soon as it is probed, and its velocity worked out right after where that
    // is due now (velocities_due_ahead). The heat part's first pass, which reads each
    // particle's pressure and else only what no probe reads or writes, is taken on too,
    // run by run of the leak's right after the run's probes, where its conduction is pooled:
    // that spares the pool another pass over every record, and its cut is made beside.
    const bool velocities = velocities_due_ahead(s);
    const bool heat = heat_walk_pooled(n) && heat_clock_runs(w);
    if (!velocities && !heat) {
      for_each_item(n, on_pool, [&](std::size_t i) {
        if (!kind_of(s, i).solid_or_granular) return;
        w.particles[i].pressure = pressure_probe(i, w.particles[i].position, acc[i], rows);
      }, PROBE_GRAIN);
      return;
    }
    const std::size_t shared = std::min(n, s.bodies.size());
    const bool bonds = !w.bonds.empty();
    HeatSampling h;
    if (heat) {
      h = heat_sampling(s);
      begin_heat_sampling(w, h);
    }
    const std::size_t cut_items = heat && h.cut_beside ? 1 : 0;
    std::atomic<bool> swimmers{false}, leaking{false};
    for_each_item((n + LEAK_RUN - 1) / LEAK_RUN + cut_items, on_pool, [&](std::size_t item) {
      if (item < cut_items) {
        cut_heat_bands(w, s.heat_cut);
        return;
      }
      const std::size_t r = item - cut_items;
      bool swims = false;
      for (std::size_t i = r * LEAK_RUN, last = std::min(n, (r + 1) * LEAK_RUN); i < last; ++i) {
        if (kind_of(s, i).solid_or_granular) {
          w.particles[i].pressure = pressure_probe(i, w.particles[i].position, acc[i], rows);
        }
        if (velocities) swims = integrate_velocity(s, i, shared, bonds) || swims;
      }
      if (swims) raise_flag(swimmers);
      if (heat && heat_leak_run(s, h, r)) raise_flag(leaking);
    }, 1);
    if (velocities) {
      s.swimmers = swimmers.load(std::memory_order_relaxed);
      s.velocities_integrated = true;
    }
    s.heat_sampled = heat;
    s.heat_leaking = leaking.load(std::memory_order_relaxed);
    return;
  }
  // The grid lists the solid and granular particles in particle order.
  SpatialGrid& grid = w.pressure_grid;
  begin_grid(grid, PRESSURE_CELL);
  auto listed = [&](std::size_t i) { return kind_of(s, i).solid_or_granular; };
  count_listing_runs(n, on_pool, w.pressure_run_starts, listed);
  fill_listing_runs(grid, n, on_pool, w.pressure_run_starts, listed,
                    [&](std::size_t i) { return w.particles[i].position; });
  build_grid(grid);
  // The masses in the grid's entry order, read beside the entries' points.
  std::vector<float>& masses = w.pressure_entry_masses;
  resize_with_headroom(masses, grid.entries.size());
  for_each_item(grid.entries.size(), on_pool,
                [&](std::size_t e) { masses[e] = kind_of(s, grid.entries[e]).mass; });
  std::span<const Particle> particles = w.particles;
  std::span<const uint32_t> kinds = w.particle_kind_indices;
  const KindTable& table = *w.kinds;
  // A probe reads positions, forces and masses only, so each particle's pressure may be
  // written as soon as it is probed.
  for_each_item(n, on_pool, [&](std::size_t i) {
    if (!kind_of(s, i).solid_or_granular) return;
    w.particles[i].pressure = pressure_probe(i, particles, kinds, table, acc, grid, masses);
  });
}

void stage_heat_charge_leak(StepState& s) {
  auto heat_and_leak = [&] {
    if (!s.coarse && heat_part(s)) return;
    if (!charge_leak(s)) charge_dissipation(s);
  };
  if (!keep_walk_ahead(s)) {
    heat_and_leak();
    return;
  }
  // With the break test walked here, stage 8 copies the body velocities back right after.
  s.copy_pass_follows = true;
  // The break test's walk (one chain of bonds, on one thread) reads its terms and the body
  // velocities and writes those velocities and the kept marks; the conduction and the leak
  // write temperatures, charges and their own scratch: the pool's other threads take their
  // passes meanwhile, where they would wait for the walk in stage 8.
  side_by_side([&] { s.first_dropped = walk_keep_terms(s.w, s.bodies, s.in.dt); }, heat_and_leak);
  s.bonds_walked = true;
}

void copy_back_taking_heat(StepState& s, std::size_t shared) {
  World& w = s.w;
  const float dt = s.in.dt;
  const float* const changes = w.heat_changes.data();
  const float* const charge_changes = s.heat_take_charges ? w.charge_changes.data() : nullptr;
  const bool dissipate = s.heat_take_dissipates, charge_dissipates = s.heat_take_charge_dissipates;
  for_each_particle(w.particles.size(), [&](std::size_t i) {
    Particle& p = w.particles[i];
    if (i < shared) p.velocity = s.bodies[i].linear;
    take_heat_change(p, changes[i], dissipate, dt);
    if (charge_changes != nullptr) take_charge_change(p, charge_changes[i], charge_dissipates, dt);
    p.temperature = sanitize_temperature(p.temperature);
  });
}

}  // namespace sorvane
