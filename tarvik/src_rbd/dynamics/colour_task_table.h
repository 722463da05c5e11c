// The host's part of the coloured sweeps' task table (dynamics/colour_tasks.h in the
// kernels), written once per step on the CPU back end: the header, the progress words at
// zero, where each run of each colour starts, and each slot's two list slots. Run j of a
// colour holds the colour's constraints with indices from cuts[j] up to cuts[j + 1] (the
// shares of the bucket order, whose threads also update those records). What each task
// waits for the step's first sweep notes itself.
//
// Data flow: the bucket order's cursors (where each share's constraints of each colour
// start, in the slots) in, before it places them; then, as it places each constraint,
// the constraint's list slots go to its slot.
#pragma once

#include <cstdint>
#include <span>

namespace tarvik {

// How the table is laid out: room for colours, runs, bucket slots and list slots. The
// same shape from step to step keeps the last tasks noted in a step where the next one
// looks.
struct ColourTaskShape {
  uint32_t colour_room = 0, runs = 1, slots = 0, keys = 0;
};

// Words a table of that shape needs.
uint64_t colour_task_table_words(const ColourTaskShape& shape);

// The header, the progress words (zero) and the begins of `colours` colours (colour_room
// at most): begins[(c - 1) (runs + 1) + j] (j = 0 .. runs) is where run j of colour c
// starts, j = runs where the colour ends. The step's stamp is the one the table held plus
// one, which makes the last tasks noted in earlier steps stale. False, with the table not
// one to sweep with, when it does not fit: too many runs or colours, a table too short, or
// begins that fall or pass the slots.
bool write_colour_task_begins(std::span<uint32_t> table, const ColourTaskShape& shape, uint32_t colours,
                              std::span<const uint32_t> begins);

// Where the list slots of each bucket slot's constraint go, once the begins are written:
// words 2s and 2s + 1 for slot s.
std::span<uint32_t> colour_task_sides(std::span<uint32_t> table);

}  // namespace tarvik
