// The CPU back end's plain runner (CpuKernelRunner): one dispatch of a kernel runs all its
// workgroups as a parallel loop over the linear workgroup index on the worker pool, and the
// invocations of one workgroup one after another, in ascending order, on one thread.
// Data flow: the launch binds host buffers to the variables the kernel uses (`bind`),
// converts its dispatch form into workgroup counts, then calls `run_workgroups`, which
// returns when every workgroup has finished and single-record buffers are written back, so
// the next launch sees every write.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include <glm/vec3.hpp>

#include "kernel_builtins.h"
#include "kernel_registry.h"

namespace sorvane::kl {

namespace detail {
// Zeroes the calling thread's instances of the shared arrays `k` uses.
void clear_shared_arrays(const KernelInfo& k);
inline bool uses_shared_arrays(const KernelInfo& k) {
  return k.uses_known ? !k.used_shared_arrays.empty() : !k.module->shared_arrays.empty();
}
// Sets up what every invocation of one workgroup shares: fresh shared arrays and the
// workgroup's ids; the caller then sets each invocation's own ids.
inline InvocationState& begin_workgroup(const KernelInfo& k, glm::uvec3 workgroup,
                                        glm::uvec3 num_workgroups) {
  InvocationState& s = tls_invocation;
  if (uses_shared_arrays(k)) clear_shared_arrays(k);
  s.kernel = &k;
  s.workgroup_id = workgroup;
  s.num_workgroups = num_workgroups;
  s.workgroup_size = k.local_size;
  return s;
}
}  // namespace detail

// Workgroup body of a plain kernel: the kernel is a template argument so that g++ inlines
// it into this loop; per invocation only the ids change.
template <void (*F)()>
void run_plain_workgroup(const KernelInfo& k, glm::uvec3 workgroup, glm::uvec3 num_workgroups) {
  detail::InvocationState& s = detail::begin_workgroup(k, workgroup, num_workgroups);
  const glm::uvec3 size = k.local_size;
  const glm::uvec3 base = workgroup * size;
  uint32_t index = 0;
  for (uint32_t z = 0; z < size.z; ++z) {
    s.local_id.z = z;
    s.global_id.z = base.z + z;
    for (uint32_t y = 0; y < size.y; ++y) {
      s.local_id.y = y;
      s.global_id.y = base.y + y;
      // Per invocation only x and the index change: three stores, no vector shuffles.
      for (uint32_t x = 0; x < size.x; ++x) {
        s.local_id.x = x;
        s.global_id.x = base.x + x;
        s.local_index = index++;
        F();
      }
    }
  }
}

// Workgroup body of a WORKGROUP_KERNEL (kernel_lang.h): only invocation 0 is called, since
// every other invocation of such a kernel returns before it does anything. Its ids are the
// ones the plain loop gives it.
template <void (*F)()>
void run_first_invocation(const KernelInfo& k, glm::uvec3 workgroup, glm::uvec3 num_workgroups) {
  detail::InvocationState& s = detail::begin_workgroup(k, workgroup, num_workgroups);
  s.local_id = glm::uvec3(0, 0, 0);
  s.global_id = workgroup * k.local_size;
  s.local_index = 0;
  F();
}

// Binds host memory at (set, binding) for a launch of `k`: to the variables k's entry uses
// there (sibling entries of the module may declare other variables, of other kinds or
// records, at the same slot, and are left alone). A slot k does not use is ignored. A
// uniform or single-record buffer that k uses and that the memory cannot hold whole stops
// the program, naming the variable and both sizes.
void bind(const KernelInfo& k, uint32_t set, uint32_t binding, void* data, std::size_t bytes);

// Binds host memory to one variable, with the same check: for callers that found a launch's
// variables once and bind them at every launch.
void bind(const BindingInfo& b, void* data, std::size_t bytes);

// Points every variable of `m` at (set, binding) to host memory, whatever entry declares
// it; records take what the memory holds and read zeros past it.
void bind(const KernelModule& m, uint32_t set, uint32_t binding, void* data, std::size_t bytes);

// The runner of a kernel without workgroup barriers.
struct CpuKernelRunner {
  const KernelInfo* kernel = nullptr;
};

// Runs counts.x * counts.y * counts.z workgroups and returns when all have finished; a zero
// count runs nothing. A barrier kernel given to it stops the program.
void run(const CpuKernelRunner& r, glm::uvec3 counts);

// Runs the workgroups with the runner the kernel was declared for (plain or coroutine),
// then writes the writable single-record buffers the kernel uses back to their memory.
void run_workgroups(const KernelInfo& k, glm::uvec3 counts);

// How many threads the workgroups of a launch made now can spread over: 1 in a process
// limited to one thread. For callers that split work into as many parts.
uint32_t pool_concurrency();

// Of those, how many are free for a launch's workgroups now: one fewer while the pool's
// side work (pool::begin_side_work) holds a thread. For work cut into one part per thread
// that runs while the side work still does: of eight equal parts on the seven threads
// left, one waits until a thread is done with its own, and the launch takes two parts'
// time where seven parts take one (each an eighth larger).
uint32_t pool_threads_free();

// What phase p of a phased run launches: a kernel, bound, and its workgroup counts (a zero
// count runs nothing); or, with `host` set and no kernel, host work in counts.x units
// (counts.y and z 1): host(host_context, u) for every unit u, spread over the threads as
// workgroups are, with the same ordering against the phases before and after.
// `run_ends`, when set, holds `run_count` words: where participant j's own run of the
// phase ends, in workgroups (or units) from the first, run j starting where run j - 1
// ends (run 0 at 0). For phases whose work is not spread alike over their workgroups,
// such as one colour of constraints, each cut where the same memory as the participant's
// run of another phase lies. Used only when run_count is the run's participant count
// (phase_participants()), the ends rise, every run has at least one workgroup and the last
// ends at the phase's count; otherwise the runs are even, as without.
// `beside`, when set with a kernel, is a second kernel, bound, that runs in the same phase
// with `beside_counts` workgroups: the phase has as many items as the larger count, and
// item e runs each kernel's e-th even share of its workgroups (`kernel`'s first). For a
// launch that reads nothing the first writes and writes nothing the first reads or writes:
// its workgroups then need no join after the first's, and where both walk the same items
// (a body's record, then its collider's) one thread reads them while they are in its cache.
// The runs are even (run_ends is not used).
struct PhaseLaunch {
  const KernelInfo* kernel = nullptr;
  glm::uvec3 counts{0, 0, 0};
  void (*host)(void* context, uint32_t unit) = nullptr;
  void* host_context = nullptr;
  const uint32_t* run_ends = nullptr;
  uint32_t run_count = 0;
  const KernelInfo* beside = nullptr;
  glm::uvec3 beside_counts{0, 0, 0};
};

// The participants of a phased run made now (run_phases, begin_phases): 1 in a process
// limited to one thread.
uint32_t phase_participants();

// Where participant j's own run of a phase of `total` workgroups (or units) begins when
// the runs are even: its run is [even_run_begin(j), even_run_begin(j + 1)).
uint64_t even_run_begin(uint32_t participants, uint64_t total, uint32_t j);

// Binds the buffers of phase `phase` and says what it runs.
using OpenPhase = PhaseLaunch (*)(void* context, uint32_t phase);

// Optional: asks the processor for what opening phase `phase` will read (a hint: it must
// change nothing). Opening runs on one thread while every other one waits, and what it
// reads was last written on other cores (the maker's records) or is read by all of them
// (the kernels' bindings), so each read there is a wait for another core's cache. Each
// thread calls this once it has run its own pieces of the phase before, while the others
// still run theirs: whichever thread ends that phase then opens from its own cache.
// Called on any pool thread, at the same time as other calls and as `open` for earlier
// phases; only for a phase that is made and below the run's count.
using LookAhead = void (*)(void* context, uint32_t phase);

// Runs `phases` launches one after another, as run_workgroups would, but in ONE region of
// the worker pool instead of one parallel loop each: every thread that joins takes pieces
// of the open phase (its own share first, then what others left), and the thread whose
// pieces complete the phase writes back its single-record buffers and opens the next. A
// phase of one workgroup (or unit) is run at once by the thread that opens it, which then
// opens the one after. A
// thread that finds nothing left to take waits only for pieces other joined threads are
// running, so the run ends however many threads join. `open` runs on one thread at a
// time, once per phase, after every workgroup of the phase before has finished and before
// any of its own starts; it may run on any pool thread. Each phase sees every write of the
// phases before it, as separate launches would. `phase_ms`, when given, holds `phases`
// entries: each phase's time from its opening to its last workgroup's end.
void run_phases(uint32_t phases, OpenPhase open, void* context, double* phase_ms,
                LookAhead look_ahead = nullptr);

// A run of phases that starts while its phases are still being made: the maker counts the
// phases made in `made` (a release store after each) and adds kAllPhasesMade once it makes
// no more. begin_phases starts the region on the pool's other threads and returns at once;
// phase p opens once `made` counts more than p (and the run ends once it says all are made
// and every phase has run). end_phases joins the region and returns when it has ended; the
// maker must have set kAllPhasesMade by then. Everything else is as in run_phases, without
// phase times. False, with nothing started, when the pool cannot take such a region now
// (one thread, another one running): the caller then makes every phase and runs them with
// run_phases. One such run at a time in the process.
inline constexpr uint64_t kAllPhasesMade = uint64_t{1} << 63;
inline constexpr uint32_t kMaxMadePhases = (uint32_t{1} << 24) - 2;
bool begin_phases(OpenPhase open, void* context, const std::atomic<uint64_t>& made,
                  LookAhead look_ahead = nullptr);
void end_phases();

namespace detail {
// The parallel loop both runners share: workgroup e gets the id (e mod nx, (e div nx) mod ny,
// e div (nx ny)) and runs through the kernel's workgroup body.
void parallel_workgroups(const KernelInfo& k, glm::uvec3 counts);
}  // namespace detail

// Workgroup counts of a thread-count dispatch: ceil(threads / local size) per axis.
glm::uvec3 workgroups_for_threads(glm::uvec3 local_size, glm::uvec3 threads);

}  // namespace sorvane::kl
