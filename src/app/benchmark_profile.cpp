// The two benchmark profiles.
#include "app/benchmark_profile.h"

#include <fmt/format.h>

#include "app/performance_preset.h"
#include "base/stop.h"

namespace sorvane {

// Leaves both outputs untouched for "default"; "fast" changes the settings and the physics
// resolution together. Names are compared exactly, so "Fast" or an empty name stops the program.
void apply_benchmark_profile(std::string_view profile, PerformanceState& performance,
                             uint8_t& physics_resolution) {
  if (profile == "default") return;
  if (profile != "fast") {
    stop(fmt::format(
        "assertion failed: unknown benchmark profile (left: \"{}\", right: \"default\")", profile));
  }
  apply_fast_performance_preset(performance);
  physics_resolution = FAST_PRESET_PHYSICS_RESOLUTION;
}

}  // namespace sorvane
