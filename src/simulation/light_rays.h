// Light rays: hot particles radiate heat as rays that other particles absorb.
//
// Once per substep, right after the step, `update_light_rays` lets every particle at 1000
// degrees or more earn rays at 2^(T/1000) - 1 per second (at most 64 per particle and 1000
// per substep, scanned from a rotating start), charges each emitted ray 10 degrees to its
// emitter, traces the rays (on the GPU tracer plugged in through `RayTracerLink`, else on
// the CPU), adds 10 degrees per absorbed ray to the absorber and keeps the first 16 rays'
// paths for display. A ray runs straight through a uniform grid of opaque particles,
// reflects off the particles it does not enter, and stops at the edge or re-enters at the
// opposite edge of a wraparound world. Every trace is bounded by the caps below.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "simulation/kind_optics.h"
#include "simulation/world.h"
#include "simulation/world_bounds.h"

namespace sorvane {

inline constexpr float MAX_RAY_DISTANCE = 1000000.0f;
inline constexpr uint32_t MAX_DDA_STEPS = 65536;
inline constexpr uint32_t MAX_REFLECTIONS = 128;
inline constexpr uint32_t MAX_SEGMENTS = MAX_REFLECTIONS + 1;
inline constexpr uint32_t MAX_TRACE_EVENTS = MAX_DDA_STEPS + MAX_REFLECTIONS;
inline constexpr float RAY_EPSILON = 0.001f;

inline constexpr float EMISSION_THRESHOLD = 1000.0f;
inline constexpr std::size_t MAX_RAYS_PER_PARTICLE = 64;
inline constexpr std::size_t MAX_RAYS_PER_SUBSTEP = 1000;
inline constexpr float DEGREES_PER_RAY = 10.0f;
inline constexpr std::size_t RECORDED_RAYS = 16;
inline constexpr std::size_t MAX_RAY_PATHS = RECORDED_RAYS * MAX_SEGMENTS;  // 2064
inline constexpr uint32_t NO_RAY_TARGET = 0xFFFFFFFFu;

// Where a GPU tracer plugs in. While `dispatch` is null the CPU tracer runs. A dispatch
// that fails fills `error`; the light-ray step then prints one line, calls `drop` and
// clears the link, so the CPU tracer serves for the rest of the run.
struct RayTracerLink {
  void* state = nullptr;
  bool (*dispatch)(void* state, std::span<const Particle> particles,
                   std::span<const RayRequest> requests, const WorldBounds& bounds,
                   bool paths_on, RayTraceResults& out, std::string& error) = nullptr;
  void (*drop)(void* state) = nullptr;
};

// The particles' extent grown by half a ray cell plus 0.002 (all zero without particles):
// the boundary of an infinite world.
struct SceneBox {
  float min_x = 0.0f, min_y = 0.0f, max_x = 0.0f, max_y = 0.0f;
};

// Cell size of the ray grid: twice the largest collision radius, at least 0.88.
float ray_cell_size(const KindTable& kinds);
SceneBox ray_scene_box(std::span<const Particle> particles, float cell);

// The results when there is nothing to hit: no targets, straight paths to the edge.
void finish_ray_results(std::span<const RayRequest> requests, std::size_t count,
                        const WorldBounds& bounds, bool paths_on, const SceneBox& box,
                        RayTraceResults& out);

// Traces the first min(requests, 1000) rays against the opaque particles. `ray_grid` and
// `scratch` are reused storage.
void trace_light_rays_cpu(const KindTable& kinds, const OpticsTable& optics,
                          std::span<const Particle> particles,
                          std::span<const RayRequest> requests, const WorldBounds& bounds,
                          bool paths_on, SpatialGrid& ray_grid, RayTraceScratch& scratch,
                          RayTraceResults& out);

// The light-ray step of one substep (see the top of this file). `tracer` may be null.
void update_light_rays(World& w, const OpticsTable& optics, float dt, const WorldBounds& bounds,
                       RayTracerLink* tracer, bool paths_on);
// The same over the loaded registry's optics.
void update_light_rays(World& w, float dt, const WorldBounds& bounds, RayTracerLink* tracer,
                       bool paths_on);

// Fades the displayed paths by the frame time and drops those whose life ran out.
void age_ray_paths(World& w, float frame_time);
// Forgets every path, request, hit and emission remainder (the switch was turned off).
void clear_light_rays(World& w);

}  // namespace sorvane
