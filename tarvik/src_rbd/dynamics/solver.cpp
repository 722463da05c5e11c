// Solver preparation and loop; see solver.h.
#include "dynamics/solver.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <span>
#include <vector>

#include "base/stop.h"
#include "compute/cpu_kernel_runner.h"
#include "dynamics/colour_task_table.h"
#include "dynamics/colour_tasks.h"
#include "pipeline/active_threads.h"
#include "records.h"

namespace tarvik {

namespace {
using I = KernelId;

// Where each pool thread's own run of every colour's sweep ends (see colour_runs); none
// when `ends` is null. `own_launch`: per colour from 0, not zero when a launch of its own
// sweeps the colour, zero when the launch of the run of small colours takes it (see
// kSmallColourSlots), which sweeps when `small_run` is not zero; every colour has its
// launch when null.
// `tasks`: not zero when the colours are tasks of one launch per sweep (s.colour_tasks, cut
// into that many runs), which then takes the place of the launches per colour; `noting`:
// the sweep is the step's first, which notes what the tasks wait for (colour_tasks.h).
struct ColourRuns {
  const uint32_t* ends = nullptr;  // `participants` words per colour, from colour 0
  uint32_t participants = 0;
  const uint32_t* own_launch = nullptr;
  const uint32_t* small_run = nullptr;
  uint32_t tasks = 0;
  bool noting = false;
};

// `counted`: the buckets' order was made this step, with each slot's point count, which
// the counted sweep reads instead of the record's last line, and its two bodies. `refreshing` (counted and
// unbiased only): the sweep also refreshes the right-hand sides without bias, in place of
// gpu_solver_refresh_rhs_wo_bias. `runs`: where each pool thread's run of every colour ends
// (see colour_runs), or none.
sorvane::Status coloured_sweep(const RbdKernels& k, Pass& pass, const SolverArgs& a,
                               uint32_t bias, bool counted, bool refreshing, ColourRuns runs) {
  RbdState& s = *a.state;
  const std::vector<DeviceArray>& idx = s.color_index_uniforms;
  if (a.fused) {
    return launch(pass, k, I::gpu_step_gauss_seidel_fused, threads(64, s.env_count),
                  {&s.contact_constraints, &s.solver_velocities, &s.color_buckets,
                   &s.color_sorted_constraints, &idx.at(a.color_count), &s.state_counts,
                   &idx.at(bias)});
  }
  // Colour 0 is "uncoloured" and never swept; the last colour swept is color_count.
  // Colour c of all environments: bucket slots [B[c*E - 1], B[(c + 1)*E - 1]).
  if (runs.tasks != 0) {
    // A workgroup per task of the table's room: run j's colour c is workgroup j (room) + c - 1.
    const DispatchSize size = workgroups(runs.tasks * a.color_count);
    sorvane::Status st =
        refreshing ? launch(pass, k, I::gpu_step_gauss_seidel_refreshing_tasks, size,
                            {&s.contact_constraints, &s.solver_velocities, &s.color_buckets,
                             &s.color_sorted_constraints, &s.colour_tasks, &s.state_counts, &s.sim_params,
                             &s.color_sorted_point_counts, &s.color_sorted_bodies, &s.constraint_builders,
                             &s.solver_poses})
                   : launch(pass, k,
                            runs.noting ? I::gpu_step_gauss_seidel_counted_tasks_noting
                                        : I::gpu_step_gauss_seidel_counted_tasks,
                            size,
                            {&s.contact_constraints, &s.solver_velocities, &s.color_buckets,
                             &s.color_sorted_constraints, &s.colour_tasks, &s.state_counts, &idx.at(bias),
                             &s.color_sorted_point_counts, &s.color_sorted_bodies});
    if (!st.ok() || runs.small_run == nullptr) return st;
  }
  for (uint32_t c = 1; c <= a.color_count && runs.tasks == 0; ++c) {
    DispatchSize size = indirect_over(s.contact_dispatch, s.color_buckets,
                                      c * s.env_count - 1, (c + 1) * s.env_count - 1);
    if (runs.ends != nullptr)
      size = in_runs(size, runs.ends + std::size_t{c} * runs.participants, runs.participants);
    if (runs.own_launch != nullptr) size = only_if(size, runs.own_launch + c);
    sorvane::Status st =
        refreshing ? launch(pass, k, I::gpu_step_gauss_seidel_refreshing, size,
                            {&s.contact_constraints, &s.solver_velocities, &s.color_buckets,
                             &s.color_sorted_constraints, &idx.at(c), &s.state_counts, &s.sim_params,
                             &s.color_sorted_point_counts, &s.color_sorted_bodies, &s.constraint_builders,
                             &s.solver_poses})
        : counted ? launch(pass, k, I::gpu_step_gauss_seidel_counted, size,
                         {&s.contact_constraints, &s.solver_velocities, &s.color_buckets,
                          &s.color_sorted_constraints, &idx.at(c), &s.state_counts, &idx.at(bias),
                          &s.color_sorted_point_counts, &s.color_sorted_bodies})
                : launch(pass, k, I::gpu_step_gauss_seidel, size,
                         {&s.contact_constraints, &s.solver_velocities, &s.color_buckets,
                          &s.color_sorted_constraints, &idx.at(c), &s.state_counts, &idx.at(bias)});
    if (!st.ok()) return st;
  }
  if (runs.small_run == nullptr) return sorvane::ok_status();
  const DispatchSize one = only_if(workgroups(1), runs.small_run);
  if (refreshing)
    return launch(pass, k, I::gpu_step_gauss_seidel_refreshing_run, one,
                  {&s.contact_constraints, &s.solver_velocities, &s.color_buckets,
                   &s.color_sorted_constraints, &s.small_colour_run, &s.state_counts, &s.sim_params,
                   &s.color_sorted_point_counts, &s.color_sorted_bodies, &s.constraint_builders,
                   &s.solver_poses});
  return launch(pass, k, I::gpu_step_gauss_seidel_counted_run, one,
                {&s.contact_constraints, &s.solver_velocities, &s.color_buckets,
                 &s.color_sorted_constraints, &s.small_colour_run, &s.state_counts, &idx.at(bias),
                 &s.color_sorted_point_counts, &s.color_sorted_bodies});
}

// How the sweeps reach the constraints no colour bucket holds: through the step's list of
// them, or by the serial sweep's scan of every constraint.
enum class SerialSweep : uint8_t { listed, scan };

// On the CPU back end, once per step, over the colours (host memory, final before the loop
// starts): each colour bucket's constraints are put in order (the colouring only made the
// buckets' ends: this is what places the constraints), and the constraints with points that
// lie in no bucket (by the serial sweep's own test) are listed in s.serial_constraints
// (count first), so that no serial sweep of the step scans them all; every constraint with
// points is listed in s.constraints_with_points (count first), for the update in shares,
// each index marked kOnePoint when its constraint has one point (the kernel's ONE_POINT).
// The order: in the order the GPU form's scatter leaves (the runs of whichever threads got
// there first) a thread's share of a colour touches bodies all over the scene, their
// velocity lines passing between cores at every colour. In constraint order a thread's
// share of every colour lies in about the run of constraints that its share of the update
// takes (a pool thread takes the same run of every phase), and the update writes those
// records and warms their bodies just before the biased sweep: the lines stay in the
// thread's own cache. Ordered by the bodies' slots instead, a thread's share of a colour
// lay on other threads' update shares.
// The per-colour sweeps give the same bits in any order inside a bucket: no two of its
// constraints share a body that moves. The fused sweep and warm start do not: on the CPU
// their invocations run one after another, each through every colour (the barrier between
// colours is the GPU's), so a constraint's place in its bucket decides which constraints of
// other colours on its bodies come before it. A step with fused sweeps keeps the order that
// its results were made with: by the first body in blocks of 64, in index order inside a
// block. A stable counting sort on (bucket, block), with one block when the sweeps are per
// colour.
// It runs as host work in shares of the constraints, in three phases: each share counts its
// keys, serial constraints and constraints with points; the counts become every share's
// cursors, bucket by bucket; then each share places its own. Shares in order, indices in
// order inside a share: the order one thread would give. With each slot go its
// constraint's point count and two bodies, for the counted sweeps.
constexpr uint32_t kBodyBlockBits = 6;
constexpr uint32_t kNotBucketed = 0xffffffffu;
// The mark of a one-point constraint in the list of those with points (gpu_solver_update_
// constraints_warming's ONE_POINT); the indices lie below it.
constexpr uint32_t kOnePoint = 0x80000000u;

// Constraints per share of the host and CPU-form passes that work in shares, each with a
// row of counters of its own: fewer and a share's row costs more to clear and sum than its
// items to count.
constexpr uint32_t kConstraintsPerShare = 2048;

// One share per pool thread, as long as each share gets its fill of constraints.
uint32_t constraint_shares(uint32_t constraints) {
  return std::clamp<uint32_t>(constraints / kConstraintsPerShare, 1,
                              std::max<uint32_t>(1, sorvane::kl::pool_concurrency()));
}

// For the passes whose shares cost little each and whose results do not depend on where
// the shares end: one share per pool thread (constraint_shares) while the constraints are
// few, and one on one thread; with many on several, a few shares per thread of
// kConstraintsPerBalancedShare at least, so that a thread on a slower core runs fewer of
// them while the others take the rest, where with one share each every thread waited for
// the slowest. Always a multiple of the threads: 15 shares on 8 threads are two rounds
// for most of them.
// Two a thread at least once each still holds kConstraintsPerSplitShare: in the 10,000-
// particle mixed scene (some 25,000 constraints on 8 threads) the update in 8 shares took
// 70-100 us a share, by the core's speed, each launch waiting for the slowest; in 16 the
// rigid step came out 0.03 ms faster (paired steps, 3 runs), in 24 to 32 about as much,
// in 48 and 64 no faster than in 8 (more lists across shares to gather).
constexpr uint32_t kBalancedSharesPerThread = 8;
constexpr uint32_t kConstraintsPerBalancedShare = 4096;
constexpr uint32_t kConstraintsPerSplitShare = 1024;

uint32_t balanced_shares(uint32_t constraints) {
  const uint32_t shares = constraint_shares(constraints);
  const uint32_t threads = std::max<uint32_t>(1, sorvane::kl::pool_concurrency());
  // One thread has no slower peer to wait for: more shares would only add the gathering.
  if (threads == 1 || shares < threads) return shares;
  const uint32_t fewest = constraints / (2 * threads) >= kConstraintsPerSplitShare ? 2 : 1;
  return threads * std::clamp<uint32_t>(constraints / (threads * kConstraintsPerBalancedShare), fewest,
                                        kBalancedSharesPerThread);
}

struct BucketOrder {
  RbdState* state = nullptr;
  // Set up when the first phase opens.
  std::span<const uint32_t> colors;
  std::span<const tarvik_rbd_shaders2d::GpuContactConstraint> constraints;
  std::span<const tarvik_rbd_shaders2d::GpuContactManifold> manifolds;
  std::span<const uint32_t> bucket_ends;
  std::span<uint32_t> sorted;
  std::span<uint32_t> sorted_points;
  std::span<uint64_t> sorted_bodies;
  std::span<uint32_t> list;
  std::span<uint32_t> with_points;
  std::span<tarvik_rbd_shaders2d::DispatchIndirectArgs> serial_dispatch;
  uint32_t n = 0, envs = 1, bucketed_end = 0, shares = 1;
  // The step's sweeps are fused (see the order above).
  bool fused = false;
  std::size_t buckets = 0, blocks = 1, keys_per_share = 0;
  // Scratch that keeps its room from step to step: every constraint's key; per share, a
  // row of counts (then cursors) per (bucket, block), its serial count (then cursor) and
  // its count of constraints with points (then cursor).
  std::vector<uint32_t> keys, rows, serial, pointed;
  // The sweeps' runs (colour_runs): the pool's participants (0: even runs), the colours,
  // the first constraint of each participant's run of the update, and per colour from
  // colour 0 where each participant's run of its sweep ends. Grown only.
  uint32_t participants = 0, colours = 0;
  std::vector<uint32_t> update_cuts, run_ends;
  // Whether the last colours, when small, are swept by one launch (see kSmallColourSlots);
  // per colour from 0 whether a launch of its own sweeps it (grown only); whether that
  // run's launch sweeps, and its first and last colour (s.small_colour_run).
  bool runs_small_colours = false;
  std::vector<uint32_t> own_launch;
  uint32_t small_run = 0;
  std::span<uint32_t> small_run_colours;
  // The sweeps' tasks (colour_tasks.h): their runs (0: a launch per colour), the colours
  // a sweep launches, the table's shape, each constraint's list slots and where each
  // slot's go (set when the places open), the begins (grown only).
  uint32_t task_runs = 0, sweep_colours = 0;
  ColourTaskShape task_shape;
  std::span<const uint32_t> sides;
  std::span<uint32_t> task_sides;
  std::vector<uint32_t> task_begins;

