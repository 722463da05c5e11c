// How the program's heap treats large blocks: each block of HEAP_MAP_FROM bytes or more is a
// mapping of its own, handed back to the system when it is freed.
//
// Left to itself the C library raises that bound to the largest mapped block freed so far
// (up to 32 MiB). After the first large array has grown (and freed its old block), every
// array that later grows by doubling takes its blocks from the heap, and the blocks it leaves
// behind stay resident as holes between live ones. With a fixed bound a long session keeps
// resident what it uses. The bound is low enough to take in the many step tables of one to a
// few MiB at 100,000 particles, which grow while a large pile settles: on the heap, their old
// blocks left about 7 MiB of holes. Steady frames allocate no such blocks, so the mappings
// cost them nothing; a frame that rewrites thousands of particles' bodies at once maps and
// unmaps its scratch, a few hundred page faults beside that frame's own work.
#pragma once

#include <cstddef>

namespace sorvane {

inline constexpr std::size_t HEAP_MAP_FROM = std::size_t{1} << 20;

// Call once at start-up, before the large arrays are made.
void set_heap_policy();

}  // namespace sorvane
