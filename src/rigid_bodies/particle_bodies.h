// The rigid-body world made from the particles: four static bodies that close the world
// (walls around a closed box, otherwise four far-away balls that touch nothing, so the
// numbering stays the same), then one dynamic ball per particle, particle i being body
// i + 4 in the host sets and, after the sync, in the device state.
//
// Data flow: the frame loop and the scenario loader call build_rbd_state after edits the
// bridge cannot append in place; the new world is dirty and finalize_rbd_changes
// (body_updates.h) builds its device state. particle_body / collider_for_kind serve the
// appends and rewrites as well.
#pragma once

#include <cstdint>
#include <string_view>

#include "batched_world.h"
#include "records.h"
#include "rigid2d/body.h"
#include "rigid2d/collider.h"
#include "simulation/particle.h"
#include "simulation/world.h"
#include "simulation/world_bounds.h"

namespace sorvane {

// Slots per environment a bridge world reserves, so paint appends in place: the four world
// bodies and the particle limit, no more (every reserved slot's records are written when the
// state is made, so room past the limit would be resident memory that no body ever uses).
inline constexpr uint64_t PARTICLE_RESERVED_CAPACITY = FIRST_PARTICLE_BODY + PARTICLE_CAPACITY;

// 8 x the smallest power of two above max(1023, n + 3): room for 8 pairs per body.
uint32_t particle_min_pair_capacity(uint64_t particle_count);

// The parameter block of a bridge world: `dt` the whole step, 2 solver iterations with
// fast contacts, else 4.
tarvik_rbd_shaders2d::GpuSimParams particle_sim_params(float dt, bool fast_contacts);

// Collision groups of a particle collider: gases that do not collide with gases are in
// group 1 and see group 2 only; every other particle is in group 2 and sees both.
sorvane::rigid2d::InteractionGroups particle_collision_groups(bool gas, bool gas_collides_with_gases);

// The dynamic ball body of one particle (its position and velocity, no rotation).
sorvane::rigid2d::RigidBody particle_body(const Particle& p);

// The collider of a particle of kind `kind_id`, not attached to a body. An id missing from
// the registry stops the program with the registry's message.
sorvane::rigid2d::Collider collider_for_kind(std::string_view kind_id);

// A new dirty world for the current particles. Touches no device.
tarvik::BatchedWorld build_rbd_state(const World& world, const WorldBounds& bounds, float dt);

}  // namespace sorvane
