// The rigid-body side of the edit protocol, shared by every phase of the frame that
// changes particles: a failed rigid-body operation is a broken invariant and stops the
// program with the label of the point that failed; a rebuild makes a new rigid-body world
// from the particles and syncs it.
//
// The bridge completes each operation within its call (on the CPU back end it copies host
// arrays; a GPU read-back waits for its own submission), so none of these leaves a wait
// pending across frames.
#pragma once

#include <string_view>

#include "app/app_state.h"
#include "base/result.h"

namespace sorvane {

// Stops with "<label>: <error>" when `status` failed.
void must(const Status& status, std::string_view label);

// The step length of the current physics resolution.
float current_step_length(const AppState& app);

// build_rbd_state for the current particles, bounds and step, then finalize.
void rebuild_rigid_bodies(AppState& app, std::string_view finalize_label);

// Reads the bodies back into `out` and applies the border rules to the arrays.
void read_back_with_borders(AppState& app, std::string_view label, BodyArrays& out);

// The whole velocity array into the state's body velocities; stops with "RBD state"
// when the rigid-body world has no built state.
void write_body_velocities(AppState& app, std::span<const BodyVelocity> velocities);

}  // namespace sorvane
