// The particle and bond records, and the two per-body records the step shares with the
// rigid-body bridge.
//
// Particle i is rigid body 4 + i; the bridge hands the step the body velocity records from
// body 4 on. The body records mirror the rigid-body library's GPU layout byte for byte
// (the bridge checks that), without this module depending on that library.
#pragma once

#include <array>
#include <cstdint>
#include <limits>
#include <string_view>

#include "simulation/vec2.h"

namespace sorvane {

struct Particle {
  std::string_view kind;  // the registry's interned id
  Vec2 position{0.0f, 0.0f};
  Vec2 velocity{0.0f, 0.0f};
  double zaltrium_decay_elapsed = 0.0;  // reaction clock, seconds
  double light_carry = 0.0;             // unemitted fraction of a light ray
  float temperature = 0.0f;
  float zaltrium_target_temperature = 0.0f;
  float pressure = 0.0f;
  float charge = 0.0f;
  float theta = 0.0f;  // heading, radians
  float life_genomic_integrity = 0.0f;
  float life_membrane_integrity = 0.0f;
  float life_peptide_integrity = 0.0f;
  float life_energy = 0.0f;
  std::array<uint8_t, 6> life_storage{};
  bool held = false;  // under the drag or move tool: acts on others, receives nothing
  bool inactive = false;  // not drawn, heated by impacts, emitting light or copied
  bool preview = false;   // a copy drawn faint as the preview of a pending paste
};

struct Bond {
  uint64_t first = 0;
  uint64_t second = 0;
  uint8_t settle_steps = 0;  // while non-zero the keep test does not break it by force
};

inline constexpr uint64_t NO_PARTNER = std::numeric_limits<uint64_t>::max();
inline constexpr std::size_t MAX_BOND_SLOTS = 6;
// A particle's bond partners (particle indices) and the mark of an empty slot. Indices stay
// far below 2^32, and the table has a row for every particle of the world: 32 bits a slot
// keep it at 2.4 MB resident for 100,000 particles instead of 4.8.
inline constexpr uint32_t NO_BOND_PARTNER = std::numeric_limits<uint32_t>::max();
using BondSlots = std::array<uint32_t, MAX_BOND_SLOTS>;

// Same layout as the rigid-body velocity record: linear, angular, one reserved word.
struct BodyVelocity {
  Vec2 linear{0.0f, 0.0f};
  float angular = 0.0f;
  uint32_t reserved = 0;
};
static_assert(sizeof(BodyVelocity) == 16);

// Same layout as the rigid-body pose record: rotation (cos, sin), then position.
struct BodyPose {
  float cos = 1.0f;
  float sin = 0.0f;
  Vec2 position{0.0f, 0.0f};
};
static_assert(sizeof(BodyPose) == 16);

// Bodies 0 to 3 are the walls; particle i is body i + 4.
inline constexpr std::size_t FIRST_PARTICLE_BODY = 4;

}  // namespace sorvane
