// A benchmark's performance profile, applied at start-up before its scene exists: "default"
// keeps the start values, "fast" applies the fast preset together with its 1/60 s step.
#pragma once

#include <cstdint>
#include <string_view>

#include "app/app_state.h"

namespace sorvane {

// Any other name stops the program with "unknown benchmark profile".
void apply_benchmark_profile(std::string_view profile, PerformanceState& performance,
                             uint8_t& physics_resolution);

}  // namespace sorvane