  uint32_t share_begin(uint32_t share) const {
    return static_cast<uint32_t>(uint64_t{share} * n / shares);
  }
};

uint32_t open_bucket_count(void* context) {
  BucketOrder& o = *static_cast<BucketOrder*>(context);
  RbdState& s = *o.state;
  const uint32_t total = host_span<const uint32_t>(s.contact_counts)[0];
  const tarvik_rbd_shaders2d::GpuStateCounts counts =
      host_span<const tarvik_rbd_shaders2d::GpuStateCounts>(s.state_counts)[0];
  o.bucketed_end = counts.color_slots - 1;
  o.envs = std::max(1u, counts.env_count);
  o.colors = host_span<const uint32_t>(s.constraint_colors);
  o.constraints = host_span<const tarvik_rbd_shaders2d::GpuContactConstraint>(s.contact_constraints);
  o.manifolds = host_span<const tarvik_rbd_shaders2d::GpuContactManifold>(s.contact_manifolds);
  o.bucket_ends = host_span<const uint32_t>(s.color_buckets);
  o.sorted = host_span<uint32_t>(s.color_sorted_constraints);
  o.sorted_points = host_span<uint32_t>(s.color_sorted_point_counts);
  o.sorted_bodies = host_span<uint64_t>(s.color_sorted_bodies);
  o.list = host_span<uint32_t>(s.serial_constraints);
  o.with_points = host_span<uint32_t>(s.constraints_with_points);
  o.serial_dispatch = host_span<tarvik_rbd_shaders2d::DispatchIndirectArgs>(s.serial_dispatch);
  o.small_run_colours = host_span<uint32_t>(s.small_colour_run);
  o.sides = o.task_runs != 0 ? host_span<const uint32_t>(s.constraint_list_sides) : std::span<const uint32_t>();
  o.n = std::min<std::size_t>(
      {total, o.colors.size(), o.constraints.size(), o.manifolds.size(), o.list.size() - 1,
       o.with_points.size() - 1});
  if (o.n >= kOnePoint) sorvane::stop("the constraints are too many to list by index");
  if (o.task_runs != 0 && o.sides.size() < 2 * std::size_t{o.n})
    sorvane::stop("the constraints' list slots are fewer than the constraints");
  // Bucket b = colour * envs + environment starts where bucket b - 1 ends.
  o.buckets = std::size_t{o.bucketed_end} * o.envs;
  if (o.buckets > o.bucket_ends.size())
    sorvane::stop("the colour buckets have fewer entries than the colours need");
  // Blocks over the slots in use; a body past them (none should be) joins the last block.
  o.blocks = o.fused ? (std::size_t{o.envs} * counts.active_bodies >> kBodyBlockBits) + 1 : 1;
  o.keys_per_share = o.buckets * o.blocks;
  // Balanced shares (a row of counters each) unless the sweeps are fused, whose rows hold
  // a counter per block of bodies as well.
  o.shares = o.fused ? constraint_shares(o.n) : balanced_shares(o.n);
  // With tasks, each run of the sweeps holds the constraints of whole shares (see
  // place_bucket_share): as many shares to every run.
  if (o.task_runs != 0) o.shares = (o.shares + o.task_runs - 1) / o.task_runs * o.task_runs;
  o.keys.resize(std::max<std::size_t>(o.keys.size(), o.n));
  o.rows.assign(o.shares * o.keys_per_share, 0);
  o.serial.assign(o.shares, 0);
  o.pointed.assign(o.shares, 0);
  return o.shares;
}

// The loops work on local copies of what they read from the context: their stores are
// words, as some of its fields are, and would make every field be loaded again.
// A constraint's point count and bodies are its manifold's (the set-up copies them), read
// on the line that holds the manifold's bodies by both phases: the constraint record's
// count lies on a line of its own, which neither phase then reads, and a copy kept for the
// placing cost twelve bytes of memory a constraint (3 MB at 270,000 pairs).
void count_bucket_share(void* context, uint32_t share) {
  BucketOrder& o = *static_cast<BucketOrder*>(context);
  uint32_t* const row = o.rows.data() + share * o.keys_per_share;
  uint32_t* const keys = o.keys.data();
  const uint32_t* const colors = o.colors.data();
  const tarvik_rbd_shaders2d::GpuContactConstraint* const constraints = o.constraints.data();
  const tarvik_rbd_shaders2d::GpuContactManifold* const manifolds = o.manifolds.data();
  const uint32_t envs = o.envs, bucketed_end = o.bucketed_end;
  const std::size_t blocks = o.blocks;
  uint32_t serial = 0, pointed = 0;
  for (uint32_t i = o.share_begin(share), end = o.share_begin(share + 1); i < end; ++i) {
    const uint32_t c = colors[i];
    const uint32_t point_count = manifolds[i].point_count;
    pointed += point_count != 0;
    if (c > 0 && c < bucketed_end) {
      // The environment as the scatter found it; the body for the order from the smaller
      // manifold record the constraint was built from (the same body where it has points).
      const std::size_t b = std::size_t{c} * envs + (envs == 1 ? 0 : constraints[i].body1 % envs);
      const uint32_t body1 = manifolds[i].bodies[0];
      const std::size_t block = std::min<std::size_t>(body1 >> kBodyBlockBits, blocks - 1);
      const auto key = static_cast<uint32_t>(b * blocks + block);
      keys[i] = key;
      ++row[key];
      continue;
    }
    keys[i] = kNotBucketed;
    if (point_count != 0) ++serial;
  }
  o.serial[share] = serial;
  o.pointed[share] = pointed;
}

// Counts to cursors, bucket by bucket from where the bucket starts, blocks in order and
// shares in order inside a block; every bucket must hold exactly the constraints of its
// colour (and environment). The buckets are independent: one unit of host work each.
uint32_t open_bucket_cursors(void* context) {
  const BucketOrder& o = *static_cast<const BucketOrder*>(context);
  return static_cast<uint32_t>(o.buckets - std::min<std::size_t>(o.envs, o.buckets));
}

void bucket_cursors(void* context, uint32_t unit) {
  BucketOrder& o = *static_cast<BucketOrder*>(context);
  const std::size_t b = o.envs + std::size_t{unit};
  uint32_t at = o.bucket_ends[b - 1];
  for (std::size_t key = b * o.blocks; key < (b + 1) * o.blocks; ++key) {
    for (uint32_t share = 0; share < o.shares; ++share) {
      uint32_t& r = o.rows[share * o.keys_per_share + key];
      const uint32_t count = r;
      r = at;
      at += count;
    }
  }
  if (at != o.bucket_ends[b] || at > o.sorted.size() || at > o.sorted_points.size() ||
      at > o.sorted_bodies.size() || (o.task_runs != 0 && at > o.task_shape.slots))
    sorvane::stop("a colour bucket does not hold the constraints of its colour");
}

// Each share's count into the share's first place in a list whose first word holds its
// length, the shares' from place `at`; returns the place after the last share's.
uint32_t counts_to_list_places(std::vector<uint32_t>& counts, uint32_t shares, uint32_t at = 1) {
  for (uint32_t share = 0; share < shares; ++share) {
    const uint32_t count = counts[share];
    counts[share] = at;
    at += count;
  }
  return at;
}

// The last colours a sweep reaches hold few constraints each (at 10,000 mixed particles
// colours 11 to 16 of 16 hold 1 to 40): a launch apiece, each started and joined by every
// pool thread for the one or two that find work, with the bodies' lines coming from the
// cores of the colour before. On several threads the run of last colours with at most
// this many constraints each, when it holds two colours or more, is swept instead by one
// launch on one thread (gpu_step_gauss_seidel_counted_run), colour after colour, before
// the serial sweep: each body meets its constraints in the order the per-colour launches
// give, so the bits stay. The launch takes them four at a time and asks for their lines
// ahead across the whole run; the serial sweep, one at a time with no asking, made the
// step 0.04 ms slower than a launch per colour there, where this is 0.01 ms faster (paired
// steps, six runs). With 192 or 256 it was slower again: a colour of 150 to 250
// constraints still pays for its spread over the pool.
constexpr uint32_t kSmallColourSlots = 128;

// The run of small last colours (see kSmallColourSlots), once the buckets' ends are
// final: sets which colours keep a launch of their own and the colours the run's launch
// takes.
void run_small_colours(BucketOrder& o) {
  const std::size_t flags = o.own_launch.size();
  std::fill(o.own_launch.begin(), o.own_launch.end(), 1u);
  if (o.envs != 1 || flags < 2 || o.bucket_ends.size() < 2) return;
  // Every colour the loop launches, up to the last whose bucket bounds exist.
  const uint32_t last = static_cast<uint32_t>(std::min<std::size_t>(o.bucket_ends.size() - 1, flags - 1));
  const uint32_t* const ends = o.bucket_ends.data();
  uint32_t first = last + 1, filled = 0;
  while (first > 1 && ends[first - 1] - ends[first - 2] <= kSmallColourSlots) {
    filled += ends[first - 1] != ends[first - 2];
    --first;
  }
  if (filled < 2 || o.small_run_colours.size() < 2) return;
  for (uint32_t c = first; c <= last; ++c) o.own_launch[c] = 0;
  o.small_run = 1;
  o.small_run_colours[0] = first;
  o.small_run_colours[1] = last;
}

// The sweeps' task table (colour_task_table.h), on one thread once the cursors are set:
// run j of every colour the sweeps launch holds the constraints of shares j S / R to
// (j + 1) S / R - 1 of the S shares (a multiple of the R runs, see open_bucket_count), from
// the cursor of its first share. The shares place each constraint's list slots at its slot.
void open_colour_tasks(BucketOrder& o) {
  const uint32_t colours = std::min<uint32_t>(o.sweep_colours, o.bucketed_end > 0 ? o.bucketed_end - 1 : 0);
  const uint32_t runs = o.task_runs, per_run = o.shares / runs;
  uint32_t* const begins = o.task_begins.data();
  for (uint32_t c = 1; c <= colours; ++c) {
    uint32_t* const begin = begins + std::size_t{c - 1} * (runs + 1);
    // The bucket of colour c is key c: one environment, one block of bodies.
    for (uint32_t j = 0; j < runs; ++j) begin[j] = o.rows[std::size_t{j} * per_run * o.keys_per_share + c];
    begin[runs] = o.bucket_ends[c];
  }
  const std::span<uint32_t> table = host_span<uint32_t>(o.state->colour_tasks);
  if (!write_colour_task_begins(table, o.task_shape, colours,
                                std::span<const uint32_t>(begins, std::size_t{colours} * (runs + 1))))
    sorvane::stop("the sweeps' task table does not fit the colour buckets");
  o.task_sides = colour_task_sides(table);
}

// The cursors of the serial list and of the list of constraints with points, on one
// thread (a word per share each).
uint32_t open_bucket_place(void* context) {
  BucketOrder& o = *static_cast<BucketOrder*>(context);
  o.with_points[0] = counts_to_list_places(o.pointed, o.shares) - 1;
  o.small_run = 0;
  if (o.runs_small_colours) run_small_colours(o);
  if (o.task_runs != 0) open_colour_tasks(o);
  const uint32_t at = counts_to_list_places(o.serial, o.shares);
  o.list[0] = at - 1;
  // An empty list's sweeps launch nothing: each would be a phase that every pool thread
  // waits out (eight per step).
  o.serial_dispatch[0] = tarvik_rbd_shaders2d::DispatchIndirectArgs{at > 1 ? 1u : 0u, o.envs, 1u};
  return o.shares;
}

void place_bucket_share(void* context, uint32_t share) {
  BucketOrder& o = *static_cast<BucketOrder*>(context);
  uint32_t* const cursor = o.rows.data() + share * o.keys_per_share;
  const uint32_t* const keys = o.keys.data();
  uint32_t* const sorted = o.sorted.data();
  uint32_t* const sorted_points = o.sorted_points.data();
  uint64_t* const sorted_bodies = o.sorted_bodies.data();
  uint32_t* const list = o.list.data();
  uint32_t* const with_points = o.with_points.data();
  const tarvik_rbd_shaders2d::GpuContactManifold* const manifolds = o.manifolds.data();
  const uint32_t* const sides = o.task_runs == 0 ? nullptr : o.sides.data();
  uint32_t* const task_sides = o.task_sides.data();
  uint32_t serial = o.serial[share], pointed = o.pointed[share];
  for (uint32_t i = o.share_begin(share), end = o.share_begin(share + 1); i < end; ++i) {
    const uint32_t point_count = manifolds[i].point_count;
    if (point_count != 0) with_points[pointed++] = point_count == 1 ? i | kOnePoint : i;
    const uint32_t key = keys[i];
    if (key != kNotBucketed) {
      const uint32_t slot = cursor[key]++;
      sorted[slot] = i;
      sorted_points[slot] = point_count;
      sorted_bodies[slot] = manifolds[i].bodies[0] | uint64_t{manifolds[i].bodies[1]} << 32;
      if (sides != nullptr) {
        task_sides[2 * std::size_t{slot}] = sides[2 * i];
        task_sides[2 * std::size_t{slot} + 1] = sides[2 * i + 1];
      }
    } else if (point_count != 0) {
      list[serial++] = i;
    }
  }
}

// Where each pool thread's own run of a colour's sweep ends. A thread takes the same run of
// the update in shares, from constraint update_cuts[j] on, every substep; with even runs of
// each colour's bucket, thread j's part of a colour held constraints of other threads'
// update runs wherever the colour's constraints lie unevenly along the constraint order
// (the first colours are denser near its start: at 100,000 solid balls a third of the
// records a sweep solves were ones another core had updated, and each colour's bodies had
// mostly last moved on another core). So each colour is cut where its bucket, in
// constraint order, crosses the cuts of the update: rounded to the sweep's workgroups, a
// colour too small for a workgroup per thread keeps even runs. The runs only choose which
// thread solves which of a colour's constraints; no two of them share a body that moves,
// so the bits stay. Host work once the buckets are placed; one unit per colour.
constexpr uint32_t kSweepGroup = 64;  // constraints per workgroup of the colour sweeps
// Below this the phase that finds the runs costs more than the runs save: in the 10,000-
// particle scenes (some 25,000 constraints, colours of a few workgroups a thread) the rigid
// step came out 0.02-0.05 ms slower with them; at 100,000 solid balls (260,000) the step
// was 0.02-0.24 ms faster.
constexpr uint32_t kConstraintsForColourRuns = 65536;

uint32_t open_colour_runs(void* context) {
  BucketOrder& o = *static_cast<BucketOrder*>(context);
  const uint32_t total = host_span<const uint32_t>(o.state->contact_counts)[0];
  const uint32_t shares = balanced_shares(total);
  // The update's workgroup w takes constraints [share_begin(w), share_begin(w + 1)) (the
  // kernel's share_begin), thread j the workgroups of its even run.
  const uint32_t per = total / shares, rest = total - per * shares;
  for (uint32_t j = 0; j < o.participants; ++j) {
    const auto w = static_cast<uint32_t>(sorvane::kl::even_run_begin(o.participants, shares, j));
    o.update_cuts[j] = w * per + std::min(w, rest);
  }
  return o.colours;
}

void colour_runs(void* context, uint32_t unit) {
  BucketOrder& o = *static_cast<BucketOrder*>(context);
  const uint32_t c = unit + 1, p = o.participants;
  uint32_t* const ends = o.run_ends.data() + std::size_t{c} * p;
  ends[0] = 0;  // even runs, unless all are found
  if (c >= o.bucketed_end) return;
  const uint32_t lo = o.bucket_ends[c - 1], hi = o.bucket_ends[c];
  const uint32_t groups = hi > lo ? (hi - lo - 1) / kSweepGroup + 1 : 0;
  if (groups < p || hi > o.sorted.size()) return;
  const uint32_t* const first = o.sorted.data() + lo;
  const uint32_t* const last = o.sorted.data() + hi;
  uint32_t end = 0;
  for (uint32_t j = 0; j + 1 < p; ++j) {
    const auto at = static_cast<uint32_t>(std::lower_bound(first, last, o.update_cuts[j + 1]) - first);
    const uint32_t e = (at + kSweepGroup / 2) / kSweepGroup;
    if (e <= end || e >= groups) {
      ends[0] = 0;
      return;
    }
    ends[j] = e;
    end = e;
  }
  ends[p - 1] = groups;
}

// Keeps (or runs) the three phases; the list's room is made here, before any launch binds it:
// room for every constraint record, so that it is made again only when the records grow
// (steady steps allocate nothing, whichever of the two record arrays is current); the
// slots' point counts and bodies get the buckets' room, made again only when that grows.
// `fused`: the step's sweeps are fused, which keeps the buckets in body blocks.
// `task_runs`: the sweeps are tasks cut into that many runs (0: a launch per colour), of the
// first `sweep_colours` colours at most.
void order_buckets_and_list_serial(Pass& pass, RbdState& s, BucketOrder& order, bool fused,
                                   uint32_t task_runs, uint32_t sweep_colours) {
  const uint32_t room = element_count(s.contact_constraints) + 1;
  if (element_count(s.serial_constraints) < room)
    s.serial_constraints = array_zeroed_of<uint32_t>(pass.backend(), room, kUsageStorage);
  if (element_count(s.constraints_with_points) < room)
    s.constraints_with_points = array_zeroed_of<uint32_t>(pass.backend(), room, kUsageStorage);
  if (element_count(s.color_sorted_point_counts) < element_count(s.color_sorted_constraints))
    s.color_sorted_point_counts = array_zeroed_of<uint32_t>(
        pass.backend(), element_count(s.color_sorted_constraints), kUsageStorage);
  if (element_count(s.color_sorted_bodies) < 2 * element_count(s.color_sorted_constraints))
    s.color_sorted_bodies = array_zeroed_of<uint32_t>(
        pass.backend(), 2 * element_count(s.color_sorted_constraints), kUsageStorage);
  if (element_count(s.serial_dispatch) == 0)
    s.serial_dispatch = array_zeroed_of<tarvik_rbd_shaders2d::DispatchIndirectArgs>(
        pass.backend(), 1, kUsageStorage | kUsageIndirect);
  if (element_count(s.small_colour_run) < 2)
    s.small_colour_run = array_zeroed_of<uint32_t>(pass.backend(), 2, kUsageStorage);
  order.state = &s;
  order.fused = fused;
  order.task_runs = task_runs;
  order.sweep_colours = sweep_colours;
  if (task_runs != 0) {
    // Room for every slot of the buckets and every list slot the set-up may note (it
    // marks those past them not listed): made again only when either grows.
    order.task_shape = ColourTaskShape{sweep_colours, task_runs, element_count(s.color_sorted_constraints),
                                       s.env_count * s.capacity_per_env};
    const uint64_t words = colour_task_table_words(order.task_shape);
    if (element_count(s.colour_tasks) < words)
      s.colour_tasks = array_zeroed_of<uint32_t>(pass.backend(), static_cast<uint32_t>(words), kUsageStorage);
    const std::size_t begins = std::size_t{sweep_colours} * (task_runs + 1);
    if (order.task_begins.size() < begins) order.task_begins.resize(begins);
  }
  // Small colours as tasks cost no join each: no run of them on one thread then.
  order.runs_small_colours = !fused && !s.small_colours_launched && s.env_count == 1 &&
                             sorvane::kl::phase_participants() >= 2 && task_runs == 0;
  if (order.runs_small_colours && order.own_launch.size() < std::size_t{s.color_capacity} + 2)
    order.own_launch.resize(std::size_t{s.color_capacity} + 2);
  run_host_work(pass, HostWork{&open_bucket_count, &count_bucket_share, &order});
  run_host_work(pass, HostWork{&open_bucket_cursors, &bucket_cursors, &order});
  run_host_work(pass, HostWork{&open_bucket_place, &place_bucket_share, &order});
  if (task_runs != 0) {
    order.participants = 0;
    return;
  }
  // Runs of the colour sweeps: per colour of one environment's buckets (with more, a
  // colour's slots are not in constraint order), on more than one thread, in a crowded
  // step (see kConstraintsForColourRuns).
  const uint32_t participants = sorvane::kl::phase_participants();
  const uint32_t total = host_span<const uint32_t>(s.contact_counts)[0];
  order.participants = fused || s.env_count != 1 || participants < 2 ||
                               total < kConstraintsForColourRuns
                           ? 0
                           : participants;
  if (order.participants == 0) return;
  order.colours = s.color_capacity + 1;
  const std::size_t words = (std::size_t{order.colours} + 1) * participants;
  if (order.run_ends.size() < words) order.run_ends.resize(words);
  if (order.update_cuts.size() < participants) order.update_cuts.resize(participants);
  run_host_work(pass, HostWork{&open_colour_runs, &colour_runs, &order});
}

// The sweeps' runs the bucket order found, once its host work has run.
ColourRuns colour_runs_of(const BucketOrder& order) {
  const uint32_t* own = order.runs_small_colours ? order.own_launch.data() : nullptr;
  const uint32_t* small = order.runs_small_colours ? &order.small_run : nullptr;
  if (order.participants == 0) return ColourRuns{nullptr, 0, own, small, order.task_runs};
  return ColourRuns{order.run_ends.data(), order.participants, own, small, order.task_runs};
}

// The CPU back end's update runs in shares and gives every body whose whole constraint
// list lies in one share its warm start in the same pass (see
// gpu_solver_update_constraints_warming); the lists that span shares are gathered apart.
// A body's constraints lie far apart in index order (the pair search finds them from
// leaves that are neighbours in space, not always in the tree's order), so every share
// boundary is spanned by a few hundred lists: none on one thread, balanced_shares on
// several (310,000 constraints on 8 threads, one of them slow: the update 1.0-1.1 ms a
// launch in 8 shares, 0.85-1.0 in 64, the gather after it about the same). Where the
// shares end changes no bit: each list is warmed in its order either way, whole in its
// share or gathered after.
constexpr uint32_t kListAcrossShares = 0xfffffffeu;
constexpr uint32_t kNoList = 0xffffffffu;
constexpr uint32_t kSlotsPerOwnerUnit = 1024;

// Each list slot's owner for the update in `shares` shares: the share that holds all of
// the list's constraints (each list is in increasing order, so its first and last entries
// tell), kListAcrossShares when they lie in two, kNoList for an empty list. Host work in
// the loop's region, in units of slots, once the lists are final.
struct ListOwners {
  RbdState* state = nullptr;
  uint32_t shares = 1;
  // Set up when the phase opens.
  std::span<const uint32_t> ends, list;
  std::span<uint32_t> owners;
  uint32_t total = 0, slots = 0, per = 0, rest = 0;

