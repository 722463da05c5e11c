// The pool side of the per-particle passes: oneTBB's work-stealing loop.
#include "simulation/parallel_pass.h"

#include <tbb/blocked_range.h>
#include <tbb/global_control.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include <algorithm>

#if defined(__SANITIZE_THREAD__)
// libtbb is not instrumented: ThreadSanitizer sees neither how a range reaches a worker nor
// that parallel_for returns after every range is done. The pass states both orderings.
extern "C" void __tsan_acquire(void* addr);
extern "C" void __tsan_release(void* addr);
#define PASS_ACQUIRE(p) __tsan_acquire(p)
#define PASS_RELEASE(p) __tsan_release(p)
#else
#define PASS_ACQUIRE(p) ((void)(p))
#define PASS_RELEASE(p) ((void)(p))
#endif

namespace sorvane {

int pool_concurrency() {
  const std::size_t limit =
      tbb::global_control::active_value(tbb::global_control::max_allowed_parallelism);
  const int arena = tbb::this_task_arena::max_concurrency();
  return static_cast<int>(std::min<std::size_t>(limit, static_cast<std::size_t>(arena)));
}

void run_on_pool(std::size_t n, void* context, RangeBody body, std::size_t grain) {
  int start = 0, done = 0;
  PASS_RELEASE(&start);
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, n, std::max<std::size_t>(grain, 1)),
                    [&](const tbb::blocked_range<std::size_t>& r) {
                      PASS_ACQUIRE(&start);
                      body(context, r.begin(), r.end());
                      PASS_RELEASE(&done);
                    });
  PASS_ACQUIRE(&done);
}

}  // namespace sorvane
