// Charge exchange and lightning.
//
// Every new contact between a gas particle and another particle adds a little charge and
// pools both partners' charge on one of them, so charge gathers on a few particles. A
// particle whose charge reaches the threshold for the distance to its nearest non-gas
// particle discharges: the charge runs along a chain of nearby particles to that target,
// long jumps leave a `LightningBolt` in `World::lightning`, and the delivered charge
// spreads over the target's surroundings. The frame loop calls this once or twice per
// substep; the contact set of the previous call is kept so a pair exchanges charge only
// when it starts touching.
#pragma once

#include "simulation/world.h"
#include "simulation/world_bounds.h"

namespace sorvane {

// Reaches of a discharge. Hops and the spread search `World::grid` in 3 x 3 cells, so the
// grid they search has cells of at least the hop reach.
inline constexpr float DISCHARGE_MINIMUM = 0.25f;
inline constexpr float DISCHARGE_TARGET_CELL = 3.52f;
inline constexpr float DISCHARGE_HOP_REACH = 1.54f;
inline constexpr float DISCHARGE_SPREAD_REACH = 1.056f;
inline constexpr std::size_t DISCHARGE_MAX_HOPS = 127;

// The charge needed to discharge onto a target at `distance`.
float discharge_threshold(float distance);

// The contact search tests eight candidates at a time on processors with AVX2, four
// otherwise, each with the same operations in the same order, so both find the same
// contacts. Tests turn the wider form off to compare the two; returns the last setting.
bool allow_wide_charge_lanes(bool allowed);
// Where the processor has AVX-512, the search takes sixteen at a time (with the wider form
// allowed); tests turn it off to compare it with eight; returns the last setting.
bool allow_sixteen_charge_lanes(bool allowed);

}  // namespace sorvane
