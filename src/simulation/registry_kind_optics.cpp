// Reading the kinds' optics from the loaded registry, once per process.
#include "particle_data/particle_registry.h"
#include "simulation/kind_optics.h"
#include "simulation/light_rays.h"

namespace sorvane {

const OpticsTable& registry_optics_table() {
  static const OpticsTable table = [] {
    OpticsTable t;
    for (const ParticleDefinition& d : particle_registry().kinds) {
      t.kinds.push_back({d.absorption_chance, d.transparent});
    }
    return t;
  }();
  return table;
}

void update_light_rays(World& w, float dt, const WorldBounds& bounds, RayTracerLink* tracer,
                       bool paths_on) {
  update_light_rays(w, registry_optics_table(), dt, bounds, tracer, paths_on);
}

}  // namespace sorvane
