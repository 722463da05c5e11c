// One workgroup of a barrier kernel: Boost.Context fibers on pooled stacks, resumed in
// cycles by this runner. Each pooled stack carries one fiber for good (kept in the stack's
// header): it runs an invocation, parks, and runs the next invocation it is handed, in this
// workgroup or a later one, so a workgroup creates no fiber once its thread has them and no
// fiber ever returns. The thread's in-coroutine mark is set around each resume and cleared
// when control comes back, never by an invocation that returns: so when one invocation
// returns early, the others resumed after it in the same cycle still suspend at their
// barriers and keep meeting there.
//
// Under ThreadSanitizer the fibers are not made known to it as fibers of their own: every
// invocation runs on its workgroup's thread, one at a time, so the thread's own view is the
// true order, barriers' shared-array hand-offs included. A sanitizer fiber per invocation
// would be a sanitizer thread each (256 per worker thread, more than it has slots for: the
// runs crawled and ran out of memory). What a switch would confuse is its shadow call stack,
// so this file and the kernel modules, the only code that runs on a fiber, are built without
// function entry/exit events under it (see CMakeLists.txt and cmake/Kernels.cmake): reports
// in kernels then show the access and the runner's frames, not the kernel's callers.
#include "coroutine_kernel_runner.h"

#include <new>

#include <boost/context/fiber.hpp>
#include <boost/context/stack_context.hpp>

#include "coroutine_stack_pool.h"
#include "cpu_kernel_runner.h"
#include "kernel_builtins.h"

namespace sorvane::kl {
namespace ctx = boost::context;

namespace {
// Hands Boost.Context the usable part of a pooled stack (the fiber record goes at its top).
struct PooledStack {
  CoroutineStack stack;
  ctx::stack_context allocate() {
    ctx::stack_context sc;
    sc.size = kCoroutineStackBytes;
    sc.sp = stack.top;
    return sc;
  }
  void deallocate(ctx::stack_context&) noexcept {}
};

// The fiber living on one pooled stack, and the invocation it runs now.
struct Worker {
  ctx::fiber self;    // parked, or suspended at a barrier
  ctx::fiber runner;  // the runner's continuation while the worker runs
  void (*fn)() = nullptr;
  bool finished = false;
  bool suspended = false;
  glm::uvec3 local_id{};
  uint32_t local_index = 0;
};

// Header layout: byte 0 says whether a worker lives on the stack (the header starts zeroed).
constexpr std::size_t kWorkerOffset = alignof(std::max_align_t);
static_assert(kWorkerOffset + sizeof(Worker) <= kCoroutineStackHeaderBytes,
              "a worker must fit in a stack's header");

// Back to the runner, until the next resume.
void hand_back(Worker& w) {
  w.runner = std::move(w.runner).resume();
}

Worker& worker_on(const CoroutineStack& stack) {
  auto* at = reinterpret_cast<Worker*>(stack.header + kWorkerOffset);
  if (stack.header[0] != 0) return *std::launder(at);
  Worker* w = new (at) Worker();
  stack.header[0] = 1;
  w->self = ctx::fiber(std::allocator_arg, PooledStack{stack}, [w](ctx::fiber&& runner) {
    w->runner = std::move(runner);
    for (;;) {
      w->fn();
      w->finished = true;
      hand_back(*w);  // parked until the next invocation
    }
    return std::move(w->runner);  // never reached: a worker lives as long as its stack
  });
  return *w;
}

// Reused across workgroups so that a workgroup allocates nothing once they have grown.
struct Tables {
  std::vector<CoroutineStack> stacks;
  std::vector<Worker*> workers;
};
Tables& tables() {
  static thread_local Tables t;
  return t;
}
}  // namespace

namespace detail {
void barrier_in_coroutine() {
  auto* w = static_cast<Worker*>(tls_invocation.coroutine);
  w->suspended = true;
  hand_back(*w);
}

void run_coroutines(void (*fn)(), const KernelInfo& k, glm::uvec3 workgroup,
                    glm::uvec3 num_workgroups) {
  auto& s = tls_invocation;
  const glm::uvec3 size = k.local_size;
  const glm::uvec3 base = workgroup * size;
  const uint32_t n = size.x * size.y * size.z;

  if (uses_shared_arrays(k)) clear_shared_arrays(k);
  Tables& t = tables();
  t.stacks.clear();
  take_stacks(n, t.stacks);
  t.workers.resize(n);

  s.kernel = &k;
  s.workgroup_id = workgroup;
  s.num_workgroups = num_workgroups;
  s.workgroup_size = size;
  for (uint32_t i = 0; i < n; ++i) {
    Worker& w = worker_on(t.stacks[i]);
    w.fn = fn;
    w.finished = false;
    w.local_id = glm::uvec3(i % size.x, (i / size.x) % size.y, i / (size.x * size.y));
    w.local_index = i;
    t.workers[i] = &w;
  }

  bool any_suspended = true;
  while (any_suspended) {
    any_suspended = false;
    for (uint32_t i = 0; i < n; ++i) {
      Worker& w = *t.workers[i];
      if (w.finished) continue;
      w.suspended = false;
      s.local_id = w.local_id;
      s.global_id = base + w.local_id;
      s.local_index = w.local_index;
      s.coroutine = &w;
      s.in_coroutine = true;
      w.self = std::move(w.self).resume();
      s.in_coroutine = false;
      any_suspended |= w.suspended;
    }
  }
  s.coroutine = nullptr;
  give_back_stacks(t.stacks);
}
}  // namespace detail

}  // namespace sorvane::kl
