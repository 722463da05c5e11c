// Loading the kernels of a GPU pass on a compute back end: the natively compiled entry for
// the CPU back end, and on the GPU back end a pipeline over the entry's embedded SPIR-V
// whose layout holds every binding of the pass (one bind-group layout shared in shape by
// all of the pass's entries).
#pragma once

#include <chrono>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "compute/kernel_launch.h"

namespace sorvane::gpu {
struct GpuRecording;
}

namespace sorvane {

// `module` and `entry` as in "fluid" and "forces"; `bindings` kinds of bindings 0, 1, ...
// of group 0.
Result<compute::KernelHandle> load_pass_kernel(const compute::Backend& backend,
                                               std::string_view module, std::string_view entry,
                                               std::span<const kl::BindingKind> bindings);

// Work that outlasted its time limit. The device may still be using it, and destroying it
// would wait for the device again; so it is kept, released once it has finished, and left
// behind at the end if it never does (a hung device).
struct LateGpuWork {
  std::vector<std::shared_ptr<gpu::GpuRecording>> recordings;
  LateGpuWork() = default;
  LateGpuWork(const LateGpuWork&) = delete;
  LateGpuWork& operator=(const LateGpuWork&) = delete;
  ~LateGpuWork();
};

void keep_late_work(LateGpuWork& late, std::unique_ptr<gpu::GpuRecording> recording);
// Releases the late work that has finished, without waiting.
void release_finished(LateGpuWork& late);
// Waits up to `limit` for the late work to finish, releasing it; true when none is left.
bool settle_late_work(LateGpuWork& late, std::chrono::nanoseconds limit);

// Validation messages the back end's device has reported so far (0 on the CPU back end).
int validation_message_count(const compute::Backend& backend);

}  // namespace sorvane
