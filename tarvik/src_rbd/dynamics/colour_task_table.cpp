// The host's part of the coloured sweeps' task table; see colour_task_table.h and, for
// what the sweeps do with it, dynamics/colour_tasks.h.
#include "dynamics/colour_task_table.h"

#include <cstring>

#include "dynamics/colour_tasks.h"

namespace tarvik {

namespace ct = tarvik_rbd_shaders2d::colour_tasks;

// Sizes, checks and fills the host-written head of the sweeps' task table. A caller sizes the
// table from its shape, writes the begins each step, then takes the sides span, whose position is
// read back from the header words just written.
uint64_t colour_task_table_words(const ColourTaskShape& shape) {
  return ct::table_words(shape.colour_room, shape.runs, shape.slots, shape.keys);
}

bool write_colour_task_begins(std::span<uint32_t> table, const ColourTaskShape& shape, uint32_t colours,
                              std::span<const uint32_t> begins) {
  const uint32_t runs = shape.runs;
  if (runs == 0 || runs > ct::MAX_RUNS || shape.colour_room > ct::MAX_COLOURS || colours > shape.colour_room ||
      begins.size() < std::size_t{colours} * (runs + 1) || table.size() < colour_task_table_words(shape))
    return false;
  for (uint32_t c = 0; c < colours; ++c)
    for (uint32_t j = 0; j <= runs; ++j) {
      // Rows count colours from zero here: with 2 runs, the second colour's row is begins[3] to
      // begins[5]. Order is checked only inside a row, before any word of the table changes.
      const uint32_t at = begins[std::size_t{c} * (runs + 1) + j];
      if (at > shape.slots || (j > 0 && at < begins[std::size_t{c} * (runs + 1) + j - 1])) return false;
    }
  uint32_t* const words = table.data();
  // Taken before the memset wipes the header; the count keeps 16 bits, so 0xffff is followed by 0.
  const uint32_t stamp = (words[ct::STAMP] + 1) & 0xffffu;
  std::memset(words, 0, std::size_t{ct::begins_at(runs)} * sizeof(uint32_t));
  words[ct::COLOURS] = colours;
  words[ct::RUNS] = runs;
  words[ct::STAMP] = stamp;
  words[ct::SLOT_ROOM] = shape.slots;
  words[ct::KEY_ROOM] = shape.keys;
  words[ct::COLOUR_ROOM] = shape.colour_room;
  std::memcpy(words + ct::begins_at(runs), begins.data(), std::size_t{colours} * (runs + 1) * sizeof(uint32_t));
  return true;
}

std::span<uint32_t> colour_task_sides(std::span<uint32_t> table) {
  return table.subspan(ct::sides_at(table[ct::COLOUR_ROOM], table[ct::RUNS]), 2 * std::size_t{table[ct::SLOT_ROOM]});
}

}  // namespace tarvik
