// The self-checks that end the program on their own: the frame-loop smoke run's scene and
// final check, and the light-ray smoke run at start-up.
//
// The smoke scene is 3,072 particles of every registry kind in turn on a 64 x 48 grid 0.55
// apart; after 30 frames every particle must still have a finite position, velocity and
// temperature. The ray smoke run shoots 32 rays from a stone at a water particle and needs
// at least one absorbed.
#pragma once

#include <cstddef>
#include <string>

#include "simulation/light_rays.h"
#include "simulation/world.h"
#include "simulation/world_bounds.h"

namespace sorvane {

inline constexpr int32_t SMOKE_FRAMES = 30;
inline constexpr std::size_t SMOKE_PARTICLES = 3072;

// Appends the smoke scene (nothing when the registry has no kinds).
void add_smoke_scene(World& w);

// The pass line, "sorvane smoke test passed: {} particles, {} physics"; stops the program
// when a particle is not finite.
std::string smoke_check_line(const World& w, bool rigid_bodies_on_gpu);

struct RaySmokeResult {
  std::size_t absorbed = 0;
  std::size_t rays = 0;
  std::size_t segments = 0;
};

// Traces the ray smoke scene once with path recording, on the GPU tracer when `tracer`
// has one, else on the CPU. Stops with "GPU ray tracing smoke run: {}" when the GPU
// trace fails, and with "smoke rays did not exercise absorption" when no ray was absorbed.
RaySmokeResult run_ray_smoke(const WorldBounds& bounds, RayTracerLink* tracer = nullptr);

// "Ray tracing smoke passed: {} absorbed of {} rays, {} visible segments"
std::string ray_smoke_line(const RaySmokeResult& r);

}  // namespace sorvane
