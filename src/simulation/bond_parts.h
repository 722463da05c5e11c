// The bond passes on several threads. The passes' groups (bonds.cpp) give the list order's
// bits when taken in group order, because each body then meets its bonds in list order;
// any order that keeps each body's groups in group order gives the same bits. So the groups
// are dealt out to parts, one part to a thread, and a part takes its own groups in group
// order. Where a body's previous group lies in another part, the group waits for that one
// to be done: in the same pass, or for a body's first group, its last group in the pass
// before. The groups are made band by band of bodies, a part takes one band's, and bands
// meet along lines only: a part waits on its neighbours only for the groups along those
// lines, and the parts run as a pipeline, pass after pass without stopping for the others
// at the end of each. Groups appended after the others (the bonds a frame captures) go to
// the ends of their bands' parts, which keeps each part in group order, so they are dealt
// on to the parts as they come rather than dealing everything afresh.
//
// A part takes its groups in batches and marks the ones others wait on done when a batch
// ends; where the parts wait on each other often, it marks them as they are taken.
//
// Every wait is on a group earlier in (pass, group) order, so the earliest group not done
// never waits. A thread that finds the part it waits on taken by no thread takes that part
// and runs it itself, so the passes end however few threads the pool gives them.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>

#include "simulation/bond_wide_lanes.h"
#include "simulation/world.h"

namespace sorvane {

// From this many groups on the passes run in parts: below it (the worlds of ten thousand
// particles) one thread takes the passes in less time than the parts' waits would cost.
inline constexpr std::size_t BOND_PARTS_MIN_GROUPS = 8192;

// The pipeline fills and drains once a substep, and its parts wait on each other where they
// meet: on fewer threads than this, one thread in group order is as fast.
inline constexpr int BOND_PARTS_MIN_THREADS = 4;

// How many parts the passes take now: the pool's threads, or 1 (one thread, in group order)
// for fewer groups, fewer threads, or more passes than the run keeps counts for.
uint32_t bond_part_count(std::size_t groups, uint32_t passes);

// Cuts the bodies into `bands` bands of about as many of `listed`'s first ends each, for
// the groups to be made band by band (a part of the passes takes one band's).
void cut_bond_bands(BondParts& s, std::span<const BondConstraint> listed, std::size_t bodies,
                    uint32_t bands);

// The band a body's bonds (those it is the first end of) go to.
inline uint32_t bond_band(const BondParts& s, uint32_t body) {
  if (s.bands <= 1) return 0;
  return s.bucket_bands[std::min<std::size_t>(body >> s.bucket_shift, s.bucket_bands.size() - 1)];
}

// Notes a bond of the band of its first end: its second end's groups lie in two parts when
// that band is not its own. Bodies whose groups all lie in one part never wait on another,
// and the deal passes them by.
inline void note_bond_band(BondParts& s, uint32_t band, uint32_t second_body) {
  if (second_body >= s.body_mixed.size() || s.body_mixed[second_body] != 0 ||
      bond_band(s, second_body) == band) {
    return;
  }
  s.body_mixed[second_body] = 1;
  if (s.parts > 1) s.turned.push_back(second_body);
}

// Deals `groups` out to `parts` parts, each group to its band's, and lists each group's
// waits. `bodies`: every end's body is below it.
void make_bond_parts(BondParts& s, std::span<const BondLanes> groups, std::size_t bodies,
                     uint32_t parts);

// Deals the groups appended to `groups` since the parts were dealt on to them: each to the
// end of its band's part, which keeps every part's groups in group order, with the waits
// they and the groups before them now need. Costs about the new groups' share of a deal
// afresh (and now and then a walk over the parts' entries and waits, to make room).
void add_bond_parts(BondParts& s, std::span<const BondLanes> groups, std::size_t bodies);

// Takes the groups `picks` names, in order, in pass `pass`; true when one of them moved an
// end (or changed a speed). It may mark each pick as taken through `marks` as it goes (a
// part waiting on one then goes on before the batch ends); the run marks the rest after it.
using BondPartBatch = bool (*)(void* context, std::span<const uint32_t> picks, uint32_t pass,
                               GroupMarks marks);

// Runs `passes` position passes and one last pass (pass `passes`: the speeds, reading the
// final poses) over the parts on the pool; true when any batch returned true. Every
// position pass runs: a pass after one that moved nothing changes nothing, and the parts
// cannot know that one did without waiting for each other at the end of every pass.
bool run_bond_parts(BondParts& s, uint32_t passes, void* context, BondPartBatch batch);

}  // namespace sorvane
