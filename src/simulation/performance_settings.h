// The physics settings records the World keeps copies of, and the modes passed to its step.
//
// The frame loop owns the live values and copies them into the World every frame; scenario
// files persist them. Both read these records, so they live here, beside their first user.
#pragma once

#include <cstdint>

namespace sorvane {

// Direction of the uniform gravity field (stored as one byte in scenarios).
enum class GravityMode : uint8_t { positive = 0, negative = 1, zero = 2, radial = 3 };

struct AdvancedPerformanceSettings {
  uint64_t gpu_min_particles = 2048;
  float gravity_opening_angle = 0.62f;
  float min_render_radius = 0.0f;
  uint8_t bond_iterations = 8;
  uint8_t phase_checks_per_second = 30;
  uint8_t max_substeps = 8;
};

struct LossyPhysicsSettings {
  bool fast_contacts = false;
  bool coarse_thermal = false;
  bool coarse_charge = false;
};

// Brings every field into its range; a non-finite angle or radius takes its default.
AdvancedPerformanceSettings clamp_advanced_performance(AdvancedPerformanceSettings s);

}  // namespace sorvane
