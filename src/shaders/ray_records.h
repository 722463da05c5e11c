// The records the light-ray pass shares between the host and its kernels, and the named
// limits of the ray model, read alike as GLSL (blocks laid out `layout(scalar)`) and as
// C++ (every size and offset checked at the bottom).
//
// Data flow: the host uploads one `RayParticle` per opaque particle, one `Ray` per traced
// ray and one `RayConfig`; the trace kernel writes one `RayMetadata` per ray and the path
// segments of the recorded rays.
#ifndef SORVANE_SHADERS_RAY_RECORDS_H
#define SORVANE_SHADERS_RAY_RECORDS_H

#include "kl_types.h"

BEGIN_NAMESPACE(sorvane_shaders)

// The limits every ray kernel is built with. The total length and the epsilon also come
// in the config (`limits`), filled by the host with these same values.
const float MAX_RAY_DISTANCE = 1000000.0f;
const uint MAX_DDA_STEPS = 65536u;
const uint MAX_REFLECTIONS = 128u;
const uint MAX_SEGMENTS = 129u;  // reflections + 1
const uint MAX_TRACE_EVENTS = 65664u;  // grid steps + reflections
const float RAY_EPSILON = 0.001f;

const uint RAY_NONE = 0xFFFFFFFFu;  // an empty bucket or link, a ray without target
const uint RAY_BOUNDED = 1u;        // boundary flags of `counts.w`
const uint RAY_CIRCLE = 2u;
const uint RAY_WRAPS = 4u;
const uint RAY_WORKGROUP = 128u;

// One opaque particle (8 words); `sample_index` is its index in the world.
struct RayParticle {
  vec2 position;
  float radius;
  float absorption_chance;
  int cell_x;
  int cell_y;
  uint sample_index;
  uint padding;
};

// One ray to trace (6 words); the kernel normalizes the direction.
struct Ray {
  vec2 origin;
  vec2 direction;
  uint source_index;
  uint seed;
};

// What a trace leaves per ray (4 words).
struct RayMetadata {
  uint target_index;
  uint segment_count;
  uint padding0;
  uint padding1;
};

// counts: particles, rays, bucket mask, boundary flags; bounds: cell size, half width,
// half height, circle radius; limits: total length, epsilon, recorded rays (as a float),
// 0; scene_bounds: the particles' extent (min x, min y, max x, max y).
struct RayConfig {
  uvec4 counts;
  vec4 bounds;
  vec4 limits;
  vec4 scene_bounds;
};

END_NAMESPACE

#ifdef __cplusplus
namespace sorvane_shaders {
LAYOUT_SIZE(RayParticle, 32)
LAYOUT_OFFSET(RayParticle, position, 0)
LAYOUT_OFFSET(RayParticle, radius, 8)
LAYOUT_OFFSET(RayParticle, absorption_chance, 12)
LAYOUT_OFFSET(RayParticle, cell_x, 16)
LAYOUT_OFFSET(RayParticle, cell_y, 20)
LAYOUT_OFFSET(RayParticle, sample_index, 24)
LAYOUT_OFFSET(RayParticle, padding, 28)
LAYOUT_SIZE(Ray, 24)
LAYOUT_OFFSET(Ray, origin, 0)
LAYOUT_OFFSET(Ray, direction, 8)
LAYOUT_OFFSET(Ray, source_index, 16)
LAYOUT_OFFSET(Ray, seed, 20)
LAYOUT_SIZE(RayMetadata, 16)
LAYOUT_OFFSET(RayMetadata, target_index, 0)
LAYOUT_OFFSET(RayMetadata, segment_count, 4)
LAYOUT_SIZE(RayConfig, 64)
LAYOUT_OFFSET(RayConfig, counts, 0)
LAYOUT_OFFSET(RayConfig, bounds, 16)
LAYOUT_OFFSET(RayConfig, limits, 32)
LAYOUT_OFFSET(RayConfig, scene_bounds, 48)
}  // namespace sorvane_shaders
#endif
#endif
