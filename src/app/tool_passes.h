// What the pointer tools do to the particles under the brush, as plain passes over the
// World: erasing (with the bonds renumbered and the bond tables rebuilt), dragging held
// particles, the velocity tools Move, Mix and Orbit, and Heat, Cool and Charge. The frame's
// pointer-tool step (pointer_tool.h) reads the rigid bodies back before the passes that
// need current positions and brings the rigid-body world in line after them.
#pragma once

#include <cstddef>

#include "simulation/world.h"
#include "simulation/world_bounds.h"

namespace sorvane {

inline constexpr float HEAT_TOOL_RATE = 90.0f;    // degrees per second
inline constexpr float CHARGE_TOOL_RATE = 0.1f;   // charge per second
inline constexpr float MIN_POINTER_DT = 1.0f / 240.0f;

// Removes every particle within `radius` of `p` (and every particle whose distance is not
// a number); the rest close up in order, bonds are renumbered or dropped, and the step
// and bond tables are rebuilt. Returns how many went.
std::size_t erase_in_brush(World& w, Vec2 p, float radius);

// Moves every held particle by `offset` (kept 0.44 inside a finite world) and marks the
// particles within `radius` of `p` as held. True when a position or a held flag changed.
bool drag_pass(World& w, const WorldBounds& bounds, Vec2 p, Vec2 offset, float radius);

// The pointer's velocity from its world movement over one frame.
Vec2 pointer_velocity(Vec2 movement, float frame_dt);

// Blends the velocity of the particles within radius + 0.44 of `p` towards `v`. True when
// any particle was in reach; a pointer at rest changes nothing.
bool move_pass(World& w, Vec2 p, Vec2 v, float radius);

// A counter-clockwise push around `p`, growing towards the brush rim. True when any
// particle was pushed.
bool mix_pass(World& w, Vec2 p, float frame_dt, float radius);

// Steers the free particles in the brush towards circling `p` at a speed from the mass
// they hold together. True when any particle was steered.
bool orbit_pass(World& w, Vec2 p, float frame_dt, float radius, float gravity_strength);

// Heat (`rate` > 0) or cool (`rate` < 0) the particles within `radius` of `p` for one frame;
// temperatures stay finite and within +-100,000.
void heat_pass(World& w, Vec2 p, float radius, float rate, float frame_dt);

// Adds charge to the particles within `radius` of `p` for one frame, without limit.
void charge_pass(World& w, Vec2 p, float radius, float frame_dt);

}  // namespace sorvane
