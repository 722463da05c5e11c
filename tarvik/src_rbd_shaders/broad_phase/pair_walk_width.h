// How many queries the CPU back end's pair search walks the tree for at once: sixteen
// where the processor has AVX-512, four otherwise. Both forms find the same pairs in the
// same order; tests forbid the wide form to compare the two on one machine.
#pragma once

namespace tarvik_rbd_shaders2d {

// Allows or forbids the sixteen-query walk (where the processor has it); returns whether
// it was allowed before.
bool allow_wide_pair_walks(bool allowed);

}  // namespace tarvik_rbd_shaders2d
