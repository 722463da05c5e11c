// The seam where a GPU fluid pass plugs into the step.
//
// The step drives the pass at two points: stage 1 submits the fluid forces and stage 4
// reads them back; stage 7 submits heat conduction and reads it back at once. The GPU
// side provides the three operations through this table; while `submit` is null the
// pass is absent and the step takes its CPU paths. A failed read-back makes the step
// print one line, call `disable` and redo the work on the CPU in the same call.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "simulation/particle.h"

namespace sorvane {

enum class FluidMode : uint8_t { forces = 0, heat = 1 };

// One result of a read-back: particle index and (acceleration x, y, pressure, heat change).
struct FluidResult {
  uint64_t particle = 0;
  std::array<float, 4> value{};
};

struct FluidSubmission {
  std::span<const Particle> particles;
  FluidMode mode = FluidMode::forces;
  float dt = 0.0f;
  float strength = 1.0f;
  uint8_t sampling_level = 5;
  std::span<const BondSlots> bond_slots;
  std::span<const uint8_t> bond_counts;
  std::span<const uint8_t> repulsion_disabled;
};

struct GpuFluidLink {
  void* state = nullptr;
  // Returns the number of particles the submission selected (0: nothing to read back).
  std::size_t (*submit)(void* state, const FluidSubmission& submission) = nullptr;
  // Fills `out` with the results of the last submission; false with `error` on failure.
  bool (*read_results)(void* state, std::vector<FluidResult>& out, std::string& error) = nullptr;
  void (*disable)(void* state) = nullptr;
};

inline bool gpu_fluids_present(const GpuFluidLink& g) { return g.submit != nullptr; }

}  // namespace sorvane
