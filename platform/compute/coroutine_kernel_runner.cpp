// One workgroup of a barrier kernel: Boost.Context fibers on pooled stacks, resumed in
// cycles by this runner. The thread's in-coroutine mark is set around each resume and
// cleared when control comes back, never by an invocation that returns: so when one
// invocation returns early, the others resumed after it in the same cycle still suspend at
// their barriers and keep meeting there.
#include "coroutine_kernel_runner.h"

#include <boost/context/fiber.hpp>
#include <boost/context/stack_context.hpp>

#include "coroutine_stack_pool.h"
#include "cpu_kernel_runner.h"
#include "kernel_builtins.h"

#if defined(__SANITIZE_THREAD__)
#define SORVANE_TSAN_FIBERS 1
extern "C" {
void* __tsan_get_current_fiber();
void* __tsan_create_fiber(unsigned flags);
void __tsan_destroy_fiber(void* fiber);
void __tsan_switch_to_fiber(void* fiber, unsigned flags);
}
#endif

namespace sorvane::kl {
namespace ctx = boost::context;

namespace {
// Hands Boost.Context one stack taken from the pool; the runner gives it back itself.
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

struct Invocation {
  ctx::fiber self;    // the suspended invocation
  ctx::fiber runner;  // the runner's continuation while the invocation runs
  bool finished = false;
  bool suspended = false;
  glm::uvec3 local_id{};
  uint32_t local_index = 0;
#ifdef SORVANE_TSAN_FIBERS
  void* tsan_fiber = nullptr;
  void* tsan_runner = nullptr;
#endif
};

// Reused across workgroups so that a workgroup allocates nothing once they have grown.
struct Tables {
  std::vector<Invocation> invocations;
  std::vector<CoroutineStack> stacks;
};
Tables& tables() {
  static thread_local Tables t;
  return t;
}
}  // namespace

namespace detail {
void barrier_in_coroutine() {
  auto* inv = static_cast<Invocation*>(tls_invocation.coroutine);
  inv->suspended = true;
#ifdef SORVANE_TSAN_FIBERS
  __tsan_switch_to_fiber(inv->tsan_runner, 0);
#endif
  inv->runner = std::move(inv->runner).resume();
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
  if (t.invocations.size() < n) t.invocations.resize(n);

  s.kernel = &k;
  s.workgroup_id = workgroup;
  s.num_workgroups = num_workgroups;
  s.workgroup_size = size;
  for (uint32_t i = 0; i < n; ++i) {
    Invocation& inv = t.invocations[i];
    inv.finished = false;
    inv.local_id = glm::uvec3(i % size.x, (i / size.x) % size.y, i / (size.x * size.y));
    inv.local_index = i;
#ifdef SORVANE_TSAN_FIBERS
    inv.tsan_fiber = __tsan_create_fiber(0);
#endif
    inv.self = ctx::fiber(std::allocator_arg, PooledStack{t.stacks[i]},
                          [&inv, fn](ctx::fiber&& runner) {
                            inv.runner = std::move(runner);
                            fn();
                            inv.finished = true;
#ifdef SORVANE_TSAN_FIBERS
                            __tsan_switch_to_fiber(inv.tsan_runner, 0);
#endif
                            return std::move(inv.runner);
                          });
  }

  bool any_suspended = true;
  while (any_suspended) {
    any_suspended = false;
    for (uint32_t i = 0; i < n; ++i) {
      Invocation& inv = t.invocations[i];
      if (inv.finished) continue;
      inv.suspended = false;
      s.local_id = inv.local_id;
      s.global_id = base + inv.local_id;
      s.local_index = inv.local_index;
      s.coroutine = &inv;
      s.in_coroutine = true;
#ifdef SORVANE_TSAN_FIBERS
      inv.tsan_runner = __tsan_get_current_fiber();
      __tsan_switch_to_fiber(inv.tsan_fiber, 0);
#endif
      inv.self = std::move(inv.self).resume();
      s.in_coroutine = false;
      any_suspended |= inv.suspended;
    }
  }
  s.coroutine = nullptr;
#ifdef SORVANE_TSAN_FIBERS
  for (uint32_t i = 0; i < n; ++i) __tsan_destroy_fiber(t.invocations[i].tsan_fiber);
#endif
  give_back_stacks(t.stacks);
}
}  // namespace detail

}  // namespace sorvane::kl
