// Small operations on the batched state and the counter read-back with its growth; see
// rbd_state.h.
#include "pipeline/rbd_state.h"

#include <bit>
#include <cstring>

#include <fmt/format.h>

#include "base/stop.h"
#include "pipeline/growth_rule.h"

namespace tarvik {

namespace rec = tarvik_rbd_shaders2d;

// Only a step in the GPU form ends by swapping the current and previous constraints, so the flag
// recorded by the last step decides which member holds its records. The reference names the
// member, not its contents: a later step or a pair growth puts other records behind it.
const DeviceArray& last_step_constraints(const RbdState& s) {
  return s.last_step_cpu_form ? s.contact_constraints : s.prev_contact_constraints;
}

// Stops at the first shape that is neither a ball nor a cuboid; an empty span gives true.
bool only_closed_form_shapes(std::span<const rec::GpuShape> shapes) {
  for (const rec::GpuShape& sh : shapes) {
    // The shape's tag is an integer stored in the bits of a float lane, so it is reinterpreted
    // rather than converted by value.
    const auto tag = std::bit_cast<uint32_t>(sh.a.w);
    if (tag != rec::SHAPE_BALL && tag != rec::SHAPE_CUBOID) return false;
  }
  return true;
}

rec::GpuStateCounts state_counts_block(const RbdState& s) {
  rec::GpuStateCounts c{};
  c.env_count = s.env_count;
  c.capacity = s.capacity_per_env;
  c.active_colliders = s.num_active_colliders;
  c.active_bodies = s.num_active_bodies;
  c.pair_capacity = s.pair_capacity;
  // The constraint capacity travels in the field named growth; it is twice the pair capacity once
  // the pair arrays have been recreated.
  c.growth = s.constraint_capacity;
  c.joints_per_env = s.joint_constraints.joints_per_env;
  // Must agree with the row length of color_buckets, which growth allocates as (color_capacity +
  // 3) * env_count: a capacity of 8 gives 11 slots per environment.
  c.color_slots = s.color_capacity + 3;
  return c;
}

// Call this after any change to the scalars that state_counts_block reads, since the kernels see
// only the device copy. The array must exist already, because its own back end is compared with
// the caller's.
void upload_params(RbdState& s, const Backend& backend) {
  if ((backend.kind == BackendKind::cpu) != (s.state_counts.backend == BackendKind::cpu))
    sorvane::stop("Invalid backend/buffer type pair");
  const rec::GpuStateCounts c = state_counts_block(s);
  array_write(backend, s.state_counts, 0, &c, 1);
}

void set_gravity(RbdState& s, const Backend& backend, float x, float y, float z) {
  // The fourth lane pads the vector to the single 16-byte element that the array holds.
  const float g[4] = {x, y, z, 0.0f};
  s.gravity = array_from(backend, g, 16, 1, kUsageUniform | kUsageStorage | kUsageCopyDst);
}

// The host copy, the iteration count and the device block are replaced together so that they
// cannot disagree. The time step is stored as given, so a caller that changes the iterations must
// also pass a matching dt.
void set_sim_params(RbdState& s, const Backend& backend, const rec::GpuSimParams& block) {
  s.host_sim_params = block;
  s.solver_iterations = block.iterations;
  s.sim_params = array_from(backend, &block, sizeof block, 1, kUsageUniform | kUsageCopyDst);
}

rec::GpuSimParams default_device_sim_params() {
  rec::GpuSimParams p{};
  p.dt = std::bit_cast<float>(0x3B888889u);  // 1/240: 1/60 s over 4 iterations
  p.contact_damping_ratio = 10.0f;
  p.contact_natural_frequency = 30.0f;
  p.fixed_contact_damping_ratio = 10.0f;
  p.fixed_contact_natural_frequency = 60.0f;
  p.joint_natural_frequency = 1000000.0f;
  p.joint_damping_ratio = 1.0f;
  p.warmstart_coefficient = 1.0f;
  p.length_unit = 1.0f;
  p.reserved_9 = 0.005f;
  p.max_corrective_velocity = 3.0f;
  p.prediction_distance = 0.02f;
  p.max_linear_velocity = 400.0f;
  // Tied to dt above: 4 iterations of 1/240 s make the 1/60 s step, so changing one alone changes
  // the simulated time per step.
  p.iterations = 4;
  p.reserved_14 = std::bit_cast<float>(0x3F7EF9DBu);
  return p;
}

void check_state_lengths(uint64_t envs, uint64_t capacity, uint64_t pairs, uint64_t colors) {
  // The pair term is the tightest for the pair arrays, whose longest hold 4 entries per pair:
  // 1,073,741,823 pairs give 4,294,967,292 and pass, one more pair gives 4,294,967,296 and stops.
  constexpr uint64_t kMax = 0xFFFFFFFFull;
  // The hierarchy keeps two nodes per collider slot.
  if (2 * envs * capacity > kMax || 4 * pairs > kMax || (colors + 3) * envs > kMax)
    sorvane::stop(fmt::format(
        "rigid-body state too large: {} environments of {} slots, {} pairs, {} colours", envs,
        capacity, pairs, colors));
}

// Lengths follow from the n body slots and p pairs: 100 pairs get 200 manifolds and constraints
// and 400 constraint ids. The capacity scalars are not set here and state_counts starts as zeros,
// so the caller sets them and then calls upload_params.
void create_step_work_arrays(RbdState& s, const Backend& b, uint32_t n, uint32_t p,
                             uint32_t bucket_entries) {
  constexpr uint32_t kWorkUsage = kUsageStorage | kUsageCopySrc;
  // Dispatch records are written by one kernel and then read as the launch size of a later stage,
  // hence the indirect usage beside storage.
  constexpr uint32_t kIndirectUsage = kUsageStorage | kUsageIndirect;
  s.collision_pairs = array_zeroed_of<rec::ColliderPair>(b, p, kWorkUsage);
  s.pair_count = array_zeroed_of<uint32_t>(b, 1, kWorkUsage);
  s.pair_dispatch_args = array_zeroed_of<rec::DispatchIndirectArgs>(b, 1, kIndirectUsage);
  s.state_counts = array_zeroed_of<rec::GpuStateCounts>(b, 1, kUsageUniform | kUsageStorage | kUsageCopyDst);
  s.deferred_pairs = array_zeroed_of<rec::GpuDeferredPair>(b, p, kWorkUsage);
  s.deferred_count = array_zeroed_of<uint32_t>(b, 1, kWorkUsage);
  s.deferred_dispatch_args = array_zeroed_of<rec::DispatchIndirectArgs>(b, 1, kIndirectUsage);
  s.contact_manifolds = array_zeroed_of<rec::GpuContactManifold>(b, 2 * p, kWorkUsage);
  s.contact_dispatch = array_zeroed_of<rec::DispatchIndirectArgs>(b, 1, kIndirectUsage);
  s.contact_counts = array_zeroed_of<rec::GpuContactCounts>(b, 1, kUsageUniform | kWorkUsage);
  s.solver_dispatch_args = array_zeroed_of<rec::DispatchIndirectArgs>(b, 1, kIndirectUsage);
  s.contact_constraints = array_zeroed_of<rec::GpuContactConstraint>(b, 2 * p, kWorkUsage);
  s.constraint_builders = array_zeroed_of<rec::GpuContactConstraintBuilder>(b, 2 * p, kWorkUsage);
  // Only a contact with two points writes its builder, a handful of balls' contacts: those
  // few records fall anywhere in the array, and with large pages each would commit 2 MiB.
  sorvane::compute::prefer_small_pages(s.constraint_builders);
  s.body_constraint_offsets = array_zeroed_of<uint32_t>(b, n, kWorkUsage);
  // Each of the 2p constraints can be listed under both of its bodies, which makes 4p entries.
  s.body_constraint_ids = array_zeroed_of<uint32_t>(b, 4 * p, kWorkUsage);
  s.prev_contact_constraints = array_zeroed_of<rec::GpuContactConstraint>(b, 2 * p, kWorkUsage);
  s.prev_constraint_builders = array_zeroed_of<rec::GpuContactConstraintBuilder>(b, 2 * p, kWorkUsage);
  if (b.kind == BackendKind::cpu)
    s.warmstart_contacts = array_zeroed_of<rec::GpuWarmstartContact>(b, 2 * p, kWorkUsage);
  s.last_step_cpu_form = b.kind == BackendKind::cpu;  // nothing to carry over yet
  s.prev_body_constraint_offsets = array_zeroed_of<uint32_t>(b, n, kWorkUsage);
  // These records are keyed by the memory address of an array of list ends, so none may outlive
  // the arrays just replaced.
  for (RbdState::UnwrittenEnds& u : s.unwritten_ends) u = {};
  s.prev_body_constraint_ids = array_zeroed_of<uint32_t>(b, 4 * p, kWorkUsage);
  s.constraint_colors = array_zeroed_of<uint32_t>(b, 2 * p, kWorkUsage);
  s.prev_constraint_colors = array_zeroed_of<uint32_t>(b, 2 * p, kWorkUsage);
  s.constraint_colored = array_zeroed_of<uint32_t>(b, 2 * p, kWorkUsage);
  s.constraint_scratch = array_zeroed_of<uint32_t>(b, 2 * p, kWorkUsage);
  s.color_buckets = array_zeroed_of<uint32_t>(b, bucket_entries, kWorkUsage);
  s.color_sorted_constraints = array_zeroed_of<uint32_t>(b, 2 * p, kWorkUsage);
}

namespace {

constexpr uint32_t kPairUsage = kUsageStorage | kUsageCopySrc;

// Replaces every array sized by the pair capacity without copying, so the next step finds no
// contacts to warm start from. Arrays sized by bodies or colours stay, except the previous list
// ends. The caller must upload the counts afterwards, as the device block still holds the old
// capacities.
void recreate_pair_arrays(RbdState& s, const Backend& b, uint32_t p) {
  s.collision_pairs = array_zeroed_of<rec::ColliderPair>(b, p, kPairUsage);
  s.deferred_pairs = array_zeroed_of<rec::GpuDeferredPair>(b, p, kPairUsage);
  s.narrow_phase = narrow_phase_new(b, p);
  s.pair_capacity = p;
  s.contact_manifolds = array_zeroed_of<rec::GpuContactManifold>(b, 2 * p, kPairUsage);
  s.prev_contact_constraints = array_zeroed_of<rec::GpuContactConstraint>(b, 2 * p, kPairUsage);
  s.prev_constraint_builders = array_zeroed_of<rec::GpuContactConstraintBuilder>(b, 2 * p, kPairUsage);
  if (b.kind == BackendKind::cpu)
    s.warmstart_contacts = array_zeroed_of<rec::GpuWarmstartContact>(b, 2 * p, kPairUsage);
  s.prev_body_constraint_ids = array_zeroed_of<uint32_t>(b, 4 * p, kPairUsage);
  s.contact_constraints = array_zeroed_of<rec::GpuContactConstraint>(b, 2 * p, kPairUsage);
  s.constraint_builders = array_zeroed_of<rec::GpuContactConstraintBuilder>(b, 2 * p, kPairUsage);
  sorvane::compute::prefer_small_pages(s.constraint_builders);
  s.body_constraint_ids = array_zeroed_of<uint32_t>(b, 4 * p, kPairUsage);
  s.constraint_colors = array_zeroed_of<uint32_t>(b, 2 * p, kPairUsage);
  s.prev_constraint_colors = array_zeroed_of<uint32_t>(b, 2 * p, kPairUsage);
  s.constraint_colored = array_zeroed_of<uint32_t>(b, 2 * p, kPairUsage);
  s.constraint_scratch = array_zeroed_of<uint32_t>(b, 2 * p, kPairUsage);
  s.color_sorted_constraints = array_zeroed_of<uint32_t>(b, 2 * p, kPairUsage);
  // Its length depends on the bodies, not on p, but the old ends would index into the previous ids
  // that were just replaced; zeros make every previous list empty.
  s.prev_body_constraint_offsets =
      array_zeroed_of<uint32_t>(b, element_count(s.prev_body_constraint_offsets), kPairUsage);
  // Every word of the new previous ends holds its zero: the record of the old ones goes (it
  // would not hold for memory the new ones may reuse); the current ends keep theirs.
  if (b.kind == BackendKind::cpu) {
    // An entry survives only if it describes the current ends, which were not recreated.
    for (RbdState::UnwrittenEnds& u : s.unwritten_ends)
      if (u.data != host_bytes(s.body_constraint_offsets)) u = {};
  }
  s.constraint_capacity = 2 * p;
}

// Copies the three counters into the staging words; on the CPU back end the copy is the
// read-back itself, on the GPU back end it is examined at a later call.
sorvane::Status start_readback(const Backend& b, RbdState& s) {
  if (b.kind != BackendKind::cpu) {
    if (b.gpu == nullptr || b.gpu->start_readback == nullptr)
      return sorvane::error("the GPU device cannot read step counters back");
    // This order fixes the three staging words, which read_back_and_grow copies straight into
    // StepCounters; the CPU branch below writes the same order.
    const DeviceArray* sources[] = {&s.pair_count, &s.deferred_count, &s.coloring_complete};
    sorvane::Result<std::shared_ptr<void>> t =
        b.gpu->start_readback(b.gpu->context, std::span<const DeviceArray* const>(sources), s.readback.staging);
    if (!t.ok()) return std::move(t).take_error();
    s.readback.token = std::move(*t);
    s.readback.pending = PendingReadback::Waiting;
    s.readback.outcome = MapOutcome::NotArrived;
    return sorvane::ok_status();
  }
  uint32_t* staging = host_span<uint32_t>(s.readback.staging).data();
  staging[0] = host_span<uint32_t>(s.pair_count)[0];
  staging[1] = host_span<uint32_t>(s.deferred_count)[0];
  staging[2] = host_span<uint32_t>(s.coloring_complete)[0];
  // The words are already in place, but they are examined only at the next call, so growth follows
  // the counters by one call on this back end too.
  s.readback.pending = PendingReadback::Ready;
  return sorvane::ok_status();
}

}  // namespace

// At most one read-back is in flight. Counters from an earlier call are examined first, then
// growth replaces arrays, and the next copy starts last. With growth mode 0 and
// use_readback_counts off no new copy starts, though one already pending is still examined.
sorvane::Status read_back_and_grow(const Backend& b, RbdState& s) {
  const bool readback_on = s.config.growth_mode != 0 || s.config.use_readback_counts;
  rec::StepCounters counters{0, 0, 0};
  bool have_counters = false;

  const PendingReadback pending = s.readback.pending;
  // Cleared up front; only a copy that has not arrived sets it back to waiting below.
  s.readback.pending = PendingReadback::None;
  if (pending == PendingReadback::Ready) {
    std::memcpy(&counters, host_bytes(s.readback.staging), sizeof counters);
    have_counters = true;
  } else if (pending == PendingReadback::Waiting) {
    // Without a token or a poll hook the outcome keeps the value it already had.
    if (s.readback.token && b.gpu != nullptr && b.gpu->poll_readback != nullptr) {
      switch (b.gpu->poll_readback(b.gpu->context, s.readback.token.get())) {
        case ReadbackPoll::NotArrived:
          s.readback.outcome = MapOutcome::NotArrived;
          break;
        case ReadbackPoll::Arrived:
          s.readback.outcome = MapOutcome::Mapped;
          break;
        case ReadbackPoll::Failed:
          s.readback.outcome = MapOutcome::Failed;
          break;
      }
    }
    switch (s.readback.outcome) {
      case MapOutcome::NotArrived:
        s.readback.pending = PendingReadback::Waiting;  // look again next call
        break;
      case MapOutcome::Mapped: {
        const std::vector<std::byte> words = sorvane::compute::array_read(s.readback.staging);
        std::memcpy(&counters, words.data(), sizeof counters);
        have_counters = true;
        break;
      }
      case MapOutcome::Failed:
      case MapOutcome::ChannelClosed:
        // Lost counters say nothing about the scene: zeros would shrink the pair capacity
        // and grow the colours for no reason, so no growth happens this call.
        break;
    }
    // The copy is finished, whether it arrived or failed, so its token is released and the outcome
    // reset before another one can start.
    if (s.readback.pending == PendingReadback::None) {
      s.readback.outcome = MapOutcome::NotArrived;
      s.readback.token.reset();
    }
  }

  std::string capped;
  if (have_counters) {
    GrowthInputs in;
    in.counters = counters;
    in.env_count = s.env_count;
    in.min_pair_capacity = s.config.min_pair_capacity;
    in.growth_mode = s.config.growth_mode;
    in.use_readback_counts = s.config.use_readback_counts;
    in.all_static = s.all_static;
    in.pair_capacity = s.pair_capacity;
    in.color_capacity = s.color_capacity;
    const GrowthPlan plan = plan_growth(in);
    // The step chooses its sweeps from this count while read-back is on, and from the pair
    // capacity otherwise.
    s.last_readback_pair_count = counters.pair_count;
    if (plan.grow_colors) {
      s.color_capacity = plan.new_color_capacity;
      // With a new capacity of 16 and 4 environments this makes (16 + 3) * 4 = 76 entries. The
      // upload that follows keeps color_slots equal to the new row length.
      s.color_buckets = array_zeroed_of<uint32_t>(b, (s.color_capacity + 3) * s.env_count, kPairUsage);
      upload_params(s, b);
    }
    if (plan.change_pairs) {
      recreate_pair_arrays(s, b, plan.new_pair_capacity);
      upload_params(s, b);
    }
    // The message is only kept here, so the growth that was possible and the next read-back still
    // take place before the error is returned.
    if (plan.pair_capacity_capped)
      capped = fmt::format("rigid-body pair capacity limit reached: {} pairs needed, {} available",
                           plan.wanted_pair_capacity, kMaxPairCapacity);
  }

  // While a copy is still waiting, the staging array is its target, so no second copy is started
  // into it.
  if (readback_on && s.readback.pending == PendingReadback::None) {
    sorvane::Status st = start_readback(b, s);
    // A failure to start the copy is returned in place of the capacity message.
    if (!st.ok()) return st;
  }
  if (!capped.empty()) return sorvane::error(capped);
  return sorvane::ok_status();
}

}  // namespace tarvik
