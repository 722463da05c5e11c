// expf of four lanes at once, with the very bits std::exp(float) gives on this machine.
//
// Heat conduction needs one exp per exchanging pair, a hundred thousand per step at 10,000
// particles, and a call per pair cost it more than the rest of its pair walk. The lanes
// follow the C library's expf in its fused-multiply-add form (a 32-entry table of 2^(i/32)
// and a cubic in double precision, every step rounded as that form rounds it); they are
// used only on a processor where the library picks that form (AVX2 and FMA), and only
// after a check at first use finds them equal to std::exp over a spread of arguments.
// Anywhere else the caller calls std::exp itself.
#pragma once

#include <xmmintrin.h>

namespace sorvane {

// Whether exp_four may be used here (checked once, then remembered).
bool exp_four_usable();

// std::exp of each lane of x, for finite x in [-80, 80] (the caller keeps NaN and larger
// arguments to std::exp). Only when exp_four_usable().
__m128 exp_four(__m128 x);

}  // namespace sorvane
