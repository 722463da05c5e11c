// Integration parameters of a host simulation: the time step and the solver's settings.
// The defaults describe a 60 Hz step with 4 solver iterations and the same contact, joint
// and speed settings as the batched solver's default parameter block, so a world that
// carries these defaults and one that carries that block agree.
#pragma once

#include <cstdint>

namespace sorvane::rigid2d {

struct IntegrationParameters {
  float dt = 1.0f / 60.0f;
  float min_ccd_dt = 1.0f / 60.0f / 100.0f;
  uint32_t num_solver_iterations = 4;
  uint32_t num_internal_pgs_iterations = 1;
  uint32_t max_ccd_substeps = 1;
  float contact_damping_ratio = 10.0f;
  float contact_natural_frequency = 30.0f;
  float joint_damping_ratio = 1.0f;
  float joint_natural_frequency = 1.0e6f;
  float warmstart_coefficient = 1.0f;
  // Scale of the length-based settings below: 1 for scenes measured in metres-sized units.
  float length_unit = 1.0f;
  float normalized_allowed_linear_error = 0.005f;
  float normalized_max_corrective_velocity = 3.0f;
  float normalized_prediction_distance = 0.02f;
  uint32_t min_island_size = 128;
};

}  // namespace sorvane::rigid2d
