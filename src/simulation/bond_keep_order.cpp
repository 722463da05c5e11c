// Cutting a piece of the bond list into runs and taking the runs side by side.
#include "simulation/bond_keep_order.h"

#include <algorithm>
#include <array>

namespace sorvane {

namespace {

// Runs a piece is cut into at most. A mesh's rows give about as many runs as the piece
// holds rows; past a handful side by side the processor gains little more.
constexpr uint32_t MAX_RUNS = 16;

// A run holds at least this many bonds: shorter ones would spend more on starting late
// than they overlap.
constexpr uint32_t MIN_RUN = 64;

// A bond starts a run when neither end met a bond among the last this many: inside a row
// of a mesh each body's bond before lies a few bonds back, at a row's start a row back.
constexpr uint32_t RUN_GAP = 16;

// The table of last bonds holds this many bodies a bond of the piece: a piece whose bodies
// span more than that (a list whose bodies scatter, which a row-by-row order would not
// help) keeps its list order.
constexpr std::size_t SPAN_PER_BOND = 4;

constexpr uint32_t NO_BOND = UINT32_MAX;

// The last bond of each body met so far in the piece, by body from the piece's lowest:
// entries of other pieces carry another stamp.
struct LastBonds {
  uint32_t* slots;
  uint32_t lowest;
  uint32_t stamp;  // in place
};

// The last bond of `body` met in the piece (NO_BOND: none); bond `k` becomes its last.
uint32_t take_last(LastBonds& t, uint32_t body, uint32_t k) {
  uint32_t& slot = t.slots[body - t.lowest];
  const uint32_t held = slot;
  slot = t.stamp | k;
  return (held & 0xffff0000u) == t.stamp ? held & 0xffffu : NO_BOND;
}

void list_order(std::span<uint16_t> order) {
  for (std::size_t k = 0; k < order.size(); ++k) order[k] = static_cast<uint16_t>(k);
}

}  // namespace

void order_keep_piece(KeepOrderScratch& scratch, std::span<const Bond> piece, std::size_t limit,
                      std::span<uint16_t> order) {
  const auto n = static_cast<uint32_t>(piece.size());
  if (n < 2 * MIN_RUN) {
    list_order(order);
    return;
  }
  uint32_t lowest = UINT32_MAX, highest = 0;
  for (const Bond& b : piece) {
    if (b.first >= limit || b.second >= limit) continue;
    lowest = std::min(lowest, static_cast<uint32_t>(std::min(b.first, b.second)));
    highest = std::max(highest, static_cast<uint32_t>(std::max(b.first, b.second)));
  }
  const std::size_t room = SPAN_PER_BOND * n;
  if (lowest > highest || highest - lowest >= room) {
    list_order(order);
    return;
  }
  if (scratch.last.size() < room) {
    scratch.last.assign(room, 0);
    scratch.stamp = 0;
  }
  if (++scratch.stamp == 1u << 16) {
    std::fill(scratch.last.begin(), scratch.last.end(), 0);
    scratch.stamp = 1;
  }
  LastBonds table{scratch.last.data(), lowest, scratch.stamp << 16};
  // Each run's first bond and the step of the walk at which it starts: run r takes its
  // bond j at step lag[r] + j, after the runs before it at that step.
  std::array<uint32_t, MAX_RUNS + 1> start{};
  std::array<uint32_t, MAX_RUNS> lag{};
  uint32_t runs = 1;
  for (uint32_t k = 0; k < n; ++k) {
    const Bond& b = piece[k];
    if (b.first >= limit || b.second >= limit) continue;  // the test touches neither end
    std::array<uint32_t, 2> last{};
    last[0] = take_last(table, static_cast<uint32_t>(b.first), k);
    last[1] = b.second == b.first ? last[0] : take_last(table, static_cast<uint32_t>(b.second), k);
    // NO_BOND + 1 wraps to 0: no bond before.
    const uint32_t nearest = std::max(last[0] + 1, last[1] + 1);
    if (runs < MAX_RUNS && k - start[runs - 1] >= MIN_RUN && (nearest == 0 || k - nearest >= RUN_GAP)) {
      start[runs] = k;
      lag[runs] = 0;
      ++runs;
    }
    const uint32_t run = runs - 1;
    if (run == 0) continue;
    // A bond before it in an earlier run must come at an earlier step, or at the same
    // step (the earlier run goes first).
    const uint32_t step = k - start[run];
    for (const uint32_t q : last) {
      if (q == NO_BOND || q >= start[run]) continue;
      uint32_t r = run - 1;
      while (q < start[r]) --r;
      const uint32_t at = lag[r] + (q - start[r]);
      if (at > step) lag[run] = std::max(lag[run], at - step);
    }
  }
  if (runs == 1) {
    list_order(order);
    return;
  }
  start[runs] = n;
  uint32_t steps = 0;
  for (uint32_t r = 0; r < runs; ++r) steps = std::max(steps, lag[r] + start[r + 1] - start[r]);
  std::size_t o = 0;
  for (uint32_t s = 0; s < steps; ++s) {
    for (uint32_t r = 0; r < runs; ++r) {
      const uint32_t j = s - lag[r];
      if (s >= lag[r] && j < start[r + 1] - start[r]) order[o++] = static_cast<uint16_t>(start[r] + j);
    }
  }
}

}  // namespace sorvane
