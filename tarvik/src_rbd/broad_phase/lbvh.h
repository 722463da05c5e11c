// The two broad phases and what they share. Both leave the candidate pairs of every
// environment in the state's pair list, the true pair count (which may exceed the capacity)
// in its counter, and the narrow phase's indirect dispatch size.
//
// Brute force tests every pair of active colliders of an environment (small scenes). The
// LBVH phase rebuilds, per environment, a linear bounding-volume hierarchy every step: the
// domain of the collider positions, Morton codes, a sort, the tree, the refit of leaves and
// internal nodes; then every collider walks its environment's tree.
//
// Data flow: RbdState::step picks the phase; `Lbvh` lives in the state and keeps the tree
// arrays (which only grow) and the brute force's box array between steps.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>

#include "base/result.h"
#include "kernels/compute_backend.h"
#include "kernels/kernel_sets.h"
#include "pipeline/kernel_launch.h"
#include "utils/radix_sort.h"

namespace tarvik {

// A pair block's head, as the CPU back end's pair search writes it: the workgroup above
// this many low bits, the block's length (1 to 1024) in them.
inline constexpr uint32_t kLbvhHeadCountBits = 11;

struct Lbvh {
  RadixSort sort;
  DeviceArray domains;              // GpuAabb per environment
  DeviceArray batch_sizes;          // u32 per environment: keys of that environment
  DeviceArray morton_codes;         // u32 per collider slot, blocked by environment
  DeviceArray sorted_codes;
  DeviceArray leaf_indices;         // 0 .. C-1 for every environment
  DeviceArray sorted_leaf_indices;
  DeviceArray nodes;                // GpuLbvhNode, two per collider slot
  // CPU back end: u32 per node, the node a pre-order walk goes on to after the node's
  // subtree (written by the build, read by the pair search; see lbvh.kern).
  DeviceArray skips;
  // CPU back end: u32 per collider slot, where the first of a split's two climbers leaves
  // its range's end for the second (zero between builds; see lbvh.kern).
  DeviceArray arrivals;
  DeviceArray aabbs;                // GpuAabb per collider slot (brute force only)
  // CPU back end with more than one pool thread: the pairs as the search found them, before
  // they are put in the order one thread finds them (made on first use, grown with the
  // pair list).
  DeviceArray found_pairs;
  // With found_pairs: u32 per pair slot, in the first slot of each block of pairs the
  // search took at once, the block's workgroup and length (kLbvhHeadCountBits); then, per
  // pair slot, the link from a block to its workgroup's next one, and per workgroup its
  // first block and pairs (see lbvh.kern's PairSender). A search whose pairs keep their
  // order is given no_heads (empty) and notes none.
  DeviceArray pair_heads;
  DeviceArray no_heads;
  std::optional<std::pair<uint32_t, uint32_t>> batch_sizes_key;  // (A, E) last uploaded
  uint32_t usage = kUsageStorage;
};

Lbvh lbvh_new(const Backend& backend, uint32_t usage);

// The LBVH's six stages, each in its own labelled pass on `encoder`.
sorvane::Status lbvh_build(const LbvhKernels& kernels, const Backend& backend, Encoder& encoder,
                           Lbvh& lbvh, uint32_t slot_count, uint32_t active, uint32_t envs,
                           const DeviceArray& collider_world_poses,
                           const DeviceArray& shape_vertices, const DeviceArray& collider_shapes,
                           const DeviceArray& state_counts);

struct PairOutputs {
  DeviceArray* collision_pairs;
  DeviceArray* pair_count;
  DeviceArray* pair_dispatch_args;
};

struct PairFilters {
  const DeviceArray* collision_groups;
  const DeviceArray* collider_parent_ids;
};

sorvane::Status lbvh_find_pairs(const LbvhKernels& kernels, Pass& pass, Lbvh& lbvh,
                                uint32_t active, uint32_t envs, const DeviceArray& state_counts,
                                PairOutputs out, PairFilters filters);

sorvane::Status brute_force_find_pairs(const LbvhKernels& kernels, const Backend& backend,
                                       Pass& pass, Lbvh& lbvh, uint32_t slot_count,
                                       uint32_t active, uint32_t envs,
                                       const DeviceArray& collider_world_poses,
                                       const DeviceArray& shape_vertices,
                                       const DeviceArray& collider_shapes,
                                       const DeviceArray& state_counts, PairOutputs out,
                                       PairFilters filters, const DeviceArray& sim_params);

}  // namespace tarvik
