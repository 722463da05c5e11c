// The batched rigid-body state: bodies, colliders, joints, parameters and every working
// array of E environments that step together, in device arrays the kernels read and write.
// Slot i of environment e is element i * E + e of every per-body and per-collider array.
//
// Data flow: built by rbd_state_from_host_sets or rbd_state_with_capacity (+ appended
// bodies), advanced by rbd_state_step, grown by read_back_and_grow, read and rewritten by
// the bridge through body_poses / body_velocities.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "base/result.h"
#include "broad_phase/lbvh.h"
#include "broad_phase/narrow_phase.h"
#include "dynamics/joint.h"
#include "kernels/compute_backend.h"
#include "pipeline/rbd_config.h"
#include "records.h"
#include "utils/prefix_sum.h"

namespace tarvik {

// The step-counter read-back in flight. The CPU back end copies the counters at once, so a
// read-back there is always ready by the next call.
enum class PendingReadback : uint8_t { None, Ready, Waiting };

// What the map of a waiting read-back delivered; the GPU device's completion callback sets
// it during a poll.
enum class MapOutcome : uint8_t { NotArrived, Mapped, Failed, ChannelClosed };

struct Readback {
  PendingReadback pending = PendingReadback::None;
  MapOutcome outcome = MapOutcome::NotArrived;
  DeviceArray staging;          // three u32: pair count, deferred count, colouring flag
  std::shared_ptr<void> token;  // GPU back end: the copy in flight
};

struct RbdState {
  Readback readback;
  NarrowPhase narrow_phase;
  std::vector<DeviceArray> color_index_uniforms;  // entry i holds the u32 i
  Lbvh lbvh;
  JointConstraints joint_constraints;
  PrefixSum solver_prefix_sum;
  PrefixSum color_bucket_prefix_sum;
  RbdConfig config;
  DeviceArray sim_params;
  DeviceArray body_poses;
  DeviceArray solver_poses;
  DeviceArray local_mprops;
  DeviceArray world_mprops;
  DeviceArray body_velocities;
  DeviceArray solver_velocities;
  DeviceArray solver_vels_inc;
  DeviceArray shape_vertices;
  DeviceArray shape_indices;
  DeviceArray collider_shapes;
  DeviceArray collider_local_poses;
  DeviceArray collider_parents;
  DeviceArray collider_world_poses;
  DeviceArray collision_groups;
  DeviceArray collider_parent_ids;
  DeviceArray collider_materials;
  DeviceArray collision_pairs;
  DeviceArray pair_count;
  DeviceArray pair_dispatch_args;
  DeviceArray state_counts;
  // CPU back end: the counts block with the capacity cut to the active bodies, which the
  // solver's clean-up binds so that it clears only the slots in use (made on first use).
  DeviceArray active_body_counts;
  // CPU back end: this step's constraints with points that no colour bucket holds, for the
  // serial sweeps (word 0 the count, then the indices in increasing order).
  DeviceArray serial_constraints;
  // CPU back end: this step's constraints with points, for the update in shares (word 0 the
  // count, then the indices in increasing order; written with the serial list, same room).
  DeviceArray constraints_with_points;
  // CPU back end: the point count of the constraint at each slot of the colour buckets,
  // written with their order for the coloured sweeps (made with the serial list's room).
  DeviceArray color_sorted_point_counts;
  // CPU back end: the two bodies of the constraint at each slot (words 2s and 2s + 1), with
  // the point counts and the same room twice over.
  DeviceArray color_sorted_bodies;
  // CPU back end: the serial sweeps' dispatch, one workgroup per environment when the list
  // above holds any constraint, none when it is empty (written with the list).
  DeviceArray serial_dispatch;
  // CPU back end: the first and last colour of the run of small last colours that one
  // launch of each sweep takes, or 0 and 0 (written with the buckets' order).
  DeviceArray small_colour_run;
  // CPU back end: the sweeps' task table (dynamics/colour_tasks.h), written with the
  // buckets' order (made on first use, grown as needed).
  DeviceArray colour_tasks;
  // CPU back end: the constraint lists counted and filled in shares, a row of list counters
  // per share and each constraint's two list slots (made on first use, grown as needed).
  DeviceArray share_list_counts;
  DeviceArray constraint_list_sides;
  // CPU back end: per list slot, the share of the update in shares that holds its whole
  // list, or a mark when the list spans shares (made on first use, grown as needed).
  DeviceArray list_owners;
  DeviceArray deferred_pairs;
  DeviceArray deferred_count;
  DeviceArray deferred_dispatch_args;
  DeviceArray contact_manifolds;
  DeviceArray contact_dispatch;
  DeviceArray contact_counts;
  DeviceArray solver_dispatch_args;
  DeviceArray contact_constraints;
  DeviceArray constraint_builders;
  DeviceArray body_constraint_offsets;
  DeviceArray body_constraint_ids;
  DeviceArray prev_contact_constraints;
  DeviceArray prev_constraint_builders;
  // CPU back end: what the next step's warm start reads of this step's constraints
  // (GpuWarmstartContact), so the constraints and builders are not kept twice there: the
  // CPU form neither swaps them nor touches their previous copies.
  DeviceArray warmstart_contacts;
  DeviceArray prev_body_constraint_offsets;
  DeviceArray prev_body_constraint_ids;
  DeviceArray constraint_colors;
  DeviceArray prev_constraint_colors;
  DeviceArray constraint_colored;
  DeviceArray constraint_scratch;
  DeviceArray color_buckets;
  DeviceArray color_sorted_constraints;
  DeviceArray scratch_uniform;
  DeviceArray coloring_complete;
  DeviceArray scratch_readback;
  DeviceArray gravity;
  DeviceArray solver_body_ids;

