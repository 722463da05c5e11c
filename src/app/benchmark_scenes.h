// The seven scenes of the windowed benchmark, built from the registry's materials by their
// properties (only the two organic scenes name kinds), so that a changed particle table
// still gives comparable scenes.
//
// One call at start-up replaces the World's particles with exactly the requested count on
// a hexagonal lattice centred on the origin, walls the world box around them, captures the
// initial bonds and lowers the camera zoom until the whole box shows.
#pragma once

#include <string>

#include "app/windowed_bench.h"
#include "particle_data/particle_registry.h"
#include "simulation/world.h"
#include "simulation/world_bounds.h"
#include "ui/camera.h"

namespace sorvane {

// The four generic materials, chosen from `reg`; stops with "bonded solid material",
// "liquid material", "granular material" or "gas material" when one is missing.
struct BenchmarkMaterials {
  InternedId bonded_solid;
  InternedId liquid;
  InternedId granular;
  InternedId gas;
};
BenchmarkMaterials choose_benchmark_materials(const ParticleRegistry& reg);

// The scene's material ids in order; stops with "organic material" or "biology material"
// when the registry lacks a kind the organic scenes name.
std::vector<std::string> benchmark_scene_materials(const ParticleRegistry& reg,
                                                   const std::string& scene);

// Fills the World, `run.materials`, the bounds and the camera zoom for `run`'s scene and
// count; `screen_width` x `screen_height` is the window in logical pixels.
void spawn_benchmark_materials(BenchmarkRun& run, World& world, WorldBounds& bounds,
                               Camera& camera, float screen_width, float screen_height);

}  // namespace sorvane
