// Range rules of the advanced settings: one place for loading and the frame loop's copy.
#include "simulation/performance_settings.h"

#include <algorithm>
#include <cmath>

namespace sorvane {

AdvancedPerformanceSettings clamp_advanced_performance(AdvancedPerformanceSettings s) {
  s.bond_iterations = std::clamp<uint8_t>(s.bond_iterations, 2, 12);
  s.gravity_opening_angle = std::isfinite(s.gravity_opening_angle)
                                ? std::clamp(s.gravity_opening_angle, 0.35f, 1.0f)
                                : 0.62f;
  s.phase_checks_per_second = std::clamp<uint8_t>(s.phase_checks_per_second, 5, 60);
  s.max_substeps = std::clamp<uint8_t>(s.max_substeps, 1, 8);
  s.gpu_min_particles = std::clamp<uint64_t>(s.gpu_min_particles, 512, 8192);
  s.min_render_radius =
      std::isfinite(s.min_render_radius) ? std::clamp(s.min_render_radius, 0.0f, 1.5f) : 0.0f;
  return s;
}

}  // namespace sorvane
