// Counts every global operator new of the program it is linked into, so a test or a
// benchmark can check that a steady loop allocates nothing. Linking the
// `sorvane_allocation_counter` object library replaces the global allocation functions.
#pragma once

#include <cstdint>

namespace sorvane::test {

// Allocations made through the global operator new since the program started.
uint64_t allocation_count();

}  // namespace sorvane::test
