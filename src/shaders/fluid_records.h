// The records the fluid pass shares between the host and its kernels, and the named
// constants of the fluid laws, read alike as GLSL (blocks laid out `layout(scalar)`) and
// as C++ (every size and offset checked at the bottom).
//
// Data flow: the host fills one `FluidParticle` per uploaded particle and one
// `FluidConfig` per submission; the kernels read them and write one result per particle.
#ifndef SORVANE_SHADERS_FLUID_RECORDS_H
#define SORVANE_SHADERS_FLUID_RECORDS_H

#include "kl_types.h"

BEGIN_NAMESPACE(sorvane_shaders)

// The constants every fluid kernel is built with.
const float PAIR_LIMIT = 240.0f;         // longest contribution vector of one pair
const float FLUID_EXP = 2.0f;            // exponent factor of the liquid repulsion law
const float MIXED_STRENGTH = 3000.0f;    // repulsion between a gas and a non-gas particle
const float MATERIAL_SCALE = 0.5f;       // a mixed pair seen from the non-gas particle
const float GAS_SCALE = 2.0f;            // a mixed pair seen from the gas particle
const float HEAT_DISTANCE = 1.76f;       // heat conduction range
const float HEAT_RATE = 0.75f;           // heat conduction rate
const float HEAT_EXP_SCALE = 100.0f;     // temperature difference scale of the gradient
const float HEAT_MAX_EXPONENT = 6.0f;    // cap of the gradient's exponent
const float MAX_HEAT_FRACTION = 0.5f;    // largest share of its exposure one pass exchanges

const uint FLUID_FLAG_FLUID = 1u;
const uint FLUID_FLAG_GAS = 2u;
const uint FLUID_FLAG_COHESIVE = 4u;
const uint FLUID_FLAG_HELD = 8u;
const uint FLUID_NO_BOND = 0xFFFFFFFFu;
const uint FLUID_WORKGROUP = 128u;

// One particle as the kernels see it (30 words).
struct FluidParticle {
  vec2 position;
  float mass;
  uint flags;
  float expansion;
  float distance;
  float strength;
  float response;
  float temperature;
  float conductance;
  float cohesion_distance;
  float cohesion_strength;
  float gas_near_distance;
  float gas_mid_distance;
  float gas_close_strength;
  float gas_mid_strength;
  float gas_exponential_rate;
  int cell_x;
  int cell_y;
  uint source_index;
  float padding;
  float padding2;
  uint repulsion_disabled;
  uint bond_neighbors[6];  // partner particle indices, FLUID_NO_BOND for a free slot
  float padding3;
};

// One submission (8 words). `heat_dt` holds the bits of the heat time step in heat mode,
// `cell_size` the bits of the cell size (for reference: the cells come with the particles).
struct FluidConfig {
  uint count;
  uint hash_mask;
  uint heat_dt;
  uint cell_size;
  float strength;
  uint sampling_mask;
  uint p1;
  uint p2;
};

END_NAMESPACE

#ifdef __cplusplus
namespace sorvane_shaders {
LAYOUT_SIZE(FluidParticle, 120)
LAYOUT_OFFSET(FluidParticle, position, 0)
LAYOUT_OFFSET(FluidParticle, mass, 8)
LAYOUT_OFFSET(FluidParticle, flags, 12)
LAYOUT_OFFSET(FluidParticle, expansion, 16)
LAYOUT_OFFSET(FluidParticle, distance, 20)
LAYOUT_OFFSET(FluidParticle, strength, 24)
LAYOUT_OFFSET(FluidParticle, response, 28)
LAYOUT_OFFSET(FluidParticle, temperature, 32)
LAYOUT_OFFSET(FluidParticle, conductance, 36)
LAYOUT_OFFSET(FluidParticle, cohesion_distance, 40)
LAYOUT_OFFSET(FluidParticle, cohesion_strength, 44)
LAYOUT_OFFSET(FluidParticle, gas_near_distance, 48)
LAYOUT_OFFSET(FluidParticle, gas_mid_distance, 52)
LAYOUT_OFFSET(FluidParticle, gas_close_strength, 56)
LAYOUT_OFFSET(FluidParticle, gas_mid_strength, 60)
LAYOUT_OFFSET(FluidParticle, gas_exponential_rate, 64)
LAYOUT_OFFSET(FluidParticle, cell_x, 68)
LAYOUT_OFFSET(FluidParticle, cell_y, 72)
LAYOUT_OFFSET(FluidParticle, source_index, 76)
LAYOUT_OFFSET(FluidParticle, padding, 80)
LAYOUT_OFFSET(FluidParticle, padding2, 84)
LAYOUT_OFFSET(FluidParticle, repulsion_disabled, 88)
LAYOUT_OFFSET(FluidParticle, bond_neighbors, 92)
LAYOUT_OFFSET(FluidParticle, padding3, 116)
LAYOUT_SIZE(FluidConfig, 32)
LAYOUT_OFFSET(FluidConfig, count, 0)
LAYOUT_OFFSET(FluidConfig, hash_mask, 4)
LAYOUT_OFFSET(FluidConfig, heat_dt, 8)
LAYOUT_OFFSET(FluidConfig, cell_size, 12)
LAYOUT_OFFSET(FluidConfig, strength, 16)
LAYOUT_OFFSET(FluidConfig, sampling_mask, 20)
LAYOUT_OFFSET(FluidConfig, p1, 24)
LAYOUT_OFFSET(FluidConfig, p2, 28)
}  // namespace sorvane_shaders
#endif
#endif
