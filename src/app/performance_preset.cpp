// The fast preset's values, written in one place.
#include "app/performance_preset.h"

namespace sorvane {

void apply_fast_performance_preset(PerformanceState& performance) {
  performance.lossy.fast_contacts = true;
  performance.lossy.coarse_thermal = true;
  performance.lossy.coarse_charge = true;
  performance.physics_budget_ms = 32.0f;
  performance.advanced.bond_iterations = 4;
  performance.advanced.max_substeps = 2;
}

}  // namespace sorvane
