// The step driver: the stage order and the timing of each stage.
#include "simulation/physics_step.h"

#include <chrono>

#include "simulation/step_stages.h"

namespace sorvane {

// Runs the stage table front to back over one shared StepState, so each stage sees what the
// earlier ones left there.
void step(World& w, std::span<BodyVelocity> bodies, const WorldBounds& bounds,
          const StepInputs& inputs) {
  using Clock = std::chrono::steady_clock;
  using StageFn = void (*)(StepState&);
  static constexpr StageFn STAGES[FORCE_STAGE_COUNT] = {
      stage_prepare,          stage_gravity_attraction,       stage_buoyancy,
      stage_thermal_repulsion, stage_walls_fluid,             stage_polarity_charge_brownian,
      stage_pressure,         stage_heat_charge_leak,         stage_velocities_bonds};
  StepState s{w, bodies, bounds, inputs};
  auto start = Clock::now();
  for (std::size_t k = 0; k < FORCE_STAGE_COUNT; ++k) {
    STAGES[k](s);
    auto end = Clock::now();
    // Overwrites the figure of the previous call; the clock restarts after this store, so its cost
    // is not charged to the next stage.
    w.force_stage_ms[k] = std::chrono::duration<double, std::milli>(end - start).count();
    start = Clock::now();
  }
}

}  // namespace sorvane
