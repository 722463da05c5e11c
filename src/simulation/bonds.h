// Bonds between particles: capture, keeping, breaking and the per-particle bond tables.
//
// A bond holds two particles at contact distance (the sum of their collision radii) and
// breaks when the pull across it exceeds its rule's break force or a particle gets hotter
// than the rule allows. The frame loop runs, per substep: the step's own break test
// (`bond_allowed`, inside stage 8), then after the rigid-body step `update_bonds`,
// `form_bonds` and maybe `update_bonds` again. `bond_counts`, `bond_slots` and
// `repulsion_disabled` are derived from the bond list and rebuilt after every edit.
#pragma once

#include <span>

#include "simulation/particle.h"
#include "simulation/world.h"
#include "simulation/world_bounds.h"

namespace sorvane {

// Sum of the two kinds' collision radii: a bond's rest length.
float pair_contact_distance(const KindTable& kinds, std::string_view a, std::string_view b);
float pair_contact_distance(const KindTable& kinds, uint32_t a, uint32_t b);

// Reduced mass of a pair; a held particle counts as immovable (both held: 0).
float reduced_mass(float first_mass, float second_mass, bool first_held, bool second_held);

// Prunes bonds that lost their rule, rebuilds the tables, captures new bonds between
// touching particles of bondable kinds (settle_steps 1) and sets `bonds_formed`.
void form_bonds(World& w, const WorldBounds& bounds);

// Keeps the bonds that pass `bond_still_allowed`, pulls bonded poses toward rest length for
// up to `advanced.bond_iterations` passes and removes relative velocity along each bond.
// `poses` and `velocities` are whole body arrays (walls first). True when anything moved.
bool update_bonds(World& w, std::span<BodyPose> poses, std::span<BodyVelocity> velocities,
                  float dt, const WorldBounds& bounds);

// The break-and-constrain test of the step: `velocities[i]` is particle i's record.
// Removes the pair's relative normal velocity when it keeps the bond. Reads the kinds from
// `particle_kind_indices`, which the step refreshes; outside a step refresh them first.
bool bond_allowed(const World& w, Bond& bond, std::span<BodyVelocity> velocities, float dt,
                  const WorldBounds& bounds);

// The step's break test over the whole list in list order: drops the bonds `bond_allowed`
// refuses, keeping the others in order.
void keep_allowed_bonds(World& w, std::span<BodyVelocity> velocities, float dt,
                        const WorldBounds& bounds);

// The same test in three parts, for a step that runs the walk beside other work: the terms
// that read no velocity found on the pool ahead of the walk (false, with nothing found, when
// the list is too short for that or a bond's rule reads the temperatures, which may change
// before the walk), the walk over them (returns the first bond it drops; the list's size
// when none), and the list closed up over the bonds kept.
bool keep_terms_ahead_pays(std::size_t bonds);
bool find_keep_terms_ahead(World& w, std::size_t limit, const WorldBounds& bounds);
std::size_t walk_keep_terms(World& w, std::span<BodyVelocity> velocities, float dt);
void close_up_walked_bonds(World& w, std::size_t first_dropped);

// After particles were added, removed, changed kind or were loaded: drops stale contact
// pairs of `changed_particles`, rebuilds the bond tables keeping the bonds that still fit
// (in order) and the repulsion flags.
void rebuild_bond_tables(World& w);

// Recomputes `repulsion_disabled` from the bonds.
void rebuild_repulsion_flags(World& w);

}  // namespace sorvane