  uint32_t env_count = 0;
  uint32_t capacity_per_env = 0;
  uint32_t solver_iterations = 0;
  tarvik_rbd_shaders2d::GpuSimParams host_sim_params{};
  uint32_t constraint_capacity = 0;
  uint32_t pair_capacity = 0;
  uint32_t last_readback_pair_count = 0;
  uint32_t color_capacity = 0;
  uint32_t num_active_colliders = 0;
  uint32_t num_active_bodies = 0;
  bool all_static = false;
  // Every body has one collider of its own and lists its constraints under its own slot,
  // as in a state filled by pushing bodies: a body pair then names at most one contact.
  bool one_collider_per_body = false;
  // CPU back end: how many of warmstart_contacts' records the last step kept (0 when it
  // kept none); the ones past them are older steps'.
  uint32_t kept_contacts = 0;
  // False while every collider shape written so far is a ball or a cuboid: every pair of
  // those is decided in closed form, and the narrow phase's pass that sets the other pairs
  // aside finds nothing to do (the CPU back end then leaves it out). Shapes removed since
  // never set it back.
  bool deferred_shapes = true;
  // On the CPU back end the warm-start transfer, the colouring reset and the seed run in the
  // constraint set-up's launch, the colouring stops after the first pass that colours nothing, and the conflict
  // mark is left out when the pass before it already found no conflict, and the solver
  // leaves out the serial sweeps when no constraint needs one: none of this changes a bit of
  // the result. Set, the step makes its launches as on the GPU (tests compare the two).
  bool launch_as_gpu = false;
  // On the CPU back end on several threads the sweeps' last colours, when each is small,
  // are swept by one launch, one after another, instead of a launch each; set, every
  // colour keeps its launch, as on one thread (the same bits: tests compare the two).
  bool small_colours_launched = false;
  // On the CPU back end on several threads the sweeps' colours are either tasks of one
  // launch, each started once the tasks before it on its bodies are done, or a launch
  // each, joined before the next; the same bits either way (tests compare the two). The
  // solver chooses by the times of its recent steps in each form, unless told one.
  enum class SweepForm : uint8_t { chosen, tasks, joined };
  SweepForm sweep_form = SweepForm::chosen;
  // Whether the last step ran in the CPU form: its constraints then stay in the current
  // arrays and the warm start's records in warmstart_contacts, instead of in the previous
  // arrays. A step in the other form moves them over first.
  bool last_step_cpu_form = false;
  // CPU back end: the list ends past the slots in use stand for their step's total without
  // holding it (the solver's list ends); per array of list ends (by its memory), from which
  // word on, and that total. A later step writes those words only where it reads them:
  // the slots of bodies pushed into the reserved room since.
  struct UnwrittenEnds {
    const void* data = nullptr;
    uint32_t from = 0, value = 0;
  };
  UnwrittenEnds unwritten_ends[2];
  // Velocities the next step writes into body_velocities from its start, before its solver
  // reads them: `count` records of the array's element size, or none. The step writes them
  // once the launches of its first region are kept, while that region runs (none of its
  // launches reads the velocities), and forgets them; the memory must hold them until the
  // step returns.
  struct PendingWrite {
    const void* data = nullptr;
    uint32_t count = 0;
  };
  PendingWrite velocities_to_write;
};

// The array that holds the last step's contact constraints: the previous half after a step
// in the GPU form, the current one after a step in the CPU form.
const DeviceArray& last_step_constraints(const RbdState& s);

// Whether every shape is a ball or a cuboid (see RbdState::deferred_shapes).
bool only_closed_form_shapes(std::span<const tarvik_rbd_shaders2d::GpuShape> shapes);

// The counts block as upload_params writes it.
tarvik_rbd_shaders2d::GpuStateCounts state_counts_block(const RbdState& s);

// Rewrites state_counts from the scalars. The back end must be the state's: a mismatch
// stops with "Invalid backend/buffer type pair".
void upload_params(RbdState& s, const Backend& backend);

// Replaces `gravity` with a new array holding (x, y, z, 0).
void set_gravity(RbdState& s, const Backend& backend, float x, float y, float z);

// Replaces sim_params with `block`, the time step already divided by its iteration count;
// solver_iterations follows word 13.
void set_sim_params(RbdState& s, const Backend& backend,
                    const tarvik_rbd_shaders2d::GpuSimParams& block);

// The parameter block of a state built with reserved capacity: a 1/60 s step over 4 solver
// iterations and the default contact, joint and speed settings.
tarvik_rbd_shaders2d::GpuSimParams default_device_sim_params();

// Stops the program when a state of E environments, C slots each, P pair slots and K colours
// would have an array length past 32 bits (2N = 2 * E * C nodes, 4P, (K + 3) * E).
void check_state_lengths(uint64_t envs, uint64_t capacity, uint64_t pairs, uint64_t colors);

// Creates the zero-filled arrays a step works in: pair lists, contact manifolds and
// constraints with their previous-step partners, per-body constraint runs, colours and
// colour buckets, and the counters and dispatch records between the stages. A new state
// needs them whether it is built from host sets or reserved empty.
void create_step_work_arrays(RbdState& s, const Backend& b, uint32_t body_slots,
                             uint32_t pair_capacity, uint32_t bucket_entries);

// Examines the read-back started by an earlier call and, by the growth rule, enlarges the
// colour capacity and grows or shrinks the pair capacity; then starts the next read-back.
sorvane::Status read_back_and_grow(const Backend& backend, RbdState& s);

}  // namespace tarvik
