// Closing up the bond list after a test dropped some of its bonds (w.bond_kept marks the
// kept ones): the kept bonds move down in list order, and beside them the last pass's
// constraints and each bond's lane among the groups; each dropped bond's lane leaves its
// group. A long list moves on the pool, piece by piece: with bonds breaking all over a
// large mesh nearly the whole list moves, some megabytes a step, which one thread copies
// at its own memory speed while the others wait.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "simulation/world.h"

namespace sorvane {

// A listed bond not in the groups yet (captured since the last pass).
inline constexpr uint32_t UNPLACED = UINT32_MAX;

// Takes a broken bond's lane out of its group: the group's lanes without a bond of their own
// repeat its first own lane from then on. False when the lane held no bond of its own (the
// places no longer match the groups).
bool empty_lane(std::vector<BondLanes>& groups, uint32_t place);

struct KeptBonds {
  std::size_t all = 0;      // bonds kept
  std::size_t counted = 0;  // of them, among the first `counted` asked for
};

// Closes up the list over the bonds `w.bond_kept` marks, from `first`, the first one it
// drops. The first `constrained` bonds' constraints move with them, and their places while
// `placed` holds; each dropped bond's lane leaves its group, and `placed` turns false where
// one cannot (the places no longer match the groups: what both then hold is left to be made
// afresh). Returns how many bonds are kept, and how many of the first `counted`. The list
// ends up resized; the constraints and places are left for the caller to size.
KeptBonds close_up_bonds(World& w, std::size_t first, std::size_t constrained, std::size_t counted,
                         bool& placed);

}  // namespace sorvane
