// The CPU back end's runner for kernels with workgroup barriers (CoroutineKernelRunner):
// per workgroup, one stackful coroutine per invocation, resumed in cycles in ascending local
// index; a barrier suspends the running invocation back to the runner, so every invocation
// finishes the code before barrier k before any starts the code after it. Stacks come from
// a per-thread pool (coroutine_stack_pool.h). The parallel loop over workgroups is the plain
// runner's.
#pragma once

#include <cstdint>

#include <glm/vec3.hpp>

#include "kernel_registry.h"

namespace sorvane::kl {

namespace detail {
void run_coroutines(void (*fn)(), const KernelInfo& k, glm::uvec3 workgroup,
                    glm::uvec3 num_workgroups);
}

// The runner of a kernel declared with BARRIER_KERNEL.
struct CoroutineKernelRunner {
  const KernelInfo* kernel = nullptr;
};

// The plain runner's parallel loop with this runner's workgroup body. A kernel without
// barriers given to it stops the program.
void run(const CoroutineKernelRunner& r, glm::uvec3 counts);

template <void (*F)()>
void run_coroutine_workgroup(const KernelInfo& k, glm::uvec3 workgroup, glm::uvec3 num_workgroups) {
  detail::run_coroutines(F, k, workgroup, num_workgroups);
}

}  // namespace sorvane::kl
