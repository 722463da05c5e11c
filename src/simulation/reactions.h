// The reaction pass: groups of nearby particles turn into particles of other kinds, as the
// reaction table prescribes.
//
// Once per frame the frame loop empties `changed_particles`, clears `kinds_changed` and
// calls the pass. It advances every particle's reaction clock, samples candidates per
// reaction (geometric skips over the first reactant's kind members, one random draw per
// taken entry), checks each candidate's partners, water, ranges, charge and catalysts,
// records at most one transaction per particle, then applies the transactions in order:
// the first product takes over the initiator's record, further products reuse the other
// reactants' records or are appended, and leftover reactants are removed with their bonds.
// Every random value comes from `World::rng` in a fixed order, so a run replays exactly.
#pragma once

#include "simulation/reaction_table.h"
#include "simulation/world.h"
#include "simulation/world_bounds.h"

namespace sorvane {

// True when at least one transaction was applied. With `kinds_changed` set no particle was
// removed: rewritten records are in `changed_particles`, products that needed new records
// follow the previous last particle and the bond tables are rebuilt. With it still clear
// particles were removed: the arrays are compacted, bonds renumbered and the step tables
// emptied, so the caller rebuilds the rigid-body world.
bool apply_reactions(World& w, const ReactionTable& reactions, const WorldBounds& bounds,
                     float dt_ms);

}  // namespace sorvane
