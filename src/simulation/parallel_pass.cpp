// The pool side of the per-particle passes: the process's worker pool, whose threads stay
// awake between the passes of a step.
#include "simulation/parallel_pass.h"

#include "pool/worker_pool.h"

namespace sorvane {

int pool_concurrency() { return pool::concurrency(); }

void run_on_pool(std::size_t n, void* context, RangeBody body, std::size_t grain) {
  pool::run_pass(n, grain, context, body);
}

bool begin_side(void* context, void (*body)(void* context)) {
  return pool::begin_side_work(context, body);
}

void finish_side() { pool::finish_side_work(); }

PoolThreadsHeld::PoolThreadsHeld(bool hold) : held_(hold) {
  if (held_) pool::hold_threads();
}

PoolThreadsHeld::~PoolThreadsHeld() {
  if (held_) pool::release_threads();
}

}  // namespace sorvane
