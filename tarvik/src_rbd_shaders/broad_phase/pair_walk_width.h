// How many queries the CPU back end's pair search walks the tree for at once: sixteen
// where the processor has AVX-512, sixteen in two vectors of eight where it has AVX2, four
// otherwise. Every form finds the same pairs in the same order; tests limit the forms to
// compare them on one machine.
#pragma once

#include <cstdint>

namespace tarvik_rbd_shaders2d {

// The forms of the walk, narrowest first.
enum class PairWalkForm : uint8_t { four, sixteen_in_halves, sixteen };

// Lets the search use `widest` and the narrower forms (each where the processor has it);
// returns the limit before.
PairWalkForm limit_pair_walks(PairWalkForm widest);

}  // namespace tarvik_rbd_shaders2d
