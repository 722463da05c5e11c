// Smoke scene, smoke check and the light-ray smoke run.
#include "app/smoke_runs.h"

#include <fmt/format.h>

#include <vector>

#include "base/stop.h"
#include "particle_data/particle_registry.h"
#include "simulation/kind_optics.h"
#include "simulation/light_rays.h"

namespace sorvane {

// Builds small fixed scenes and checks their outcome, stopping the program when a check fails. One
// scene is added to a live World, whose particles are tested later; the other is traced in a
// single call and never touches a World. Each check has a function that formats its pass line from
// the results.
void add_smoke_scene(World& w) {
  const ParticleRegistry& reg = particle_registry();
  if (reg.ids.empty()) return;
  std::vector<std::string_view> ids(reg.ids.begin(), reg.ids.end());
  extend_particles_from_pattern(w.particles, ids, 0, SMOKE_PARTICLES);
}

std::string smoke_check_line(const World& w, bool rigid_bodies_on_gpu) {
  // The helper answers whether every particle is finite.
  if (!first_non_finite_particle(w.particles)) {
    stop("assertion failed: every particle's position, velocity and temperature are finite");
  }
  return fmt::format("sorvane smoke test passed: {} particles, {} physics", w.particles.size(),
                     rigid_bodies_on_gpu ? "GPU" : "CPU");
}

RaySmokeResult run_ray_smoke(const WorldBounds& bounds, RayTracerLink* tracer) {
  const ParticleRegistry& reg = particle_registry();
  const KindTable& kinds = registry_kind_table();
  std::vector<Particle> scene(2);
  scene[0].kind = reg.ids[kind_index(reg, "stone")];
  scene[1].kind = reg.ids[kind_index(reg, "water")];
  scene[1].position = {2.0f, 0.0f};
  // The index is looked up again in the kind table, because the registry index used above belongs
  // to a different table.
  const float r = kinds.kinds[kind_index(kinds, "stone")].collision_radius;
  std::vector<RayRequest> rays(32);
  for (uint32_t i = 0; i < rays.size(); ++i) {
    // Taking the stone as centred on the origin, the rays start 0.001 outside its edge and head
    // along +x to the water at x = 2.
    rays[i].origin = {r + 0.001f, 0.0f};
    rays[i].direction = {1.0f, 0.0f};
    rays[i].source = 0;
    // All 32 rays share one origin and direction; only the seed, 1 to 32, tells them apart.
    rays[i].seed = i + 1;
  }
  RayTraceResults out;
  // The CPU is used only when there is no tracer to call. A dispatch that fails stops the run
  // instead of falling back, so a GPU fault is not hidden by a CPU pass.
  if (tracer != nullptr && tracer->dispatch != nullptr) {
    std::string error;
    if (!tracer->dispatch(tracer->state, scene, rays, bounds, true, out, error)) {
      stop("GPU ray tracing smoke run: " + error);
    }
  } else {
    SpatialGrid grid;
    RayTraceScratch scratch;
    trace_light_rays_cpu(kinds, registry_optics_table(), scene, rays, bounds, true, grid, scratch,
                         out);
  }
  RaySmokeResult result;
  result.rays = out.targets.size();
  result.segments = out.segments.size();
  for (uint32_t t : out.targets) result.absorbed += t != NO_RAY_TARGET ? 1 : 0;
  if (result.absorbed == 0) stop("smoke rays did not exercise absorption");
  return result;
}

std::string ray_smoke_line(const RaySmokeResult& r) {
  return fmt::format("Ray tracing smoke passed: {} absorbed of {} rays, {} visible segments",
                     r.absorbed, r.rays, r.segments);
}

}  // namespace sorvane
