// The close-up of the bond list (see bond_close_up.h), in order on one thread or in pieces
// on the pool.
//
// On the pool, each piece of the list (from the first dropped bond on) first counts its
// kept bonds, which gives every piece the place its first kept bond goes to, at or below
// the piece's own start. A piece then moves its kept bonds down within its own stretch of
// the list, where no other piece writes. Its first few, those whose places lie before its
// start, would land on earlier pieces' bonds, which those may not have moved yet: they go
// aside, and into their places once every piece has moved its own. So every kept bond ends
// where the walk in order puts it. Beside the moves, the dropped bonds' lanes leave their
// groups, range by range of groups, each range taking its own groups' lanes in list order
// as the walk in order does (a group that loses every lane keeps the lanes of the last it
// lost), up to the first lane without a bond of its own; past that the groups are made
// afresh, whatever they hold.
#include "simulation/bond_close_up.h"

#include <algorithm>
#include <atomic>
#include <cstring>

#include "pool/worker_pool.h"
#include "simulation/parallel_pass.h"
#include "simulation/scratch_growth.h"

namespace sorvane {

namespace {

// Bonds of a piece: enough to copy at memory speed between the pieces' hand-overs, and
// pieces enough (dozens in a mesh of 100,000 particles) for threads of unequal speed to
// even out.
constexpr std::size_t CLOSE_UP_PIECE = 8192;
// From this many bonds after the first dropped one the pool moves them: below it the
// hand-overs cost about what the copies take on one thread.
constexpr std::size_t POOLED_CLOSE_UP = 65536;
// The bonds set aside (each piece's first, see above) at most, against the bonds that
// move: where many bonds break early in the list nearly every bond would go aside and back,
// twice the copying and as much again in storage, so the walk in order takes such a list.
constexpr std::size_t ASIDE_SHARE = 8;
// Ranges of groups whose dropped lanes leave them side by side: each range's groups are
// its own, and each walks the dropped bonds (a few thousand at most) in list order.
constexpr std::size_t LANE_RANGES = 16;

// With `lanes` false the dropped bonds' lanes have left their groups already and `placed`
// stays as it is.
KeptBonds close_up_in_order(World& w, std::size_t first, std::size_t constrained, std::size_t counted,
                            bool& placed, bool lanes) {
  const std::size_t total = w.bonds.size();
  KeptBonds kept{first, std::min(first, counted)};
  for (std::size_t i = first; i < total;) {
    if (w.bond_kept[i] == 0) {
      if (placed && lanes) placed = empty_lane(w.bond_lanes, w.bond_places[i]);
      ++i;
      continue;
    }
    std::size_t end = i + 1;
    while (end < total && w.bond_kept[end] != 0) ++end;
    const auto from = static_cast<std::ptrdiff_t>(i), to = static_cast<std::ptrdiff_t>(end),
               at = static_cast<std::ptrdiff_t>(kept.all);
    std::copy(w.bonds.begin() + from, w.bonds.begin() + to, w.bonds.begin() + at);
    if (i < constrained) {
      const auto constrained_to = static_cast<std::ptrdiff_t>(std::min(end, constrained));
      std::copy(w.bond_scratch.begin() + from, w.bond_scratch.begin() + constrained_to, w.bond_scratch.begin() + at);
    }
    if (placed) std::copy(w.bond_places.begin() + from, w.bond_places.begin() + to, w.bond_places.begin() + at);
    kept.counted += std::min(end, counted) - std::min(i, counted);
    kept.all += end - i;
    i = end;
  }
  w.bonds.resize(kept.all);
  return kept;
}

struct PiecedCloseUp {
  World& w;
  std::size_t first;        // the first dropped bond: pieces start here
  std::size_t total;
  std::size_t constrained;  // bonds with a constraint
  std::size_t counted;
  bool placed = true;  // as asked: places move (the lanes may yet find they do not match)
  BondCloseUpScratch& s;
  std::size_t pieces = 0;
  std::atomic<bool> lanes_failed{false};
  std::size_t constrained_places = 0;  // the kept bonds with constraints
  std::size_t piece_start(std::size_t p) const { return std::min(total, first + p * CLOSE_UP_PIECE); }
};

void count_pieces(void* context, std::size_t begin, std::size_t end) {
  PiecedCloseUp& c = *static_cast<PiecedCloseUp*>(context);
  const uint8_t* const marks = c.w.bond_kept.data();
  auto count = [&](std::size_t from, std::size_t to) {
    uint32_t kept = 0;
    for (std::size_t i = from; i < to; ++i) kept += marks[i] != 0 ? 1u : 0u;
    return kept;
  };
  for (std::size_t p = begin; p < end; ++p) {
    const std::size_t from = c.piece_start(p), to = c.piece_start(p + 1);
    const std::size_t counted = std::clamp(c.counted, from, to);
    const std::size_t constrained = std::clamp(c.constrained, from, to);
    c.s.kept[p] = count(from, to);
    c.s.counted[p] = count(from, counted);
    c.s.constrained[p] = count(from, constrained);
    if (!c.placed) continue;
    std::vector<uint32_t>& dropped = c.s.dropped[p];
    dropped.clear();
    for (std::size_t i = from; i < to; ++i) {
      const auto* const zero = static_cast<const uint8_t*>(std::memchr(marks + i, 0, to - i));
      if (zero == nullptr) break;
      i = static_cast<std::size_t>(zero - marks);
      dropped.push_back(c.w.bond_places[i]);
    }
  }
}

// The dropped bonds' lanes of the groups in range r of LANE_RANGES leave their groups, in
// list order, up to the first lane that held no bond of its own.
void empty_range_of_lanes(PiecedCloseUp& c, std::size_t r) {
  std::vector<BondLanes>& groups = c.w.bond_lanes;
  const uint64_t lo = r * groups.size() / LANE_RANGES, width = (r + 1) * groups.size() / LANE_RANGES - lo;
  for (std::size_t p = 0; p < c.pieces; ++p) {
    for (const uint32_t place : c.s.dropped[p]) {
      if (place == UNPLACED) continue;
      // A place past the groups fails in range 0.
      const uint64_t g = place / 8;
      if (g < groups.size() ? g - lo >= width : r != 0) continue;
      if (!empty_lane(groups, place)) {
        c.lanes_failed.store(true, std::memory_order_relaxed);
        return;
      }
    }
  }
}

void empty_lanes(void* context, std::size_t begin, std::size_t end) {
  PiecedCloseUp& c = *static_cast<PiecedCloseUp*>(context);
  for (std::size_t r = begin; r < end; ++r) empty_range_of_lanes(c, r);
}

// Copies the kept bonds of source run [i, end) to places [at, at + end - i) of the arrays
// (constraints only for bonds below `constrained`, places only while they hold) or, for
// `aside`, of the bonds set aside.
void copy_run(PiecedCloseUp& c, std::size_t i, std::size_t end, std::size_t at, bool aside) {
  World& w = c.w;
  Bond* const bonds = aside ? c.s.bonds.data() : w.bonds.data();
  BondConstraint* const constraints = aside ? c.s.constraints.data() : w.bond_scratch.data();
  uint32_t* const places = aside ? c.s.places.data() : w.bond_places.data();
  std::memmove(bonds + at, w.bonds.data() + i, (end - i) * sizeof(Bond));
  if (i < c.constrained) {
    const std::size_t to = std::min(end, c.constrained);
    std::memmove(constraints + at, w.bond_scratch.data() + i, (to - i) * sizeof(BondConstraint));
  }
  if (c.placed) std::memmove(places + at, w.bond_places.data() + i, (end - i) * sizeof(uint32_t));
}

// Items below LANE_RANGES empty the lanes of a range of groups (with places), the others
// each move piece p's kept bonds to their places, those before the piece's start aside.
void move_pieces(void* context, std::size_t begin, std::size_t end) {
  PiecedCloseUp& c = *static_cast<PiecedCloseUp*>(context);
  const uint8_t* const marks = c.w.bond_kept.data();
  const std::size_t ranges = c.placed ? LANE_RANGES : 0;
  for (std::size_t item = begin; item < end; ++item) {
    if (item < ranges) {
      empty_range_of_lanes(c, item);
      continue;
    }
    const std::size_t p = item - ranges;
    const std::size_t from = c.piece_start(p), to = c.piece_start(p + 1);
    std::size_t at = c.s.place[p];
    const std::size_t aside_first = c.s.aside[p];
    std::size_t i = from;
    while (i < to) {
      if (marks[i] == 0) {
        ++i;
        continue;
      }
      const auto* const zero = static_cast<const uint8_t*>(std::memchr(marks + i, 0, to - i));
      const std::size_t run_end = zero != nullptr ? static_cast<std::size_t>(zero - marks) : to;
      // The run's part that lands before the piece's start goes aside.
      if (at < from) {
        const std::size_t early = std::min(run_end - i, from - at);
        copy_run(c, i, i + early, aside_first + (at - c.s.place[p]), true);
        at += early;
        i += early;
      }
      if (i < run_end) {
        copy_run(c, i, run_end, at, false);
        at += run_end - i;
      }
      i = run_end;
    }
  }
}

// Piece p's bonds set aside into their places.
void place_asides(void* context, std::size_t begin, std::size_t end) {
  PiecedCloseUp& c = *static_cast<PiecedCloseUp*>(context);
  World& w = c.w;
  for (std::size_t p = begin; p < end; ++p) {
    const std::size_t from = c.s.aside[p], count = c.s.aside[p + 1] - from, at = c.s.place[p];
    if (count == 0) continue;
    std::memcpy(w.bonds.data() + at, c.s.bonds.data() + from, count * sizeof(Bond));
    // The kept bonds with constraints come first, so these bonds' are the first few or none.
    const std::size_t with = std::min(count, c.constrained_places - std::min(c.constrained_places, at));
    std::memcpy(w.bond_scratch.data() + at, c.s.constraints.data() + from, with * sizeof(BondConstraint));
    if (c.placed) std::memcpy(w.bond_places.data() + at, c.s.places.data() + from, count * sizeof(uint32_t));
  }
}

}  // namespace

bool empty_lane(std::vector<BondLanes>& groups, uint32_t place) {
  if (place == UNPLACED) return true;
  if (place / 8 >= groups.size()) return false;
  BondLanes& g = groups[place / 8];
  const uint32_t lane = 1u << (place % 8);
  if ((g.own & lane) == 0) return false;
  g.own = static_cast<uint8_t>(g.own & ~lane);
  if (g.own == 0) {
    g.lane_by_lane = 1;
    return true;
  }
  const uint32_t k = static_cast<uint32_t>(std::countr_zero(g.own));
  const uint32_t first_held = (g.first_held >> k) & 1u, second_held = (g.second_held >> k) & 1u;
  for (uint32_t j = 0; j < 8; ++j) {
    if ((g.own >> j) & 1u) continue;
    g.first_end[j] = g.first_end[k];
    g.second_end[j] = g.second_end[k];
    g.rest[j] = g.rest[k];
    g.first_held = static_cast<uint8_t>((g.first_held & ~(1u << j)) | (first_held << j));
    g.second_held = static_cast<uint8_t>((g.second_held & ~(1u << j)) | (second_held << j));
  }
  return true;
}

KeptBonds close_up_bonds(World& w, std::size_t first, std::size_t constrained, std::size_t counted,
                         bool& placed) {
  const std::size_t total = w.bonds.size();
  if (first >= total || total - first < POOLED_CLOSE_UP || pool_concurrency() < 2) {
    return close_up_in_order(w, first, constrained, counted, placed, true);
  }
  BondCloseUpScratch& s = w.bond_close_up;
  const std::size_t pieces = (total - first + CLOSE_UP_PIECE - 1) / CLOSE_UP_PIECE;
  resize_with_headroom(s.kept, pieces);
  resize_with_headroom(s.counted, pieces);
  resize_with_headroom(s.constrained, pieces);
  resize_with_headroom(s.place, pieces + 1);
  resize_with_headroom(s.aside, pieces + 1);
  if (placed) prepare_run_lists(s.dropped, pieces, s.dropped_room);
  PiecedCloseUp c{w, first, total, std::min(constrained, total), counted, placed, s, pieces};
  run_on_pool(pieces, &c, count_pieces, 1);
  KeptBonds kept{first, std::min(first, counted)};
  c.constrained_places = std::min(first, c.constrained);
  std::size_t aside = 0;
  for (std::size_t p = 0; p < pieces; ++p) {
    s.place[p] = kept.all;
    s.aside[p] = aside;
    aside += std::min<std::size_t>(s.kept[p], c.piece_start(p) - kept.all);
    kept.all += s.kept[p];
    kept.counted += s.counted[p];
    c.constrained_places += s.constrained[p];
  }
  s.place[pieces] = kept.all;
  s.aside[pieces] = aside;
  const std::size_t ranges = placed ? LANE_RANGES : 0;
  if (aside * ASIDE_SHARE > total - first) {
    // Most bonds would go aside and back: in order, the lanes emptied first.
    if (ranges > 0) run_on_pool(ranges, &c, empty_lanes, 1);
    close_up_in_order(w, first, constrained, counted, placed, false);
  } else {
    resize_with_headroom(s.bonds, aside);
    resize_with_headroom(s.constraints, aside);
    if (placed) resize_with_headroom(s.places, aside);
    run_on_pool(ranges + pieces, &c, move_pieces, 1);
    run_on_pool(pieces, &c, place_asides, 1);
    w.bonds.resize(kept.all);
  }
  if (c.lanes_failed.load(std::memory_order_relaxed)) placed = false;
  return kept;
}

}  // namespace sorvane
