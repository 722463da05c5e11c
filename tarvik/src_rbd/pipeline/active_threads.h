// Launch sizes for the per-body and per-collider kernels. The state's arrays have a slot for
// every body the capacity allows, and these kernels are launched over all of them, each
// invocation past the environments' active bodies (colliders) finding nothing to do: on the
// GPU the active counts live in the device's counts block. On the CPU back end that block
// is host memory, final when the launch starts, and an idle invocation still costs its
// turn of the workgroup loop (a world with room for 131,072 bodies and 10,000 in use ran
// thirteen times the invocations it needed), so there only the active range is launched.
// Every invocation that has work still runs: results do not change.
#pragma once

#include <cstdint>

#include "pipeline/kernel_launch.h"
#include "pipeline/rbd_state.h"

namespace tarvik {

enum class ActiveItems : uint8_t { bodies, colliders };

// Threads for a kernel over `items`: E * capacity on the GPU (or when the state asks for
// the GPU's launches), E * active as the counts block says on the CPU, never more than
// E * capacity.
DispatchSize active_threads(const RbdState& s, const Backend& backend, ActiveItems items);

}  // namespace tarvik
