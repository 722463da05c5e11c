// The order in which the step's break test takes one piece of the bond list.
//
// Taken in list order, the test is one chain of dependent steps: nearly every bond shares a
// body with the bond before it and waits for the velocities that bond wrote, so the
// processor runs one bond at a time. A list made row by row of a mesh holds runs (a row's
// bonds) that meet the runs before them only a short way into each. The piece is cut into
// runs where a bond shares no body with the bonds just before it; the runs are then taken
// side by side, one bond of each in turn, each run started just late enough that every body
// still meets its bonds in list order, and the processor overlaps the runs' chains. Every
// bond then sees the same velocities as in list order, so the results are the same to the
// bit. A list without such runs keeps its order.
//
// In: the piece's bonds. Out: their offsets within the piece in the order to take them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "simulation/particle.h"
#include "simulation/world.h"

namespace sorvane {

// Bonds in a piece at most: offsets are 16-bit.
inline constexpr std::size_t KEEP_ORDER_MAX_PIECE = 1u << 16;

// Writes into `order` (one entry a bond of `piece`) the offsets of the piece's bonds in the
// order to take them. A bond with an end at or past `limit` touches no body. `scratch` is
// one thread's own and keeps its storage from piece to piece.
void order_keep_piece(KeepOrderScratch& scratch, std::span<const Bond> piece, std::size_t limit,
                      std::span<uint16_t> order);

}  // namespace sorvane
