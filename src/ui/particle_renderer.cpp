// The renderer is made once at start-up with every buffer at its working size, so that
// the first frames allocate no more than later ones; the material waits for first use.
#include "ui/particle_renderer.h"

namespace sorvane {

ParticleRenderer make_particle_renderer() {
  ParticleRenderer r;
  r.mesh = make_mesh_batch();
  r.circles = make_circle_tables();
  r.vertex_shader = particle_vertex_shader();
  r.fragment_shader = particle_fragment_shader();
  return r;
}

}  // namespace sorvane
