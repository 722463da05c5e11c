// The per-step choices of the rigid-body step: which broad phase, fused or per-colour
// solver sweeps, and whether the later stages share one submission.
//
// Data flow: RbdState::step asks these functions once per step with the state's counts;
// the two environment switches are read here, at every call, never cached, so a test or a
// user can flip them between steps.
#pragma once

#include <cstdint>

namespace tarvik {

// Largest active-collider count per environment that still takes the all-pairs test.
constexpr uint32_t kBruteForceMaxColliders = 64;
// Largest average pair count per environment that takes the fused sweeps by default.
constexpr uint32_t kFusedMaxPairsPerEnv = 128;
// Largest environment count whose fused steps stay in one submission.
constexpr uint32_t kNoSplitMaxEnvs = 64;

// True when the variable exists and its bytes are valid UTF-8, whatever the value.
bool env_var_present(const char* name);
// True when the variable exists, is valid UTF-8 and is exactly "1".
bool env_var_is_one(const char* name);

bool use_brute_force(uint32_t active_colliders);

struct SweepChoice {
  bool fused = false;
  bool no_split = false;
};

// pair_estimate is the read-back pair count when read-backs are on, else the capacity.
SweepChoice choose_sweeps(uint32_t pair_estimate, uint32_t env_count);

}  // namespace tarvik