  // The share that holds constraint i: the first `rest` shares hold per + 1 constraints,
  // the others per (the kernel's share_begin).
  uint32_t share_of(uint32_t i) const {
    const uint64_t wide = uint64_t{rest} * (per + 1);
    if (i < wide) return i / (per + 1);
    return rest + static_cast<uint32_t>((i - wide) / per);
  }
};

uint32_t open_list_owners(void* context) {
  ListOwners& o = *static_cast<ListOwners*>(context);
  RbdState& s = *o.state;
  const tarvik_rbd_shaders2d::GpuStateCounts counts =
      host_span<const tarvik_rbd_shaders2d::GpuStateCounts>(s.state_counts)[0];
  o.total = host_span<const uint32_t>(s.contact_counts)[0];
  o.ends = host_span<const uint32_t>(s.body_constraint_offsets);
  o.list = host_span<const uint32_t>(s.body_constraint_ids);
  o.owners = host_span<uint32_t>(s.list_owners);
  o.slots = static_cast<uint32_t>(std::min<std::size_t>(
      {std::size_t{counts.env_count} * counts.active_bodies, o.ends.size(), o.owners.size()}));
  o.per = o.total / o.shares;
  o.rest = o.total - o.per * o.shares;
  return (o.slots + kSlotsPerOwnerUnit - 1) / kSlotsPerOwnerUnit;
}

void note_list_owners(void* context, uint32_t unit) {
  const ListOwners& o = *static_cast<const ListOwners*>(context);
  const uint32_t* const ends = o.ends.data();
  const uint32_t* const list = o.list.data();
  uint32_t* const owners = o.owners.data();
  const std::size_t listed = o.list.size();
  const uint32_t first = unit * kSlotsPerOwnerUnit;
  const uint32_t last = std::min(o.slots, first + kSlotsPerOwnerUnit);
  for (uint32_t r = first; r < last; ++r) {
    const uint32_t begin = r == 0 ? 0 : ends[r - 1];
    const uint32_t end = ends[r];
    if (begin >= end || end > listed) {
      owners[r] = kNoList;
      continue;
    }
    const uint32_t a = list[begin], b = list[end - 1];
    if (a >= o.total || b >= o.total) sorvane::stop("a constraint list holds a constraint past the count");
    const uint32_t share = o.share_of(a);
    owners[r] = share == o.share_of(b) ? share : kListAcrossShares;
  }
}

// The update and warm start of one substep on the CPU back end: the update in shares, each
// share warming the bodies it owns, then the lists across shares (none in one share).
sorvane::Status update_and_warm_start_in_shares(const RbdKernels& k, Pass& pass, RbdState& s,
                                                uint32_t shares, const JointArgs& joints) {
  sorvane::Status st = launch(pass, k, I::gpu_solver_update_constraints_warming, workgroups(shares),
                              {&s.contact_constraints, &s.constraint_builders, &s.contact_counts,
                               &s.solver_poses, &s.sim_params, &s.constraint_list_sides,
                               &s.list_owners, &s.solver_velocities, &s.constraints_with_points});
  if (!st.ok()) return st;
  st = launch_update_joint_constraints(k.joints, pass, joints, s.solver_poses);
  if (!st.ok() || shares == 1) return st;
  return launch(pass, k, I::gpu_warmstart_lists_across_shares,
                active_threads(s, pass.backend(), ActiveItems::bodies),
                {&s.body_constraint_offsets, &s.body_constraint_ids, &s.contact_constraints,
                 &s.solver_velocities, &s.state_counts, &s.list_owners});
}

// The coloured sweep, then the constraints no bucket holds (left in conflict by the
// colouring, or uncoloured), one after another per environment, so that none of them
// loses its impulse and no two workgroups write one body.
// `refreshing`: the unbiased sweeps refresh the right-hand sides without bias of what
// they solve (see refreshes_in_sweep).
sorvane::Status contact_sweep(const RbdKernels& k, Pass& pass, const SolverArgs& a,
                              uint32_t bias, SerialSweep serial, bool refreshing, ColourRuns runs) {
  sorvane::Status st =
      coloured_sweep(k, pass, a, bias, serial == SerialSweep::listed, refreshing, runs);
  if (!st.ok()) return st;
  RbdState& s = *a.state;
  switch (serial) {
    case SerialSweep::listed:
      if (refreshing)
        return launch(pass, k, I::gpu_step_gauss_seidel_listed_serial_refreshing,
                      indirect(s.serial_dispatch),
                      {&s.contact_constraints, &s.solver_velocities, &s.serial_constraints,
                       &s.state_counts, &s.color_index_uniforms.at(bias), &s.constraint_builders,
                       &s.solver_poses, &s.sim_params});
      return launch(pass, k, I::gpu_step_gauss_seidel_listed_serial, indirect(s.serial_dispatch),
                    {&s.contact_constraints, &s.solver_velocities, &s.serial_constraints,
                     &s.state_counts, &s.color_index_uniforms.at(bias)});
    case SerialSweep::scan:
      break;
  }
  return launch(pass, k, I::gpu_step_gauss_seidel_serial, workgroups(1, s.env_count),
                {&s.contact_constraints, &s.solver_velocities, &s.constraint_colors,
                 &s.contact_counts, &s.state_counts, &s.color_index_uniforms.at(bias)});
}

sorvane::Status warm_start(const RbdKernels& k, Pass& pass, const SolverArgs& a) {
  RbdState& s = *a.state;
  if (a.warmstart_without_colors) {
    return launch(pass, k, I::gpu_warmstart_without_colors,
                  active_threads(s, pass.backend(), ActiveItems::bodies),
                  {&s.body_constraint_offsets, &s.body_constraint_ids, &s.contact_constraints,
                   &s.solver_velocities, &s.state_counts});
  }
  const std::vector<DeviceArray>& idx = s.color_index_uniforms;
  if (a.fused) {
    return launch(pass, k, I::gpu_warmstart_fused, threads(64, s.env_count),
                  {&s.contact_constraints, &s.solver_velocities, &s.color_buckets,
                   &s.color_sorted_constraints, &idx.at(a.color_count), &s.state_counts});
  }
  for (uint32_t c = 1; c <= a.color_count; ++c) {
    const DispatchSize size = indirect_over(s.contact_dispatch, s.color_buckets,
                                            c * s.env_count - 1, (c + 1) * s.env_count - 1);
    sorvane::Status st = launch(pass, k, I::gpu_warmstart, size,
                                {&s.contact_constraints, &s.solver_velocities, &s.color_buckets,
                                 &s.color_sorted_constraints, &idx.at(c), &s.state_counts});
    if (!st.ok()) return st;
  }
  return sorvane::ok_status();
}

// The CPU back end's clean-up and list offsets cover only the active bodies. The clean-up
// kernel clears the slots its counts block spans, so it binds a copy whose capacity is the
// active body count; the slots past them keep what they held, which nothing reads until
// the scan: their solver velocities are never read (contacts, joints and the per-body
// kernels reach only bodies in use), and their list offsets, which the full scan would
// set to the total of the counts, are set to it here. The same copy tells the constraint
// set-up how many of the last step's kept records it may look through by their place.
// Returns the number of active slots.
uint32_t cpu_active_cleanup_counts(RbdState& s, const Backend& backend) {
  tarvik_rbd_shaders2d::GpuStateCounts c =
      host_span<const tarvik_rbd_shaders2d::GpuStateCounts>(s.state_counts)[0];
  c.capacity = std::min(c.active_bodies, c.capacity);
  c.kept_unique_contacts = s.one_collider_per_body ? s.kept_contacts : 0;
  if (element_count(s.active_body_counts) == 0)
    s.active_body_counts =
        array_zeroed_of<tarvik_rbd_shaders2d::GpuStateCounts>(backend, 1, kUsageUniform);
  array_write(backend, s.active_body_counts, 0, &c, 1);
  return c.env_count * c.capacity;
}

// Sets every word of `words` to v. The list ends past the active slots span the whole
// reserved room (121k words in the program's world) and take the new total every step: a
// word-by-word loop stores four bytes a cycle, the library copy of what is already set
// many times that.
void fill_words(std::span<uint32_t> words, uint32_t v) {
  const std::size_t n = words.size();
  std::size_t set = std::min<std::size_t>(n, 16);
  for (std::size_t j = 0; j < set; ++j) words[j] = v;
  while (set < n) {
    const std::size_t more = std::min(set, n - set);
    std::memcpy(words.data() + set, words.data(), more * sizeof(uint32_t));
    set += more;
  }
}

// The record of the words of list ends `ends` that stand for a value without holding it;
// null when every word holds what it stands for.
RbdState::UnwrittenEnds* unwritten_of(RbdState& s, const DeviceArray& ends) {
  const void* const data = host_bytes(ends);
  for (RbdState::UnwrittenEnds& u : s.unwritten_ends)
    if (data != nullptr && u.data == data) return &u;
  return nullptr;
}

void note_unwritten(RbdState& s, const DeviceArray& ends, uint32_t from, uint32_t value) {
  RbdState::UnwrittenEnds* u = unwritten_of(s, ends);
  if (u == nullptr) {
    // The record of an array that is neither of the two any more, or an empty one.
    const DeviceArray& other =
        &ends == &s.body_constraint_offsets ? s.prev_body_constraint_offsets : s.body_constraint_offsets;
    u = s.unwritten_ends[0].data == host_bytes(other) ? &s.unwritten_ends[1] : &s.unwritten_ends[0];
  }
  *u = RbdState::UnwrittenEnds{host_bytes(ends), from, value};
}

// Writes the words of the previous step's list ends that this step's warm-start transfer
// may read (the slots in use) and that were left standing for that step's total: the
// slots of bodies pushed since. The transfer reads a body's end and the one before it.
void write_read_prev_ends(RbdState& s) {
  RbdState::UnwrittenEnds* u = unwritten_of(s, s.prev_body_constraint_offsets);
  if (u == nullptr) return;
  const tarvik_rbd_shaders2d::GpuStateCounts c =
      host_span<const tarvik_rbd_shaders2d::GpuStateCounts>(s.state_counts)[0];
  const std::span<uint32_t> ends = host_span<uint32_t>(s.prev_body_constraint_offsets);
  const std::size_t read = std::min<std::size_t>(
      std::size_t{c.env_count} * std::min(c.active_bodies, c.capacity), ends.size());
  if (u->from >= read) return;
  fill_words(ends.subspan(u->from, read - u->from), u->value);
  u->from = static_cast<uint32_t>(read);
}

// The rows of the list count in shares turned into list ends, as host work in the
// preparation's region (see cpu_list_constraints_in_shares): per unit of list slots,
// every share's row entry into what the shares from it on add to the list (row w ends as
// the sum of rows w .. last), the counters into the lists' counts, and the unit's sum of
// them; then, as the next phase opens, on one thread, where each unit's ends start (the
// sums of the units before it) and the total; then, in units, each unit's counts into
// ends from its start. The sums wrap as the scan's do, so the ends come out the same as
// one scan over every slot gives; that scan ran on one thread while the pool's others
// waited, over all the active slots (100,000 in a large world).
// The slots past the active ones stand for the total, as the full scan leaves them, but
// are not written: nothing in this step reads them, and the next step writes those it
// reads (write_read_prev_ends). Setting them every step wrote the reserved room of the
// program's world, 121k words, half a megabyte a substep.
struct ListEnds {
  RbdState* state = nullptr;
  uint32_t shares = 1, active_slots = 0;
  // Set up when the first phase opens.
  std::span<uint32_t> ends, rows;
  uint32_t n = 0, total = 0, scan_units = 0;
  // Per unit of slots: the sum of its lists' counts, then where its ends start. Grown only.
  std::vector<uint32_t> unit_sums;
};

constexpr uint32_t kSlotsPerEndsUnit = 1024;

uint32_t open_list_rows(void* context) {
  ListEnds& o = *static_cast<ListEnds*>(context);
  o.ends = host_span<uint32_t>(o.state->body_constraint_offsets);
  o.rows = host_span<uint32_t>(o.state->share_list_counts);
  o.n = static_cast<uint32_t>(std::min<std::size_t>(o.active_slots, o.ends.size()));
  if (std::size_t{o.shares} * o.active_slots > o.rows.size())
    sorvane::stop("the list count's rows have less room than its shares need");
  o.scan_units = (o.n + kSlotsPerEndsUnit - 1) / kSlotsPerEndsUnit;
  if (o.unit_sums.size() < o.scan_units) o.unit_sums.resize(o.scan_units);
  return o.scan_units;
}

// The clean-up zeroed the active counters; they gather each list's count, row by row
// from the last share.
void sum_list_rows(void* context, uint32_t unit) {
  ListEnds& o = *static_cast<ListEnds*>(context);
  const uint32_t first = unit * kSlotsPerEndsUnit;
  const uint32_t last = std::min(o.n, first + kSlotsPerEndsUnit);
  uint32_t* const ends = o.ends.data();
  for (uint32_t w = o.shares; w-- > 0;) {
    uint32_t* const row = o.rows.data() + std::size_t{w} * o.active_slots;
    for (uint32_t r = first; r < last; ++r) {
      ends[r] += row[r];
      row[r] = ends[r];
    }
  }
  uint32_t sum = 0;
  for (uint32_t r = first; r < last; ++r) sum += ends[r];  // wraps as the scan does
  o.unit_sums[unit] = sum;
}

uint32_t open_list_ends(void* context) {
  ListEnds& o = *static_cast<ListEnds*>(context);
  uint32_t sum = 0;
  for (uint32_t u = 0; u < o.scan_units; ++u) {
    const uint32_t own = o.unit_sums[u];
    o.unit_sums[u] = sum;
    sum += own;
  }
  o.total = sum;
  note_unwritten(*o.state, o.state->body_constraint_offsets, o.n, sum);
  return o.scan_units;
}

// A unit of slots' counts into ends.
void end_list_unit(void* context, uint32_t unit) {
  const ListEnds& o = *static_cast<const ListEnds*>(context);
  const uint32_t first = unit * kSlotsPerEndsUnit;
  const uint32_t last = std::min(o.n, first + kSlotsPerEndsUnit);
  uint32_t sum = o.unit_sums[unit];
  uint32_t* const ends = o.ends.data();
  for (uint32_t r = first; r < last; ++r) {
    sum += ends[r];
    ends[r] = sum;
  }
}

// The CPU back end's constraint set-up, and the count, offsets and list of the constraints
// under their bodies' list slots, in shares (see gpu_solver_count_constraints_in_shares),
// with the rows turned into list ends between the count and the list pass (ListEnds): all
// in the preparation's region of the pool.
sorvane::Status cpu_list_constraints_in_shares(const RbdKernels& k, const Backend& backend,
                                               Pass& pass, RbdState& s, uint32_t active_slots,
                                               KeptLaunches& kept) {
  const uint32_t total = host_span<const uint32_t>(s.contact_counts)[0];
  // The count and the list run before side work beside the step is likely done: a share
  // for the thread it holds would wait for another thread's own (see pool_threads_free).
  const uint32_t most = constraint_shares(total);
  const uint32_t shares = std::min(most, std::max<uint32_t>(1, sorvane::kl::pool_threads_free()));
  // Room for every slot the state has, so that bodies pushed into the reserved room do not
  // make the rows again, and for the shares of a step without side work, so that one after
  // steps with it does not either; pages no share writes are never committed.
  const uint32_t all_slots = s.env_count * s.capacity_per_env;
  if (element_count(s.share_list_counts) < std::max<uint32_t>(1, most * all_slots))
    s.share_list_counts =
        array_zeroed_of<uint32_t>(backend, std::max<uint32_t>(1, most * all_slots), kUsageStorage);
  const uint32_t sides = 2 * std::max<uint32_t>(element_count(s.contact_manifolds), total);
  if (element_count(s.constraint_list_sides) < std::max<uint32_t>(1, sides))
    s.constraint_list_sides = array_zeroed_of<uint32_t>(backend, std::max<uint32_t>(1, sides), kUsageStorage);

  // The set-up notes each constraint's list slots (the count reads those, not the
  // manifolds) and carries the previous step's warm start and colours into it.
  sorvane::Status st = launch(pass, k, I::gpu_solver_init_constraints_noting_sides,
                              indirect(s.contact_dispatch),
                              {&s.contact_manifolds, &s.contact_constraints, &s.constraint_builders,
                               &s.contact_counts, &s.collider_world_poses, &s.solver_poses,
                               &s.body_velocities, &s.world_mprops, &s.sim_params,
                               &s.constraint_list_sides, &s.solver_body_ids,
                               &s.active_body_counts, &s.prev_body_constraint_offsets,
                               &s.prev_body_constraint_ids, &s.warmstart_contacts,
                               &s.prev_constraint_colors, &s.constraint_colors,
                               &s.constraint_colored});
  if (!st.ok()) return st;
  st = launch(pass, k, I::gpu_solver_count_constraints_in_shares, workgroups(shares),
              {&s.share_list_counts, &s.constraint_list_sides, &s.contact_counts,
               &s.active_body_counts});
  if (!st.ok()) return st;

  thread_local ListEnds ends;
  ends.state = &s;
  ends.shares = shares;
  ends.active_slots = active_slots;
  run_host_work(pass, HostWork{&open_list_rows, &sum_list_rows, &ends});
  run_host_work(pass, HostWork{&open_list_ends, &end_list_unit, &ends});

  st = launch(pass, k, I::gpu_solver_sort_constraints_in_shares, workgroups(shares),
              {&s.share_list_counts, &s.body_constraint_offsets, &s.constraint_list_sides,
               &s.contact_counts, &s.body_constraint_ids, &s.active_body_counts});
  if (!st.ok()) return st;
  kept.run();
  return sorvane::ok_status();
}

// Which form the sweeps take when the state leaves it to the solver. The tasks save the
// joins of a launch per colour (10,000 particles: the rigid step 0.1-0.25 ms faster on a
// calm machine), but their waits suffer more from threads taken off their cores: with other
// programs keeping every core busy the same steps ran 40 % slower as tasks. Both forms give
// the same bits, so each step may take either: the solver keeps a running mean of its
// loop's time per constraint in each form, takes the faster one, and every kProbeEvery-th
// step the other one, so that a change in the machine's load is seen; every
// kProbeFarEvery-th while the other is far slower (a loaded machine's tasks, 40-70 %).
constexpr uint32_t kProbeEvery = 8;
constexpr uint32_t kProbeFarEvery = 32;
constexpr double kFarSlower = 1.25;
constexpr double kMeanWeight = 0.125;  // of the newest step in a form's running mean

// The time is the loop's alone, from the end of the launches before it to the end of its
// last sweep, stamped inside the pool's region: the preparation and colouring before it
// vary from step to step by more than the two forms differ, and with them in the mean a
// form took many more steps to show as the faster one.
struct SweepFormChoice {
  double mean[2] = {0.0, 0.0};  // per form (joined, tasks): ms per constraint, 0 unmeasured
  uint32_t steps = 0;
  bool timing = false, tasks = false;
  std::chrono::steady_clock::time_point loop_start, loop_end;  // zero until stamped
  uint32_t constraints = 0;
};

// Host work of no units whose opening stamps the time: it opens once every launch kept
// before it has finished, and, having nothing to run, adds no wait of its own.
uint32_t stamp_loop_start(void* context) {
  static_cast<SweepFormChoice*>(context)->loop_start = std::chrono::steady_clock::now();
  return 0;
}
uint32_t stamp_loop_end(void* context) {
  static_cast<SweepFormChoice*>(context)->loop_end = std::chrono::steady_clock::now();
  return 0;
}
void no_stamp_unit(void*, uint32_t) {}

void stamp_loop(Pass& pass, SweepFormChoice& c, bool start) {
  if (c.timing) run_host_work(pass, HostWork{start ? &stamp_loop_start : &stamp_loop_end, &no_stamp_unit, &c});
}

bool choose_tasks(SweepFormChoice& c, RbdState::SweepForm form, uint32_t constraints) {
  c.timing = false;
  if (form != RbdState::SweepForm::chosen) return form == RbdState::SweepForm::tasks;
  const bool far = c.mean[0] > kFarSlower * c.mean[1] || c.mean[1] > kFarSlower * c.mean[0];
  const bool probe = ++c.steps % (far ? kProbeFarEvery : kProbeEvery) == 0;
  bool tasks = c.mean[1] <= c.mean[0];
  if (c.mean[0] == 0.0 || c.mean[1] == 0.0) tasks = c.steps % 2 == 0;  // one of each first
  tasks = tasks != probe;
  c.timing = true;
  c.tasks = tasks;
  c.constraints = std::max<uint32_t>(1, constraints);
  c.loop_start = c.loop_end = {};
  return tasks;
}

void note_sweep_form_time(SweepFormChoice& c) {
  if (!c.timing) return;
  c.timing = false;
  using Clock = std::chrono::steady_clock;
  if (c.loop_start == Clock::time_point{} || c.loop_end < c.loop_start) return;
  const double ms = std::chrono::duration<double, std::milli>(c.loop_end - c.loop_start).count();
  double& mean = c.mean[c.tasks ? 1 : 0];
  const double per = ms / c.constraints;
  mean = mean == 0.0 ? per : mean + kMeanWeight * (per - mean);
}

}  // namespace

sorvane::Status solver_prepare(const RbdKernels& k, const Backend& backend, Pass& pass,
                               const SolverArgs& a, PrefixSum& prefix_sum) {
  RbdState& s = *a.state;
  const uint32_t n = s.env_count * s.capacity_per_env;
  const bool cpu_form = backend.kind == BackendKind::cpu && !s.launch_as_gpu;
  const uint32_t active_slots = cpu_form ? cpu_active_cleanup_counts(s, backend) : n;
  if (backend.kind == BackendKind::cpu) {
    write_read_prev_ends(s);
    // The GPU's launches clear and scan every slot of the current ends.
    if (!cpu_form) {
      if (RbdState::UnwrittenEnds* u = unwritten_of(s, s.body_constraint_offsets)) *u = {};
    }
  }
  // The launches up to the list count: one region of the pool on the CPU back end, unless
  // the caller keeps them for a region of its own.
  KeptLaunches kept(pass.encoder(), cpu_form && pool_regions_pay(backend));
  sorvane::Status st = launch(pass, k, I::gpu_solver_cleanup,
                              active_threads(s, backend, ActiveItems::bodies),
                              {&s.body_constraint_offsets, &s.solver_velocities, &s.body_velocities,
                               &s.world_mprops, cpu_form ? &s.active_body_counts : &s.state_counts});
  if (!st.ok()) return st;
  st = launch(pass, k, I::gpu_init_solver_bodies,
              beside_previous(active_threads(s, backend, ActiveItems::bodies)),
              {&s.body_poses, &s.local_mprops, &s.solver_poses, &s.state_counts});
  if (!st.ok()) return st;
  if (a.all_static) {
    // Nothing is listed; the clean-up zeroed the active slots' ends, those past them still
    // stand for what they did.
    if (cpu_form) {
      if (RbdState::UnwrittenEnds* u = unwritten_of(s, s.body_constraint_offsets))
        u->from = std::max(u->from, active_slots);
    }
    kept.run();
    return sorvane::ok_status();
  }
  if (cpu_form) return cpu_list_constraints_in_shares(k, backend, pass, s, active_slots, kept);
  st = launch(pass, k, I::gpu_solver_init_constraints, indirect(s.contact_dispatch),
              {&s.contact_manifolds, &s.contact_constraints, &s.constraint_builders,
               &s.contact_counts, &s.collider_world_poses, &s.solver_poses, &s.body_velocities,
               &s.world_mprops, &s.sim_params});
  if (!st.ok()) return st;
  st = launch(pass, k, I::gpu_solver_count_constraints, indirect(s.contact_dispatch),
              {&s.contact_manifolds, &s.body_constraint_offsets, &s.solver_body_ids,
               &s.world_mprops, &s.contact_counts});
  if (!st.ok()) return st;
  st = prefix_sum_dispatch(k.prefix_sum, backend, pass, prefix_sum, s.body_constraint_offsets, 1);
  if (!st.ok()) return st;
  return launch(pass, k, I::gpu_solver_sort_constraints, indirect(s.contact_dispatch),
                {&s.body_constraint_offsets, &s.world_mprops, &s.contact_manifolds,
                 &s.contact_counts, &s.body_constraint_ids, &s.solver_body_ids});
}

sorvane::Status solver_solve(const RbdKernels& k, Encoder& encoder, const SolverArgs& a,
                             const JointArgs& joints, std::optional<KeptLaunches>& before) {
  RbdState& s = *a.state;
  const DispatchSize bodies = active_threads(s, encoder.backend, ActiveItems::bodies);
  const bool nothing_to_iterate = a.all_static && s.joint_constraints.max_joints_per_env == 0;
  const bool cpu_form = encoder.backend.kind == BackendKind::cpu && !s.launch_as_gpu;
  // On the CPU the loop's launches, most of them short (one per colour and sweep), run
  // as one region of the pool: one start and join for the whole loop. The list of serial
  // constraints is made in the region, so its serial sweeps are launched whether or not it
  // has any; their dispatch, written with the list, runs no workgroup when it has none.
  // While `before` keeps, the loop's launches are kept after its own (this keeps nothing).
  KeptLaunches kept(encoder, cpu_form);
  thread_local BucketOrder order;
  thread_local ListOwners owners;
  thread_local SweepFormChoice form_choice;
  form_choice.timing = false;
  SerialSweep serial = SerialSweep::scan;
  ColourRuns runs;
  // On the CPU the update and the warm start are one pass in shares (the per-body warm
  // start's form; the share count is fixed for the step, as the lists are).
  const bool warm_in_shares = cpu_form && !a.all_static && a.warmstart_without_colors;
  sorvane::Status st = sorvane::ok_status();
  {
    Pass pass(encoder, "[RBD] slv/init");
    if (cpu_form && !a.all_static) {
      // The sweeps' colours as tasks where a launch's workgroups can be its runs: in one
      // environment (with more, a colour's slots are not in constraint order), unfused, on
      // several threads, in a step of fewer constraints than take colour runs (at 100,000
      // solid balls, some 260,000, the tasks made the rigid step 0.3-0.4 ms slower: each
      // colour's launch there is long beside its join, and the first sweep's notes cost).
      const uint32_t participants = sorvane::kl::phase_participants();
      const uint32_t constraints = host_span<const uint32_t>(s.contact_counts)[0];
      const bool tasks = !a.fused && s.env_count == 1 && participants >= 2 &&
                         constraints < kConstraintsForColourRuns &&
                         participants <= tarvik_rbd_shaders2d::colour_tasks::MAX_RUNS &&
                         a.color_count >= 1 && a.color_count <= tarvik_rbd_shaders2d::colour_tasks::MAX_COLOURS &&
                         choose_tasks(form_choice, s.sweep_form, constraints);
      order_buckets_and_list_serial(pass, s, order, a.fused, tasks ? participants : 0, a.color_count);
      serial = SerialSweep::listed;
      runs = colour_runs_of(order);
    }
    if (warm_in_shares) {
      const uint32_t slots = s.env_count * s.capacity_per_env;
      if (element_count(s.list_owners) < std::max<uint32_t>(1, slots))
        s.list_owners = array_zeroed_of<uint32_t>(encoder.backend, std::max<uint32_t>(1, slots),
                                                  kUsageStorage);
      owners.state = &s;
      owners.shares = balanced_shares(host_span<const uint32_t>(s.contact_counts)[0]);
      // One share holds every list: the update then looks at no owner.
      if (owners.shares > 1) run_host_work(pass, HostWork{&open_list_owners, &note_list_owners, &owners});
    }
    if (!a.all_static) {
      st = launch(pass, k, I::gpu_init_solver_vels_inc, bodies,
                  {&s.solver_vels_inc, &s.world_mprops, &s.sim_params, &s.state_counts, &s.gravity});
      if (!st.ok()) return st;
    }
    st = launch_init_joint_constraints(k.joints, pass, joints);
    if (!st.ok()) return st;
    stamp_loop(pass, form_choice, true);
  }
  // With the step's own bucket order and serial list, every constraint with points is
  // reached by exactly one unbiased sweep launch per substep (its bucket's, or the listed
  // serial one), so those sweeps refresh the right-hand sides without bias themselves, and
  // the constraints and builders are not streamed once more per substep for it. Nothing
  // reads those sides in between but the sweep of the same constraint.
  const bool refreshes_in_sweep = serial == SerialSweep::listed && !a.fused;
  for (uint32_t it = 0; it < s.solver_iterations; ++it) {
    if (nothing_to_iterate) continue;
    if (a.all_static) {
      {
        Pass pass(encoder, "[RBD] slv/rb-build-warmstart");
        st = launch_update_joint_constraints(k.joints, pass, joints, s.solver_poses);
        if (!st.ok()) return st;
      }
      {
        Pass pass(encoder, "[RBD] slv/rb-solve-bias");
        st = launch_solve_joint_constraints(k.joints, pass, joints, s.solver_velocities, 1);
        if (!st.ok()) return st;
      }
      {
        Pass pass(encoder, "[RBD] slv/rb-solve-nobias");
        st = launch_solve_joint_constraints(k.joints, pass, joints, s.solver_velocities, 0);
        if (!st.ok()) return st;
      }
      continue;
    }
    {
      Pass pass(encoder, "[RBD] slv/rb-apply-inc");
      st = launch(pass, k, I::gpu_apply_solver_vels_inc, bodies,
                  {&s.solver_velocities, &s.solver_vels_inc, &s.state_counts});
      if (!st.ok()) return st;
    }
    {
      Pass pass(encoder, "[RBD] slv/rb-build-warmstart");
      if (warm_in_shares) {
        st = update_and_warm_start_in_shares(k, pass, s, owners.shares, joints);
      } else {
        st = launch(pass, k, I::gpu_solver_update_constraints, indirect(s.contact_dispatch),
                    {&s.contact_constraints, &s.constraint_builders, &s.contact_counts,
                     &s.solver_poses, &s.sim_params});
        if (st.ok()) st = launch_update_joint_constraints(k.joints, pass, joints, s.solver_poses);
        if (st.ok()) st = warm_start(k, pass, a);
      }
      if (!st.ok()) return st;
    }
    {
      Pass pass(encoder, "[RBD] slv/rb-solve-bias");
      st = launch_solve_joint_constraints(k.joints, pass, joints, s.solver_velocities, 1);
      if (!st.ok()) return st;
      ColourRuns first = runs;
      first.noting = it == 0;
      st = contact_sweep(k, pass, a, 1, serial, false, first);
      if (!st.ok()) return st;
    }
    {
      Pass pass(encoder, "[RBD] slv/rb-integrate");
      st = launch(pass, k, I::gpu_integrate_linearized, bodies,
                  {&s.solver_poses, &s.solver_velocities, &s.sim_params, &s.state_counts});
      if (!st.ok()) return st;
    }
    {
      Pass pass(encoder, "[RBD] slv/rb-solve-nobias");
      if (!refreshes_in_sweep) {
        st = launch(pass, k, I::gpu_solver_refresh_rhs_wo_bias, indirect(s.contact_dispatch),
                    {&s.contact_constraints, &s.constraint_builders, &s.contact_counts,
                     &s.solver_poses, &s.sim_params});
        if (!st.ok()) return st;
      }
      st = launch_solve_joint_constraints(k.joints, pass, joints, s.solver_velocities, 0);
      if (!st.ok()) return st;
      st = contact_sweep(k, pass, a, 0, serial, refreshes_in_sweep, runs);
      if (!st.ok()) return st;
    }
  }
  {
    Pass pass(encoder, "[RBD] slv/finalize");
    stamp_loop(pass, form_choice, false);
    st = launch(pass, k, I::gpu_solver_finalize, bodies,
                {&s.body_velocities, &s.solver_velocities, &s.body_poses, &s.solver_poses,
                 &s.local_mprops, &s.state_counts});
    if (!st.ok()) return st;
    if (cpu_form) {
      // What the next step's warm start reads of each constraint, its impulses now final.
      st = launch(pass, k, I::gpu_keep_warmstart_contacts, beside_previous(indirect(s.contact_dispatch)),
                  {&s.contact_constraints, &s.constraint_builders, &s.warmstart_contacts,
                   &s.contact_counts});
      if (!st.ok()) return st;
    }
    // The kept loop runs here, so on the CPU this pass's span is the whole loop's.
    kept.run();
    if (before) {
      before->run();
      before.reset();
    }
    note_sweep_form_time(form_choice);
  }
  return st;
}

}  // namespace tarvik
