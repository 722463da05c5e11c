// Binding host buffers to a module, the two runners' entry points and the parallel loop over
// workgroups they share: a launch binds, then run() hands every workgroup id to the kernel's
// workgroup body (plain loop or coroutines) on the worker pool and waits for all of them.
#include "cpu_kernel_runner.h"

#include <algorithm>

#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/partitioner.h>
#include <oneapi/tbb/task_arena.h>

#include "base/stop.h"
#include "coroutine_kernel_runner.h"

#if defined(__SANITIZE_THREAD__)
// libtbb itself is not instrumented, so ThreadSanitizer cannot see how it hands a range to
// a worker, nor that parallel_for returns only after every range is done. The loop below
// states both orderings to it (release/acquire on a token). Reports about TBB's own
// bookkeeping are dropped: calls the library makes itself, those whose innermost frame is
// in TBB's headers (range splits), and those where the loop's wait nodes are built or
// folded (stack memory a worker touches after the last range). A race in a kernel or a
// runner has that code as its top frame and none of those frames on its stacks.
extern "C" {
void __tsan_acquire(void* addr);
void __tsan_release(void* addr);
const char* __tsan_default_suppressions() {
  return "called_from_lib:libtbb.so\n"
         "race_top:/oneapi/tbb/\n"
         "race:tbb::detail::d1::wait_node\n"
         "race:tbb::detail::d1::wait_context\n"
         "race:tbb::detail::d1::node::node\n"
         "race:tbb::detail::d1::fold_tree\n";
}
}
#define SORVANE_TSAN_ACQUIRE(p) __tsan_acquire(p)
#define SORVANE_TSAN_RELEASE(p) __tsan_release(p)
#else
#define SORVANE_TSAN_ACQUIRE(p) ((void)(p))
#define SORVANE_TSAN_RELEASE(p) ((void)(p))
#endif

namespace sorvane::kl {

namespace detail {
void clear_shared_arrays(const KernelModule& m) {
  for (const SharedArrayInfo& a : m.shared_arrays) a.clear();
}
}  // namespace detail

void bind(const KernelModule& m, uint32_t set, uint32_t binding, void* data, std::size_t bytes) {
  for (const BindingInfo& b : m.bindings)
    if (b.set == set && b.binding == binding) b.bind(b.target, data, bytes);
}

glm::uvec3 workgroups_for_threads(glm::uvec3 local_size, glm::uvec3 threads) {
  auto up = [](uint32_t t, uint32_t s) {
    return static_cast<uint32_t>((static_cast<uint64_t>(t) + s - 1) / s);
  };
  return {up(threads.x, local_size.x), up(threads.y, local_size.y), up(threads.z, local_size.z)};
}

void run(const CpuKernelRunner& r, glm::uvec3 counts) {
  if (r.kernel->barriers)
    stop("kernel " + r.kernel->name + " has workgroup barriers: it runs under the coroutine runner");
  detail::parallel_workgroups(*r.kernel, counts);
}

void run(const CoroutineKernelRunner& r, glm::uvec3 counts) {
  if (!r.kernel->barriers)
    stop("kernel " + r.kernel->name + " has no workgroup barriers: it runs under the plain runner");
  detail::parallel_workgroups(*r.kernel, counts);
}

void run_workgroups(const KernelInfo& k, glm::uvec3 counts) {
  if (k.barriers) {
    run(CoroutineKernelRunner{&k}, counts);
  } else {
    run(CpuKernelRunner{&k}, counts);
  }
}

void detail::parallel_workgroups(const KernelInfo& k, glm::uvec3 counts) {
  const uint64_t total = static_cast<uint64_t>(counts.x) * counts.y * counts.z;
  if (total == 0) return;
  const uint64_t per_plane = static_cast<uint64_t>(counts.x) * counts.y;
  auto run_one = [&](uint64_t e) {
    const glm::uvec3 id(static_cast<uint32_t>(e % counts.x),
                        static_cast<uint32_t>((e / counts.x) % counts.y),
                        static_cast<uint32_t>(e / per_plane));
    k.run_workgroup(k, id, counts);
  };
  if (total == 1) {
    run_one(0);  // one workgroup: no task, no split, the calling thread runs it
  } else {
    // Split in halves down to a grain that still gives every worker several pieces to steal.
    const uint64_t workers = static_cast<uint64_t>(tbb::this_task_arena::max_concurrency());
    const uint64_t grain = std::max<uint64_t>(1, total / (8 * workers));
    int start = 0, done = 0;
    SORVANE_TSAN_RELEASE(&start);
    tbb::parallel_for(
        tbb::blocked_range<uint64_t>(0, total, grain),
        [&](const tbb::blocked_range<uint64_t>& r) {
          SORVANE_TSAN_ACQUIRE(&start);
          for (uint64_t e = r.begin(); e != r.end(); ++e) run_one(e);
          SORVANE_TSAN_RELEASE(&done);
        },
        tbb::simple_partitioner());
    SORVANE_TSAN_ACQUIRE(&done);
  }
  detail::tls_invocation.kernel = nullptr;
}

}  // namespace sorvane::kl
