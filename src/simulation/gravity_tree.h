// The Barnes-Hut quadtree of particle gravity.
//
// Rebuilt from the particles in every step that computes particle gravity. An ordinary
// world walks the tree against itself (node pairs), then pushes each node's force down to
// its particles shared by mass; a finite wraparound world walks it once per particle with
// minimum-image distances instead.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "simulation/vec2.h"
#include "simulation/world_bounds.h"

namespace sorvane {

struct Particle;

struct GravityChild {
  bool present = false;
  uint64_t node = 0;
};

struct GravityNode {
  bool has_particle = false;
  uint64_t particle_index = 0;
  GravityChild children[4];
  Vec2 centre{0.0f, 0.0f};
  Vec2 mass_centre{0.0f, 0.0f};
  Vec2 force{0.0f, 0.0f};
  float half_size = 0.0f;
  float total_mass = 0.0f;
  bool internal = false;
};

struct GravityTree {
  std::vector<GravityNode> nodes;
  float opening_angle = 0.62f;
};

inline constexpr float GRAVITY_CONSTANT = 3.1f;
inline constexpr float GRAVITY_SOFTENING = 0.1444f;

// Exponent of the softened pair law for a falloff setting (2 gives inverse square).
float gravity_exponent(float falloff);

// Particles that enter the tree: not held and at a finite position.
bool gravity_takes_part(const Particle& p);
// Empties the tree and pushes a root that covers every not-held particle; returns false
// (and leaves the tree empty) when no particle takes part.
bool reset_gravity_root(GravityTree& t, std::span<const Particle> particles);
// `masses[i]` is particle i's kind mass.
void insert(GravityTree& t, uint64_t node, uint64_t particle, std::span<const Particle> particles,
            std::span<const float> masses, uint32_t depth);
void interact(GravityTree& t, uint64_t a, uint64_t b, float falloff);
void gravity_direct_pair(std::span<GravityNode> nodes, uint64_t a, uint64_t b, float falloff);
void push_down(const GravityTree& t, uint64_t node, Vec2 incoming, std::span<Vec2> output);
Vec2 force_at(const GravityTree& t, uint64_t node, uint64_t particle, Vec2 position,
              const WorldBounds& bounds, float falloff);

}  // namespace sorvane
